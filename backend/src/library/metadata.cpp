/*
 * Looks up movies, shows and episodes on TMDB and reduces the answers to the catalogue's detail
 * structs. TMDBClient chooses, once at construction, between a direct client that sends the API
 * key in the query and a relay client that sends the server's session token as a bearer header.
 * Every lookup goes through get_json, which adds the language and key, counts failures in a row
 * and remembers a refusal so that later lookups send nothing. The answers are read by movie_from,
 * show_from and episode_from, which share read_title, cast_from_credits and genre_names.
 * check_tmdb_key is a separate one-request probe that builds its own client.
 */
#include "library/metadata.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "catalogue/db.h"
#include "core/config.h"
#include "http/client.h"

namespace vidloom::library {

namespace {

// Per-request time-outs: 15 s for the direct client and check_tmdb_key, 20 s for the relay client.
constexpr auto DIRECT_TIMEOUT = std::chrono::seconds(15);
constexpr auto RELAY_TIMEOUT = std::chrono::seconds(20);

// Only a string value counts; a number or null under the key gives nothing.
std::optional<std::string> text_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A whole number, also when TMDB writes it as a real one ("runtime": 120.0).
std::optional<int64_t> int_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        // An unsigned value above INT64_MAX would wrap when read as int64_t, so
        // 18446744073709551615 gives nothing.
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // The 9.0e18 bound stays below INT64_MAX (about 9.22e18), so the cast is defined; NaN and
        // infinities are refused, and a fraction is cut toward zero (120.7 gives 120).
        if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Integers count too: 7 reads as 7.0.
std::optional<double> number_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Fills the fields that movies and shows share. A missing "credits" is passed as null, which
// cast_from_credits turns into "[]".
void read_title(const Json& details, TitleDetails& title) {
    title.poster_path = text_field(details, "poster_path");
    title.backdrop_path = text_field(details, "backdrop_path");
    title.rating = number_field(details, "vote_average");
    title.genres = genre_names(details).dump();
    auto credits = details.find("credits");
    title.cast = cast_from_credits(credits == details.end() ? Json(nullptr) : *credits).dump();
}

// Any JSON object makes a movie, even one without an id; each field stays empty when TMDB left it
// out.
std::optional<MovieDetails> movie_from(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    MovieDetails movie;
    read_title(*answer, movie);
    movie.id = int_field(*answer, "id");
    movie.title = text_field(*answer, "title");
    movie.overview = text_field(*answer, "overview");
    movie.release_date = text_field(*answer, "release_date");
    movie.runtime = int_field(*answer, "runtime");
    return movie;
}

std::optional<ShowDetails> show_from(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto id = int_field(*answer, "id");
    if (!id) return std::nullopt;
    ShowDetails show;
    read_title(*answer, show);
    show.id = *id;
    show.name = text_field(*answer, "name");
    return show;
}

std::optional<EpisodeDetails> episode_from(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    const Json& details = *answer;
    return EpisodeDetails{int_field(details, "id"), text_field(details, "overview"), text_field(details, "air_date"),
                          text_field(details, "still_path")};
}

}  // namespace

std::optional<std::string> server_cloud_token(catalogue::Session& db) {
    try {
        auto auth = db.server_auth();
        if (!auth) return std::nullopt;
        return auth->token;
    } catch (const std::exception&) {
        return std::nullopt;  // no catalogue, no relay mode
    }
}

// Unreachable and any value outside the enum both fall to the default.
std::string_view result_name(KeyCheck::Result result) {
    switch (result) {
        case KeyCheck::Result::Accepted:
            return "accepted";
        case KeyCheck::Result::Refused:
            return "refused";
        default:
            return "unreachable";
    }
}

// A fresh client per call, so a probe shares no failure or refusal state with any TMDBClient.
KeyCheck check_tmdb_key(const std::string& base, const std::string& api_key) {
    http::ClientOptions options;
    options.base_url = base;
    options.timeout = DIRECT_TIMEOUT;
    http::ClientRequest request;
    request.path = "/configuration";
    request.query = {{"api_key", api_key}};
    http::ClientResponse response;
    try {
        http::Client client(options);
        response = client.request(request);
    } catch (const http::ClientError& e) {
        // The client's message names the address without its query, so the key stays out of it.
        return {KeyCheck::Result::Unreachable, std::string("could not reach TMDB: ") + e.what()};
    }
    // Any 2xx accepts the key without reading the body.
    if (response.status >= 200 && response.status <= 299) return {KeyCheck::Result::Accepted, "accepted"};
    // Parsing without exceptions turns a non-JSON body into a discarded value, so the reason stays
    // "HTTP <status>". A 401 with {"status_message":"Invalid API key"} gives "refused: Invalid API
    // key".
    const Json body = Json::parse(response.body, nullptr, false);
    std::string reason = "HTTP " + std::to_string(response.status);
    if (body.is_object() && body.contains("status_message") && body["status_message"].is_string())
        reason = body["status_message"].get<std::string>();
    // A failing service or a limit says nothing of the key: it is kept, and may work later.
    if (response.status >= 500 || response.status == 429)
        return {KeyCheck::Result::Unreachable, "could not reach TMDB: " + reason};
    // Every other status, 3xx and 4xx alike, counts as a refusal.
    return {KeyCheck::Result::Refused, "refused: " + reason};
}

// A key alone is enough; the relay needs both a configured base and a non-empty token.
bool lookups_possible(const config::Settings& settings, const std::optional<std::string>& cloud_token) {
    return !settings.tmdb_api_key.empty() || (!settings.cloud_base.empty() && cloud_token && !cloud_token->empty());
}

TMDBClient::TMDBClient(const config::Settings& cfg, std::optional<std::string> cloud_token)
    : api_key_(cfg.tmdb_api_key), language_(cfg.tmdb_language), cloud_token_(std::move(cloud_token)) {
    http::ClientOptions direct;
    direct.base_url = cfg.tmdb_base;
    direct.timeout = DIRECT_TIMEOUT;
    // The direct client is built even without a key; get_json only uses it when api_key_ is set.
    direct_ = std::make_unique<http::Client>(direct);
    // A key of our own always wins; the relay is used only without one.
    if (api_key_.empty() && lookups_possible(cfg, cloud_token_)) {
        http::ClientOptions relay;
        relay.base_url = cfg.cloud_base + "/v1/tmdb";
        relay.timeout = RELAY_TIMEOUT;
        // Dereferencing is sound here because, with no key, lookups_possible has already shown the
        // token present and non-empty.
        relay.headers.set("authorization", "Bearer " + *cloud_token_);
        relay_ = std::make_unique<http::Client>(relay);
    }
}

TMDBClient::~TMDBClient() = default;

// The same rule as lookups_possible, as it held when the client was built.
bool TMDBClient::enabled() const { return !api_key_.empty() || relay_ != nullptr; }

// Afterwards get_json finds no client and every lookup answers nothing.
void TMDBClient::close() {
    direct_.reset();
    relay_.reset();
}

// Params arrive by value because the language and, for the direct client, the key are appended to
// them. The relay never sees the key.
std::optional<Json> TMDBClient::get_json(const std::string& path, Params params) {
    params.emplace_back("language", language_);
    http::Client* client = nullptr;
    if (!api_key_.empty()) {
        params.emplace_back("api_key", api_key_);
        client = direct_.get();
    } else if (relay_) {
        client = relay_.get();
    }
    // Disabled, gave-up and refused clients return at once without traffic.
    if (!client || gave_up() || refused()) return std::nullopt;

    http::ClientRequest request;
    request.path = path;
    request.query = std::move(params);
    http::ClientResponse response;
    try {
        response = client->request(request);
    } catch (const http::ClientError&) {
        // Transport failures count toward gave_up, which holds after MAX_FAILURES_IN_A_ROW of
        // them.
        ++failures_in_a_row_;
        return std::nullopt;  // unreachable, timed out: the same as no match
    }
    if (response.status == 401 || response.status == 403) {
        // The refusal is never cleared, so refused() stays true for the rest of this client's
        // life.
        refused_status_ = response.status;
        return std::nullopt;
    }
    // Any other 4xx (not found, rate limited) comes from a service that is up.
    failures_in_a_row_ = response.status >= 500 ? failures_in_a_row_ + 1 : 0;
    if (response.status < 200 || response.status > 299) return std::nullopt;
    return Json::parse(response.body);  // a broken body is the caller's error to log
}

// A refusal is reported before giving up. A 401 while a key is set reads "TMDB refused the API key
// (HTTP 401): check TMDB_API_KEY".
std::optional<std::string> TMDBClient::trouble() const {
    const std::string status = " (HTTP " + std::to_string(refused_status_) + ")";
    if (refused() && !api_key_.empty()) return "TMDB refused the API key" + status + ": check TMDB_API_KEY";
    if (refused()) return "the account relay refused the server's session" + status + ": sign in again";
    if (gave_up()) return std::string("TMDB is not answering; no more lookups in this scan");
    return std::nullopt;
}

std::optional<Json> TMDBClient::first_result(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    auto it = answer->find("results");
    // An empty or missing results list gives nothing, the same as a failed lookup.
    if (it == answer->end() || !it->is_array() || it->empty()) return std::nullopt;
    return (*it)[0];
}

std::optional<MovieDetails> TMDBClient::search_movie(const std::string& title, std::optional<int64_t> year) {
    Params params = {{"query", title}};
    // A year of 0 counts as no year, so no filter is sent.
    if (year && *year != 0) params.emplace_back("year", std::to_string(*year));
    return movie_from(first_result(get_json("/search/movie", std::move(params))));
}

// A failed lookup gives nullopt, but an answer without a results array gives an empty array, so
// callers can tell "no matches" from failure.
std::optional<Json> TMDBClient::all_results(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    auto it = answer->find("results");
    if (it == answer->end() || !it->is_array()) return Json::array();
    return *it;
}

std::optional<Json> TMDBClient::search_movies(const std::string& title, std::optional<int64_t> year) {
    Params params = {{"query", title}};
    if (year && *year != 0) params.emplace_back("year", std::to_string(*year));
    return all_results(get_json("/search/movie", std::move(params)));
}

std::optional<Json> TMDBClient::search_shows(const std::string& title, std::optional<int64_t> year) {
    Params params = {{"query", title}};
    // TV search filters on the first air year rather than "year".
    if (year && *year != 0) params.emplace_back("first_air_date_year", std::to_string(*year));
    return all_results(get_json("/search/tv", std::move(params)));
}

std::optional<MovieDetails> TMDBClient::movie_details(int64_t movie_id) {
    // The credits come back in the same answer, so the cast costs no second request.
    return movie_from(get_json("/movie/" + std::to_string(movie_id), {{"append_to_response", "credits"}}));
}

std::optional<ShowDetails> TMDBClient::search_tv(const std::string& title, std::optional<int64_t> year) {
    Params params = {{"query", title}};
    if (year && *year != 0) params.emplace_back("first_air_date_year", std::to_string(*year));
    return show_from(first_result(get_json("/search/tv", std::move(params))));
}

std::optional<ShowDetails> TMDBClient::tv_details(int64_t tv_id) {
    return show_from(get_json("/tv/" + std::to_string(tv_id), {{"append_to_response", "credits"}}));
}

std::optional<EpisodeDetails> TMDBClient::tv_episode(int64_t tv_id, int64_t season, int64_t episode) {
    return episode_from(get_json(
        "/tv/" + std::to_string(tv_id) + "/season/" + std::to_string(season) + "/episode/" + std::to_string(episode),
        {}));
}

// Entries past `limit` are dropped. A non-object entry still takes a place, with all three fields
// null, and a missing key becomes null. With 30 cast entries and the default limit, only the first
// 12 are kept.
Json cast_from_credits(const Json& credits, size_t limit) {
    Json out = Json::array();
    if (!credits.is_object() || credits.empty()) return out;
    auto cast = credits.find("cast");
    if (cast == credits.end() || !cast->is_array()) return out;
    for (const auto& entry : *cast) {
        if (out.size() >= limit) break;
        auto field = [&](const char* key) {
            if (!entry.is_object()) return Json(nullptr);
            auto it = entry.find(key);
            return it == entry.end() ? Json(nullptr) : *it;
        };
        out.push_back(
            Json{{"name", field("name")}, {"character", field("character")}, {"profile_path", field("profile_path")}});
    }
    return out;
}

// Entries that are not objects, and names that are missing, not strings or empty, are all skipped.
Json genre_names(const Json& details) {
    Json out = Json::array();
    if (!details.is_object() || details.empty()) return out;
    auto genres = details.find("genres");
    if (genres == details.end() || !genres->is_array()) return out;
    for (const auto& g : *genres) {
        if (!g.is_object()) continue;
        auto name = g.find("name");
        if (name != g.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) out.push_back(*name);
    }
    return out;
}

}  // namespace vidloom::library
