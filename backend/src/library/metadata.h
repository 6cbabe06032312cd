#pragma once
// TMDB lookups, either with the server's own API key or through the account
// relay's metadata proxy when the server is signed in there. Without either
// the client is disabled and every lookup finds nothing, without traffic.
// One client per job; not shared between threads.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/db.h"
#include "core/config.h"

namespace vidloom::http {
class Client;
}

namespace vidloom::library {

using Json = nlohmann::json;

// What a movie and a show alike give the rows matched to them. Fields TMDB left out are empty.
struct TitleDetails {
    std::optional<std::string> poster_path;
    std::optional<std::string> backdrop_path;
    std::optional<double> rating;  // TMDB's "vote_average"
    // The genre names and the cast (cast_from_credits), as the JSON text of the lists the catalogue stores.
    std::string genres = "[]";
    std::string cast = "[]";
};

// What the catalogue keeps of a movie: from its details, or from a search result (which lacks the runtime, the
// genres and the cast) when the details could not be fetched.
struct MovieDetails : TitleDetails {
    std::optional<int64_t> id;
    std::optional<std::string> title;
    std::optional<std::string> overview;
    std::optional<std::string> release_date;
    std::optional<int64_t> runtime;  // minutes
};

// What an episode takes from its show. A show that TMDB gives without a numeric id is none.
struct ShowDetails : TitleDetails {
    int64_t id = 0;
    std::optional<std::string> name;
};

// What an episode takes from its own entry.
struct EpisodeDetails {
    std::optional<int64_t> id;
    std::optional<std::string> overview;
    std::optional<std::string> air_date;
    std::optional<std::string> still_path;
};

class TMDBClient {
public:
    // The API key, language and addresses come from the settings; the relay
    // session token is the server's sign-in (server_cloud_token).
    TMDBClient(const config::Settings& settings, std::optional<std::string> cloud_token);
    ~TMDBClient();
    TMDBClient(const TMDBClient&) = delete;
    TMDBClient& operator=(const TMDBClient&) = delete;

    bool enabled() const;
    bool has_relay() const { return relay_ != nullptr; }
    // True once MAX_FAILURES_IN_A_ROW lookups in a row met a transport
    // failure or a 5xx answer: the service is taken for down, and every
    // later lookup of this client answers nothing at once, without traffic,
    // instead of each waiting out its own time-out. A new client (the next
    // scan) asks again.
    bool gave_up() const { return failures_in_a_row_ >= MAX_FAILURES_IN_A_ROW; }
    static constexpr int MAX_FAILURES_IN_A_ROW = 3;
    // True once TMDB refused the API key, or the relay the server's session (401 or 403): every later lookup
    // of this client would be refused the same way, so none is sent.
    bool refused() const { return refused_status_ != 0; }
    // Why this client's lookups stopped, in words a user can act on; nothing while they work.
    std::optional<std::string> trouble() const;

    // The first result of a search; nothing when there is none or the lookup failed (as for every lookup).
    std::optional<MovieDetails> search_movie(const std::string& title, std::optional<int64_t> year = std::nullopt);
    // The movie's details with its credits.
    std::optional<MovieDetails> movie_details(int64_t movie_id);
    std::optional<ShowDetails> search_tv(const std::string& title, std::optional<int64_t> year = std::nullopt);
    // The show's details with its credits.
    std::optional<ShowDetails> tv_details(int64_t tv_id);
    std::optional<EpisodeDetails> tv_episode(int64_t tv_id, int64_t season, int64_t episode);
    // Every result of a search (TMDB's first page), for a user to choose from; nothing when the lookup failed.
    std::optional<Json> search_movies(const std::string& title, std::optional<int64_t> year = std::nullopt);
    std::optional<Json> search_shows(const std::string& title, std::optional<int64_t> year = std::nullopt);
    void close();

private:
    using Params = std::vector<std::pair<std::string, std::string>>;
    // The parsed answer, or nullopt for any HTTP failure. A 2xx answer that
    // is not JSON throws.
    std::optional<Json> get_json(const std::string& path, Params params);
    std::optional<Json> first_result(const std::optional<Json>& answer);
    static std::optional<Json> all_results(const std::optional<Json>& answer);

    std::string api_key_;
    std::string language_;
    std::optional<std::string> cloud_token_;
    std::unique_ptr<http::Client> direct_;
    std::unique_ptr<http::Client> relay_;
    int failures_in_a_row_ = 0;
    int refused_status_ = 0;
};

// Whether lookups are possible: a key of our own, or a relay session token
// with a relay configured. The rule of TMDBClient::enabled(), without
// building any connection (answered afresh for every /api/config request).
bool lookups_possible(const config::Settings& settings, const std::optional<std::string>& cloud_token);

// What TMDB said of an API key when asked once.
struct KeyCheck {
    enum class Result { Accepted, Refused, Unreachable };
    Result result = Result::Unreachable;
    // "accepted", "refused: <TMDB's reason>" or "could not reach TMDB: <reason>"; never holds the key.
    std::string message;
};
std::string_view result_name(KeyCheck::Result result);
// Asks TMDB at `base` for its configuration with the key: one request, TMDB's own refusal reason on a refusal.
KeyCheck check_tmdb_key(const std::string& base, const std::string& api_key);

// The server's session token at the relay (row 1 of the sign-in table), or
// nullopt when there is none or it cannot be read.
std::optional<std::string> server_cloud_token(catalogue::Session& db);

// The cast stored on rows: at most `limit` entries of credits' "cast", each
// reduced to name, character and profile_path.
Json cast_from_credits(const Json& credits, size_t limit = 12);
// The names of details' "genres", skipping entries without a name.
Json genre_names(const Json& details);

}  // namespace vidloom::library
