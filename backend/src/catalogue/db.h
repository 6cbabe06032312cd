#pragma once
// The catalogue: connection pool, units of work and the start-up work
// (create, migrate, seed).
//
// A unit of work reads in autocommit and buffers its inserts, changes and
// deletions; commit() applies them in one BEGIN IMMEDIATE transaction. Taking
// the write lock up front means a scan committing row by row and requests
// writing at the same time queue behind each other instead of deadlocking on
// a read snapshot that must be upgraded. A batch that breaks a constraint is
// lost as a whole; destroying a unit of work discards what was not committed.

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/models.h"
#include "catalogue/sqlite.h"

namespace vidloom::catalogue {

// The members of a row that a partial update writes, e.g.
// Fields<MediaItem>{&MediaItem::title, &MediaItem::matched}.
template <typename Row>
class Fields {
public:
    template <typename... T>
    Fields(T Row::*... members) : members_{std::any(members)...} {}
    const std::vector<std::any>& members() const { return members_; }

private:
    std::vector<std::any> members_;
};

class Pool;

class Session {
public:
    explicit Session(std::shared_ptr<Pool> pool);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Reads (autocommit; pending writes of this unit are not visible).
    std::vector<Source> sources();
    std::optional<Source> source(int64_t id);
    int64_t item_count(int64_t source_id);
    std::vector<MediaItem> items_of_source(int64_t source_id);
    // The id, path and matched flag of every item of a source: what a
    // rescan needs to know, without loading whole rows.
    struct ItemKey {
        int64_t id;
        std::string rel_path;
        bool matched;
    };
    std::vector<ItemKey> item_keys(int64_t source_id);
    std::optional<MediaItem> item(int64_t id);
    // The parsed titles of a source's pinned episodes with the TMDB show chosen for each, one per title.
    std::vector<std::pair<std::string, int64_t>> pinned_shows(int64_t source_id);
    // The row of one file of a source (a source holds at most one per path).
    std::optional<MediaItem> item_by_path(int64_t source_id, const std::string& rel_path);
    std::vector<Indexer> indexers();
    std::optional<Indexer> indexer(int64_t id);
    int64_t indexer_count();
    std::optional<ServerAuth> server_auth();
    // A number that moves whenever an item is added or removed or what a search finds or shows of it changes
    // (titles, type, show, episode place, match and pictures; not watch progress), by any writer of the file.
    int64_t media_generation();
    // The settings edited in the browser, name → stored text.
    std::map<std::string, std::string> stored_settings();

    // Buffered writes.
    void add(const Source& row);
    void add(const MediaItem& row);
    void add(const Indexer& row);
    // Writes the row's settings over the stored row of the same id (not its
    // creation time or scan stamp).
    void update(const Source& row);
    // Writes the indexer's settings over the stored row of the same id (not its creation time).
    void update(const Indexer& row);
    // Writes only the named members of the row, to the stored row of its id.
    template <typename Row>
    void update(const Row& row, const Fields<Row>& fields) {
        update_members(row, fields.members());
    }
    // Deletes the source and, in the same commit, all of its items.
    void delete_source(int64_t id);
    void delete_item(int64_t id);
    void delete_indexer(int64_t id);
    // Stores the sign-in row under its id, replacing the one there (there is only ever row 1).
    void save(const ServerAuth& row);
    void delete_server_auth();
    // Stores a setting's text, replacing the one stored under its name; delete_setting forgets it.
    void save_setting(const std::string& name, const std::string& value);
    void delete_setting(const std::string& name);

    // Applies the buffered writes in one transaction; returns the ids given
    // to the added rows, in the order they were added. Throws
    // ConstraintError (or CatalogueError) and then nothing of the batch stays.
    std::vector<int64_t> commit();
    // The same, for background work writing on behalf of a source: inside the
    // transaction, before anything is written, the source row must still
    // exist and keep_going() must still say yes; otherwise the batch is
    // dropped and nullopt returned. So work whose source was deleted (or that
    // was told to stop) cannot write after the fact.
    std::optional<std::vector<int64_t>> commit_for_source(int64_t source_id, const std::function<bool()>& keep_going);
    void discard();
    bool dirty() const { return !pending_.empty(); }

    // Browsing and watch progress
    // Every item of one media type ("movie", "episode"), in ascending id order.
    std::vector<MediaItem> items_of_type(const std::string& media_type);
    // Reads from here on see one state of the catalogue until the end of this unit of work, and
    // a listing read in many small queries pays for one read transaction instead of one per query. Writes of this
    // unit cannot be committed meanwhile.
    void begin_snapshot();
    // The id and both titles of every item of one media type, in ascending id order: enough to search and sort a
    // listing before any whole row is read.
    struct ItemTitles {
        int64_t id;
        std::optional<std::string> title;
        std::string parsed_title;
    };
    std::vector<ItemTitles> item_titles(const std::string& media_type);
    // The rows with these ids, in this order; ids that name no row are left out. One statement serves them all.
    std::vector<MediaItem> items_by_ids(const int64_t* ids, size_t count);
    // Every item of one media type, one row at a time: a long listing need not hold every row at once.
    void each_item_of_type(const std::string& media_type, const std::function<void(const MediaItem&)>& visit);
    // The episodes that carry this TMDB show id, in ascending id order.
    std::vector<MediaItem> episodes_of_show(int64_t show_tmdb_id);
    // Items started and not finished: not watched (NULL does not count as not watched), position beyond
    // min_position and a last-watched time; newest first. A negative limit sets no bound, 0 gives none.
    std::vector<MediaItem> continue_watching(double min_position, int64_t limit);

private:
    struct Op {
        std::function<void(Connection&)> apply;
        bool inserts = false;
    };
    Connection& conn();
    void update_members(const Source& row, const std::vector<std::any>& members);
    void update_members(const MediaItem& row, const std::vector<std::any>& members);
    std::optional<std::vector<int64_t>> commit_checked(const std::function<bool(Connection&)>& precondition);

    std::shared_ptr<Pool> pool_;
    std::optional<Connection> conn_;
    std::vector<Op> pending_;
};

// The indexers a new catalogue starts with, besides the Internet Archive.
struct IndexerSeed {
    std::string prowlarr_url, prowlarr_api_key;
    std::string torznab_url, torznab_api_key;
};

// One catalogue file and its pool of connections. Shared by everything that
// reads or writes the library; units of work are taken from it.
class Catalogue {
public:
    // Creates missing tables, adds missing columns, runs the numbered schema
    // steps and seeds the indexers, then opens the pool. Throws
    // CatalogueError; when the schema work fails the file is left as it was.
    static std::shared_ptr<Catalogue> open(const std::filesystem::path& file, const IndexerSeed& seed = {});

    // A new unit of work; it closes with its scope.
    Session session() const;
    const std::filesystem::path& file() const { return file_; }

private:
    Catalogue(std::filesystem::path file, std::shared_ptr<Pool> pool);
    std::filesystem::path file_;
    std::shared_ptr<Pool> pool_;
};

// The columns added to older catalogues, in order: table, column, type text.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* type;
};
extern const std::vector<AddedColumn> kAddedColumns;

// A numbered schema step, run once when the file's user_version is below it.
struct SchemaStep {
    int version;
    const char* sql;
    // The column the step adds, if that is what it does.
    const AddedColumn* adds_column = nullptr;
};
extern const std::vector<SchemaStep> kSchemaSteps;
// The schema version of a catalogue file that is up to date.
int schema_version();

}  // namespace vidloom::catalogue
