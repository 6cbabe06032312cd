#pragma once
// Torrent search across the indexers configured in the catalogue: a Prowlarr instance, a single Torznab feed, or
// the Internet Archive. Each kind's answer becomes one common result record; the merged search asks every enabled
// indexer at once, drops duplicate links and orders the results by seeders.
//
// An indexer that fails (unreachable, slow, an error status, unreadable data) only loses its own results: the
// merged search reports it on standard output and in the log and goes on with the others.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/db.h"
#include "catalogue/models.h"
#include "core/error.h"

namespace vidloom::torrents {

constexpr int DEFAULT_SEARCH_LIMIT = 30;
// No indexer is asked for more than this many results, whatever the caller wants.
constexpr int MAX_SEARCH_LIMIT = 100;

// The namespace of Torznab's <torznab:attr name=... value=...> elements.
inline constexpr std::string_view TORZNAB_NAMESPACE = "http://torznab.com/schemas/2015/feed";

// One indexer's search failed, or the merged search could not run; the message is meant for users.
class IndexerError : public Error {
public:
    explicit IndexerError(const std::string& message) : Error(ErrorKind::BadGateway, message) {}
};

struct SearchResult {
    std::string title;
    int64_t size = 0;
    int64_t seeders = 0;  // the Internet Archive's download count, which drives its order
    int64_t peers = 0;
    std::optional<std::string> indexer;  // who found it; null until the merge names the row
    std::string link;                    // a magnet URI or a download URL

    nlohmann::ordered_json to_json() const;
    bool operator==(const SearchResult&) const = default;
};

// How long each kind of indexer may take for one whole request.
struct IndexerTimeouts {
    std::chrono::milliseconds prowlarr{45000};
    std::chrono::milliseconds torznab{30000};
    std::chrono::milliseconds archive{30000};
};

struct SearchOptions {
    std::string archive_base = "https://archive.org";  // VIDLOOM_ARCHIVE_BASE
    IndexerTimeouts timeouts;
};

// Reading one kind's answer. Each throws IndexerError when the answer is not what that kind sends.
// Prowlarr's JSON list of releases, sorted by seeders (stable) and cut to `limit`.
std::vector<SearchResult> parse_prowlarr(const nlohmann::json& releases, int limit);
// A Torznab RSS feed: the items that carry a magnet URI, sorted by seeders (stable).
std::vector<SearchResult> parse_torznab(std::string_view feed);
// The Internet Archive's advanced-search answer, in its own order; links point below `archive_base`.
std::vector<SearchResult> parse_archive(const nlohmann::json& answer, const std::string& archive_base);

// Limits outside 1..MAX_SEARCH_LIMIT are brought inside it.
int bounded_limit(int64_t limit);

// True when at least one indexer row is enabled.
bool search_configured(catalogue::Session& db);

// One indexer's results for `query`. Throws IndexerError ("unknown indexer kind: {kind}", "torznab indexer has no
// URL", or the failure of the request or of its answer).
std::vector<SearchResult> run_indexer_search(const catalogue::Indexer& indexer, const std::string& query,
                                             int limit = DEFAULT_SEARCH_LIMIT, const SearchOptions& options = {});

// One indexer's outcome in a merged search: its results, or why it failed.
struct IndexerOutcome {
    const catalogue::Indexer* indexer = nullptr;
    std::vector<SearchResult> results;
    std::optional<std::string> error;
};

// The merge of outcomes given in indexer id order: a result whose link is empty or already taken is dropped (the
// lower id keeps a shared link), a result without an indexer name gets its row's name, the list is sorted by
// seeders (stable, so equal counts keep merge order) and cut to `limit`.
std::vector<SearchResult> merge_results(const std::vector<IndexerOutcome>& outcomes, int limit);

// Every enabled indexer, asked at the same time, then merged; a failing indexer writes
// "[indexer] {name} search failed: {error}" to standard output and the log and adds nothing. Throws IndexerError
// "no indexer enabled" when no row is enabled; when every indexer fails the list is empty.
std::vector<SearchResult> search_torrents(catalogue::Session& db, const std::string& query,
                                          int limit = DEFAULT_SEARCH_LIMIT, const SearchOptions& options = {});
// The same over rows read beforehand (disabled ones are skipped), so that no catalogue connection is held while
// the indexers answer.
std::vector<SearchResult> search_torrents(std::vector<catalogue::Indexer> rows, const std::string& query,
                                          int limit = DEFAULT_SEARCH_LIMIT, const SearchOptions& options = {});

// A search for "test" with limit 1: {"ok": true, "message": "reachable"} or {"ok": false, "error": message}.
nlohmann::ordered_json test_indexer(const catalogue::Indexer& indexer, const SearchOptions& options = {});

}  // namespace vidloom::torrents
