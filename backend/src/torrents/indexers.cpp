/*
 * Searches torrent indexers of three kinds and merges their results: Prowlarr's JSON API, Torznab
 * RSS feeds and the Internet Archive's advanced search. search_torrents keeps the enabled
 * catalogue rows and starts one asynchronous task per row. Each task runs run_indexer_search,
 * which picks a *_search function by kind; that function builds its own HTTP client, checks the
 * status and hands the body to the matching parse_* function. An indexer that fails is logged and
 * left out, and merge_results drops repeated links, sorts by seeders and cuts to the bounded
 * limit. test_indexer runs a one-result search and reports the outcome as JSON.
 */
#include "torrents/indexers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <iostream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/xml.h"
#include "http/client.h"

namespace vidloom::torrents {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A whole number written as decimal text, blanks around it allowed; nullopt for anything else.
std::optional<int64_t> integer_text(std::string_view text) {
    text = text::trim(text);
    // from_chars takes no leading '+', so it is removed here: " +42 " gives 42, "-7" gives -7,
    // "4.0" and "+" give nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, text with trailing characters and values out of int64_t range all give nullopt.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A count or size from a JSON answer: absent, null or empty text count as 0; a number or decimal text is taken
// (a fractional number is cut to its whole part); anything else makes the answer unreadable.
int64_t json_integer(const json& object, const char* key, const char* who) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (it->is_number_integer()) {
        // Unsigned values above INT64_MAX are held at INT64_MAX.
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // 1.9 gives 1 and -1.9 gives -1; NaN, infinity and huge values fall through to the throw.
        if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    } else if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // Blank text counts as 0; " 12 " gives 12, "12a" throws.
        if (text::trim(s).empty()) return 0;
        if (auto n = integer_text(s)) return *n;
    }
    // Booleans, arrays and objects end here too, failing the whole answer, e.g. "Prowlarr sent a
    // seeders that is not a whole number".
    throw IndexerError(std::string(who) + " sent a " + key + " that is not a whole number");
}

// A text field of a JSON object; nullopt when absent, null, not text or empty.
std::optional<std::string> json_text(const json& object, const char* key) {
    const auto it = object.find(key);
    // Empty text counts as absent, so the fallbacks (magnetUrl to downloadUrl, title to "?") still
    // apply.
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

void sort_by_seeders(std::vector<SearchResult>& results) {
    // Stable, so results with equal seeders keep the order they arrived in.
    std::stable_sort(results.begin(), results.end(),
                     [](const SearchResult& a, const SearchResult& b) { return a.seeders > b.seeders; });
}

// The limit is clamped before it enters a query: 0 is sent as "1".
std::string limit_text(int limit) { return std::to_string(bounded_limit(limit)); }

http::ClientOptions client_options(std::chrono::milliseconds timeout) {
    http::ClientOptions options;
    options.timeout = timeout;
    // The connect timeout is no longer than the whole request's timeout.
    options.connect_timeout = std::min(options.connect_timeout, timeout);
    // Result lists are small; anything bigger is not an indexer's answer.
    options.max_response_bytes = 16 * 1024 * 1024;
    return options;
}

std::string status_problem(const char* who, int status) {
    std::string message = std::string(who) + " answered HTTP " + std::to_string(status);
    // A 3xx only arrives here when the client did not follow it, as with Prowlarr's client, so the
    // message says why.
    if (status >= 300 && status < 400) message += " (a redirect, which is not followed)";
    return message;
}

json parse_json_answer(const http::ClientResponse& response, const char* who) {
    // The third argument turns parse errors into a discarded value instead of an exception.
    json body = json::parse(response.body, nullptr, false);
    if (body.is_discarded()) throw IndexerError(std::string(who) + " answered with malformed JSON");
    return body;
}

std::vector<SearchResult> prowlarr_search(const catalogue::Indexer& indexer, const std::string& query, int limit,
                                          const SearchOptions& options) {
    // Trimmed and without trailing slashes before becoming the base URL; empty after that means no
    // URL was set.
    const std::string base = text::rstrip_slashes(text::trim(indexer.url));
    if (base.empty()) throw IndexerError("prowlarr indexer has no URL");
    http::ClientOptions settings = client_options(options.timeouts.prowlarr);
    settings.base_url = base;
    // A Prowlarr that redirects is misconfigured (or not Prowlarr): its key must not follow the redirect.
    settings.follow_redirects = false;
    // A row without a key sends an empty header.
    settings.headers.set("X-Api-Key", indexer.api_key.value_or(""));
    settings.headers.set("Accept", "application/json");
    http::Client client(settings);
    const auto response =
        client.get("/api/v1/search", {{"query", query}, {"type", "search"}, {"limit", limit_text(limit)}});
    if (!response.ok()) throw IndexerError(status_problem("Prowlarr", response.status));
    // The limit goes both into the query and into the parse, so a server that sends more is still
    // cut.
    return parse_prowlarr(parse_json_answer(response, "Prowlarr"), bounded_limit(limit));
}

// The feed URL without a fragment, which is not part of what is requested and would swallow the added query.
std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

std::vector<SearchResult> torznab_search(const catalogue::Indexer& indexer, const std::string& query, int limit,
                                         const SearchOptions& options) {
    const std::string url = without_fragment(text::trim(indexer.url));
    if (url.empty()) throw IndexerError("torznab indexer has no URL");
    http::Client client(client_options(options.timeouts.torznab));
    http::ClientRequest request;
    // The feed URL is used as it is: its own query parameters stay, ours are added after them.
    request.path = url;
    request.query = {{"t", "search"}, {"q", query}, {"limit", limit_text(limit)}};
    // apikey is added only when the row has a non-empty key.
    if (indexer.api_key && !indexer.api_key->empty()) request.query.emplace_back("apikey", *indexer.api_key);
    const auto response = client.request(request);
    if (!response.ok()) throw IndexerError(status_problem("Torznab feed", response.status));
    // No cut here: the limit only travels in the query; merge_results cuts the merged list.
    return parse_torznab(response.body);
}

std::vector<SearchResult> archive_search(const std::string& query, int limit, const SearchOptions& options) {
    http::ClientOptions settings = client_options(options.timeouts.archive);
    settings.base_url = text::rstrip_slashes(options.archive_base);
    settings.headers.set("Accept", "application/json");
    http::Client client(settings);
    // The user's query is put in parentheses so its own OR binds before the added AND.
    const auto response = client.get("/advancedsearch.php", {{"q", "(" + query + ") AND mediatype:(movies)"},
                                                             {"fl[]", "identifier"},
                                                             {"fl[]", "title"},
                                                             {"fl[]", "item_size"},
                                                             {"fl[]", "downloads"},
                                                             {"fl[]", "year"},
                                                             {"sort[]", "downloads desc"},
                                                             {"rows", limit_text(limit)},
                                                             {"output", "json"}});
    if (!response.ok()) throw IndexerError(status_problem("Internet Archive", response.status));
    // settings.base_url is already stripped of trailing slashes and serves as the base of the
    // download links.
    return parse_archive(parse_json_answer(response, "Internet Archive"), settings.base_url);
}

// The text of a Torznab count or size; empty counts as 0, anything but a whole number spoils the feed.
int64_t feed_integer(std::string_view text, const char* what) {
    // "" gives 0, "12" gives 12, "12a" throws and discards the whole feed.
    if (text::trim(text).empty()) return 0;
    if (auto n = integer_text(text)) return *n;
    throw IndexerError(std::string("Torznab feed has a ") + what + " that is not a whole number");
}

// A year as the archive gives it (a number or text), as text; nullopt when absent or empty.
std::optional<std::string> year_text(const json& doc) {
    const auto it = doc.find("year");
    // A number 1999.0 gives "1999", 1999.5 its JSON text, an array its first string.
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
    }
    if (it->is_number_integer()) return it->dump();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Below 1e15 a whole double is exact, so the integer cast keeps its digits.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15)
            return std::to_string(static_cast<int64_t>(d));
        return it->dump();
    }
    if (it->is_array() && !it->empty() && it->front().is_string()) return it->front().get<std::string>();
    return std::nullopt;
}

}  // namespace

ordered_json SearchResult::to_json() const {
    ordered_json out;
    out["title"] = title;
    out["size"] = size;
    out["seeders"] = seeders;
    out["peers"] = peers;
    // A result without an indexer name is written as JSON null.
    out["indexer"] = indexer ? ordered_json(*indexer) : ordered_json(nullptr);
    out["link"] = link;
    return out;
}

// Clamped in int64_t before narrowing, so -5 gives 1 and 10^12 gives MAX_SEARCH_LIMIT instead of
// wrapping.
int bounded_limit(int64_t limit) { return static_cast<int>(std::clamp<int64_t>(limit, 1, MAX_SEARCH_LIMIT)); }

std::vector<SearchResult> parse_prowlarr(const json& releases, int limit) {
    // A non-list throws; entries that are not objects are skipped one by one.
    if (!releases.is_array()) throw IndexerError("Prowlarr answered something other than a list of releases");
    std::vector<SearchResult> out;
    for (const auto& release : releases) {
        if (!release.is_object()) continue;
        // magnetUrl is preferred; a release with neither link is dropped.
        std::optional<std::string> link = json_text(release, "magnetUrl");
        if (!link) link = json_text(release, "downloadUrl");
        if (!link) continue;
        SearchResult r;
        r.title = json_text(release, "title").value_or("?");
        r.size = json_integer(release, "size", "Prowlarr");
        r.seeders = json_integer(release, "seeders", "Prowlarr");
        r.peers = json_integer(release, "leechers", "Prowlarr");
        r.indexer = json_text(release, "indexer");
        r.link = std::move(*link);
        out.push_back(std::move(r));
    }
    sort_by_seeders(out);
    // Sorting comes first, so the cut keeps the best-seeded releases.
    if (out.size() > static_cast<size_t>(bounded_limit(limit))) out.resize(static_cast<size_t>(bounded_limit(limit)));
    return out;
}

std::vector<SearchResult> parse_torznab(std::string_view feed) {
    // The lambda maps only xml::ParseError to IndexerError while initialising the document from
    // the parse.
    xml::Document document = [&] {
        try {
            return xml::Document::parse(feed);
        } catch (const xml::ParseError& e) {
            throw IndexerError(std::string("Torznab feed is not readable XML: ") + e.what());
        }
    }();
    const xml::Element root = document.root();
    if (root.is("error")) {
        // Torznab reports its own failures (a wrong key, say) as <error code=".." description=".."/>.
        throw IndexerError("Torznab feed error " + root.attribute("code").value_or("?") + ": " +
                           root.attribute("description").value_or(""));
    }
    // The message names the root found, e.g. "<html>" from a login page.
    if (!root.is("rss")) throw IndexerError("not a Torznab feed (its document is <" + std::string(root.name()) + ">)");

    std::vector<SearchResult> out;
    // Items are searched at any depth below <rss>, not only under <channel>.
    for (const xml::Element& item : root.descendants("item")) {
        SearchResult r;
        const auto title = item.child("title");
        r.title = title ? title->text() : std::string();
        if (r.title.empty()) r.title = "?";
        // A size that is not a whole number throws and discards the whole feed, not just this
        // item.
        if (const auto size = item.child("size")) r.size = feed_integer(size->text(), "size");
        std::optional<std::string> magnet;
        // Only attr elements in TORZNAB_NAMESPACE; a later attr of the same name overrides an
        // earlier one.
        for (const xml::Element& attr : item.children("attr", TORZNAB_NAMESPACE)) {
            const std::string name = attr.attribute("name").value_or("");
            const std::string value = attr.attribute("value").value_or("");
            if (name == "magneturl") {
                magnet = value;
            } else if (name == "seeders") {
                r.seeders = feed_integer(value, "seeders count");
            } else if (name == "peers") {
                r.peers = feed_integer(value, "peers count");
            }
        }
        // Without a magneturl attr, the <link> text and then the enclosure's url are tried, each
        // only if it starts with "magnet:".
        if (!magnet) {
            const auto link = item.child("link");
            const std::string link_text = link ? std::string(text::trim(link->text())) : std::string();
            if (link_text.starts_with("magnet:")) {
                magnet = link_text;
            } else if (const auto enclosure = item.child("enclosure")) {
                const std::string url = enclosure->attribute("url").value_or("");
                if (url.starts_with("magnet:")) magnet = url;
            }
        }
        // Only magnet links: a feed's download URLs usually carry its API key.
        if (!magnet || !magnet->starts_with("magnet:")) continue;
        r.link = std::move(*magnet);
        out.push_back(std::move(r));
    }
    // No cut here; torznab_search leaves cutting to the merge.
    sort_by_seeders(out);
    return out;
}

std::vector<SearchResult> parse_archive(const json& answer, const std::string& archive_base) {
    std::vector<SearchResult> out;
    if (!answer.is_object()) throw IndexerError("Internet Archive answered something other than a search result");
    const auto response = answer.find("response");
    // A missing response or docs gives an empty list, not an error.
    if (response == answer.end() || !response->is_object()) return out;
    const auto docs = response->find("docs");
    if (docs == response->end() || !docs->is_array()) return out;
    const std::string base = text::rstrip_slashes(archive_base);
    for (const auto& doc : *docs) {
        if (!doc.is_object()) continue;
        const auto identifier = json_text(doc, "identifier");
        if (!identifier) continue;
        // The title falls back to the identifier when it is absent, empty or not text; a list
        // gives its first text.
        std::string title = *identifier;
        if (const auto it = doc.find("title"); it != doc.end()) {
            if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
                title = it->get<std::string>();
            } else if (it->is_array() && !it->empty() && it->front().is_string() &&
                       !it->front().get_ref<const std::string&>().empty()) {
                title = it->front().get<std::string>();
            }
        }
        SearchResult r;
        r.title = title;
        // A title "Night" and year 1968 give "Night (1968)".
        if (const auto year = year_text(doc)) r.title += " (" + *year + ")";
        r.size = json_integer(doc, "item_size", "Internet Archive");
        // Downloads stand in for seeders, so the sort ranks archive items by popularity; peers are
        // always 0.
        r.seeders = json_integer(doc, "downloads", "Internet Archive");
        r.peers = 0;
        r.indexer = "Internet Archive";
        // The identifier comes from outside: encoded, it stays one path segment below /download/.
        const std::string segment = text::percent_encode(*identifier);
        // Identifier "abc" gives base + "/download/abc/abc_archive.torrent".
        r.link = base + "/download/" + segment + "/" + segment + "_archive.torrent";
        out.push_back(std::move(r));
    }
    return out;
}

bool search_configured(catalogue::Session& db) {
    const auto rows = db.indexers();
    // True when at least one indexer row is enabled.
    return std::any_of(rows.begin(), rows.end(), [](const catalogue::Indexer& row) { return row.enabled; });
}

std::vector<SearchResult> run_indexer_search(const catalogue::Indexer& indexer, const std::string& query, int limit,
                                             const SearchOptions& options) {
    try {
        // Kinds are matched exactly; an unknown kind falls through to the throw below, outside the
        // try.
        if (indexer.kind == "prowlarr") return prowlarr_search(indexer, query, limit, options);
        if (indexer.kind == "torznab") return torznab_search(indexer, query, limit, options);
        if (indexer.kind == "archive") return archive_search(query, limit, options);
    } catch (const IndexerError&) {
        throw;
    } catch (const std::exception& e) {
        throw IndexerError(e.what());
    }
    throw IndexerError("unknown indexer kind: " + indexer.kind);
}

std::vector<SearchResult> merge_results(const std::vector<IndexerOutcome>& outcomes, int limit) {
    std::vector<SearchResult> merged;
    std::unordered_set<std::string> taken;
    for (const auto& outcome : outcomes) {
        for (const auto& result : outcome.results) {
            // Empty links are skipped; the first occurrence of a link wins, so earlier outcomes
            // take precedence.
            if (result.link.empty() || !taken.insert(result.link).second) continue;
            SearchResult r = result;
            // The row's name fills in only when the result names no indexer itself.
            if (!r.indexer && outcome.indexer) r.indexer = outcome.indexer->name;
            merged.push_back(std::move(r));
        }
    }
    sort_by_seeders(merged);
    const size_t cut = static_cast<size_t>(bounded_limit(limit));
    if (merged.size() > cut) merged.resize(cut);
    return merged;
}

std::vector<SearchResult> search_torrents(catalogue::Session& db, const std::string& query, int limit,
                                          const SearchOptions& options) {
    return search_torrents(db.indexers(), query, limit, options);
}

std::vector<SearchResult> search_torrents(std::vector<catalogue::Indexer> rows, const std::string& query, int limit,
                                          const SearchOptions& options) {
    // rows is a copy owned here, so the references captured by the tasks stay valid until every
    // get() below has returned.
    std::erase_if(rows, [](const catalogue::Indexer& row) { return !row.enabled; });
    if (rows.empty()) throw IndexerError("no indexer enabled");

    // All at once: the search takes as long as its slowest indexer, not the sum of them. Each task has its own
    // client and touches nothing shared; the merge below restores id order.
    std::vector<std::future<std::vector<SearchResult>>> pending;
    pending.reserve(rows.size());
    for (const auto& row : rows)
        pending.push_back(std::async(std::launch::async, [&row, &query, limit, &options] {
            return run_indexer_search(row, query, limit, options);
        }));

    std::vector<IndexerOutcome> outcomes(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // outcomes point into rows, which lives until merge_results has returned.
        outcomes[i].indexer = &rows[i];
        try {
            // get() waits for the task and rethrows its exception here, where it is recorded
            // instead of ending the search.
            outcomes[i].results = pending[i].get();
        } catch (const std::exception& e) {
            outcomes[i].error = e.what();
        }
    }
    for (const auto& outcome : outcomes) {
        if (!outcome.error) continue;
        // Each failure goes both to standard output and to the "indexers" log.
        std::cout << "[indexer] " << outcome.indexer->name << " search failed: " << *outcome.error << std::endl;
        log::get("indexers")->warn("[indexer] {} search failed: {}", outcome.indexer->name, *outcome.error);
    }
    // When every indexer failed, the result is an empty list, not an error.
    return merge_results(outcomes, limit);
}

ordered_json test_indexer(const catalogue::Indexer& indexer, const SearchOptions& options) {
    ordered_json out;
    try {
        // A one-result "test" query; its results are discarded and any std::exception becomes ok
        // false with its message.
        run_indexer_search(indexer, "test", 1, options);
        out["ok"] = true;
        out["message"] = "reachable";
    } catch (const std::exception& e) {
        out["ok"] = false;
        out["error"] = std::string(e.what());
    }
    return out;
}

}  // namespace vidloom::torrents
