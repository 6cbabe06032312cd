/*
 * Answers TMDB v3 routes from a fixed catalog of two movies, one show and generated episodes.
 * Every route is wrapped by `guarded`, which first applies the optional delay and then the failure
 * modes before the real answer. The failure modes are the atomic mode and an optional accepted API
 * key held under key_mutex_. Searches match the whole title or name, ignoring case.
 */
#include "support/fake_tmdb.h"

#include <thread>

#include "core/text.h"

namespace vidloom::testing {

namespace {

using nlohmann::json;

// credits(3), for example, gives "Actor 0" to "Actor 2" with orders 0 to 2 and an empty crew.
json credits(int count) {
    json cast = json::array();
    for (int i = 0; i < count; ++i)
        cast.push_back({{"name", "Actor " + std::to_string(i)},
                        {"character", "Role " + std::to_string(i)},
                        {"profile_path", "/p" + std::to_string(i) + ".jpg"},
                        {"order", i}});
    return {{"cast", cast}, {"crew", json::array()}};
}

// Includes a genre with only an id and a movie whose backdrop_path is null.
const json MOVIES = json::array({
    {{"id", 27205},
     {"title", "Inception"},
     {"release_date", "2010-07-15"},
     {"overview", "Dreams within dreams."},
     {"poster_path", "/inception.jpg"},
     {"backdrop_path", "/inception-bd.jpg"},
     {"vote_average", 8.4},
     {"runtime", 148},
     {"genres", json::array({{{"id", 28}, {"name", "Action"}}, {{"id", 1}}})},
     {"credits", credits(20)}},
    {{"id", 603},
     {"title", "The Matrix"},
     {"release_date", "1999-03-30"},
     {"overview", "Red or blue."},
     {"poster_path", "/matrix.jpg"},
     {"backdrop_path", nullptr},
     {"vote_average", 8.2},
     {"runtime", 136},
     {"genres", json::array({{{"id", 878}, {"name", "Science Fiction"}}})},
     {"credits", credits(3)}},
});

const json SHOW = {{"id", 1396},
                   {"name", "Breaking Bad"},
                   {"overview", "A chemistry teacher."},
                   {"poster_path", "/bb.jpg"},
                   {"backdrop_path", "/bb-bd.jpg"},
                   {"vote_average", 8.9},
                   {"genres", json::array({{{"id", 18}, {"name", "Drama"}}})},
                   {"credits", credits(15)}};

// Lowercased exact match, not a substring: "inception" finds Inception, while "incep" finds
// nothing. Summaries leave out "credits", "page" is always 1, and total_results is the number of
// matches.
json results_for(const json& items, const std::string& key, const std::string& query) {
    json results = json::array();
    for (const auto& item : items)
        if (vidloom::text::lower(item[key].get<std::string>()) == vidloom::text::lower(query)) {
            json summary = item;
            summary.erase("credits");
            results.push_back(summary);
        }
    return {{"page", 1}, {"results", results}, {"total_results", results.size()}};
}

}  // namespace

FakeTmdb::FakeTmdb() {
    // The order is delay, then failure, then the real answer, so even refused requests are
    // delayed. The delay is read anew for each request.
    auto guarded = [this](auto answer) {
        return [this, answer](const http::Request& request) {
            if (int ms = delay_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (auto failed = failure(request)) return std::move(*failed);
            return answer(request);
        };
    };
    service_.on("GET", "/3/configuration", guarded([](const http::Request&) {
                    return http::Response::json({{"images", {{"secure_base_url", "https://image.tmdb.org/t/p/"}}},
                                                 {"change_keys", json::array()}});
                }));
    service_.on("GET", "/3/search/movie", guarded([](const http::Request& r) {
                    return http::Response::json(results_for(MOVIES, "title", r.query_value("query").value_or("")));
                }));
    service_.on("GET", "/3/movie/{id:int}", guarded([](const http::Request& r) {
                    for (const auto& m : MOVIES)
                        if (m["id"] == r.int_param("id")) return http::Response::json(m);
                    return http::Response::json(404, {{"status_message", "not found"}});
                }));
    service_.on(
        "GET", "/3/search/tv", guarded([](const http::Request& r) {
            return http::Response::json(results_for(json::array({SHOW}), "name", r.query_value("query").value_or("")));
        }));
    service_.on("GET", "/3/tv/{id:int}", guarded([](const http::Request& r) {
                    if (r.int_param("id") == 1396) return http::Response::json(SHOW);
                    return http::Response::json(404, {{"status_message", "not found"}});
                }));
    service_.on("GET", "/3/tv/{id:int}/season/{season:int}/episode/{episode:int}", guarded([](const http::Request& r) {
                    const long long s = r.int_param("season"), e = r.int_param("episode");
                    // Only show 1396 with seasons 1 to 5 exists, and the episode number is not
                    // bounded.
                    if (r.int_param("id") != 1396 || s < 1 || s > 5) return http::Response::json(404, json::object());
                    // For season 2, episode 3 this gives 62085 + 200 + 3 = 62288.
                    return http::Response::json({{"id", 62085 + s * 100 + e},
                                                 {"name", "Episode " + std::to_string(e)},
                                                 {"overview", "S" + std::to_string(s) + "E" + std::to_string(e)},
                                                 {"air_date", "2008-01-20"},
                                                 {"still_path", e == 1 ? "" : "/still.jpg"}});
                }));
}

void FakeTmdb::accept_only_key(std::string key) {
    // Guarded by a mutex because a std::optional<std::string> cannot be atomic.
    std::lock_guard lock(key_mutex_);
    only_key_ = std::move(key);
}

std::optional<http::Response> FakeTmdb::failure(const http::Request& request) const {
    Mode mode = mode_.load();
    {
        std::lock_guard lock(key_mutex_);
        // A key check overrides every mode, Normal included. A request with no api_key never
        // equals the key, so it is refused as well.
        if (only_key_ && request.query_value("api_key") != *only_key_) mode = Mode::KeyRefused;
    }
    switch (mode) {
        case Mode::ServerError:
            return http::Response::json(500, {{"status_message", "internal error"}});
        case Mode::RateLimited:
            return http::Response::json(429, {{"status_message", "too many requests"}});
        case Mode::KeyRefused:
            return http::Response::json(401, {{"status_code", 7},
                                              {"status_message", "Invalid API key: You must be granted a valid key."},
                                              {"success", false}});
        // Answers 200 with an HTML body, so only the content, not the status, shows the failure.
        case Mode::Garbage:
            return http::Response::text(200, "<html>not json</html>", "text/html");
        case Mode::Normal:
            break;
    }
    return std::nullopt;
}

}  // namespace vidloom::testing
