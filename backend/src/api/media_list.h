#pragma once
// Lists of MediaOut records written straight into JSON text. A listing of tens of thousands of items, each with
// its cast list, spends most of its time building and freeing a JSON tree per row; writing the text directly
// gives the same document at a fraction of the cost. The cast and genre columns already hold JSON text, so they
// are checked and copied rather than parsed and printed again.

#include <string>
#include <vector>

#include "catalogue/models.h"
#include "http/http.h"

namespace vidloom::api {

// The JSON array of the rows' MediaOut records: the same fields, values and order as catalogue::media_out,
// with a cast or genre text that is not valid JSON shown as null.
std::string media_list_json(const std::vector<catalogue::MediaItem>& rows);

// That array as a body written piece by piece while it is sent, so a long listing never sits in memory as one
// text beside its rows.
class MediaListBody : public http::BodyStream {
public:
    explicit MediaListBody(std::vector<catalogue::MediaItem> rows);
    size_t read(std::span<char> buffer) override;

private:
    std::vector<catalogue::MediaItem> rows_;
    size_t next_ = 0;      // the next row to write; rows_.size() + 1 once the closing bracket is out
    std::string pending_;  // written and not yet handed out
    size_t offset_ = 0;    // how much of pending_ has been handed out
};

// A 200 answer streaming that array.
http::Response media_list_response(std::vector<catalogue::MediaItem> rows);

}  // namespace vidloom::api
