#pragma once
// Lists of MediaOut records written straight into JSON text. A listing of tens of thousands of items, each with
// its cast list, spends most of its time building and freeing a JSON tree per row; writing the text directly
// gives the same document at a fraction of the cost. The cast and genre columns already hold JSON text, so they
// are checked and copied rather than parsed and printed again.

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/db.h"
#include "catalogue/models.h"
#include "http/http.h"

namespace vidloom::api {

// One row's MediaOut record as JSON text: the same fields, values and order as media_out, with a cast
// or genre text that is not valid JSON shown as null.
std::string media_record_json(const catalogue::MediaItem& row);

// The JSON array of the rows' records.
std::string media_list_json(const std::vector<catalogue::MediaItem>& rows);

// A JSON array of records already written, handed out piece by piece while it is sent, so the answer never sits
// in memory a second time as one text.
class JsonArrayBody : public http::BodyStream {
public:
    explicit JsonArrayBody(std::vector<std::string> records);
    size_t read(std::span<char> buffer) override;

private:
    // The answer is "[", record 0, ",", record 1, ..., "]": piece k of that sequence.
    std::string_view piece(size_t k) const;
    size_t piece_count() const { return records_.empty() ? 2 : 2 * records_.size() + 1; }

    std::vector<std::string> records_;
    size_t piece_ = 0;   // the piece being handed out
    size_t offset_ = 0;  // how much of it has been handed out
};

// The JSON array of the records of the items with these ids, in this order, each row read from the catalogue only
// when its turn comes while the answer is sent: a long listing costs the memory of one batch, not of every row.
// Each batch is read in a unit of work of its own, so a slow client holds no transaction (and no connection)
// open while it downloads; an item deleted in the meantime is left out.
class ItemListBody : public http::BodyStream {
public:
    ItemListBody(std::shared_ptr<catalogue::Catalogue> catalogue, std::vector<int64_t> ids);
    size_t read(std::span<char> buffer) override;

private:
    std::shared_ptr<catalogue::Catalogue> catalogue_;
    std::vector<int64_t> ids_;
    size_t next_ = 0;      // the next id to read
    bool opened_ = false;  // "[" written
    bool closed_ = false;  // "]" written
    bool any_ = false;     // a record written (so the next needs a comma)
    std::string pending_;  // written and not yet handed out
    size_t offset_ = 0;
};

// A 200 answer streaming the array of these records.
http::Response json_array_response(std::vector<std::string> records);
// The same for rows.
http::Response media_list_response(const std::vector<catalogue::MediaItem>& rows);

}  // namespace vidloom::api
