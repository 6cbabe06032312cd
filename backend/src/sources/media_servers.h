#pragma once
// Catalogues of other media servers: Jellyfin and Emby (one API shape) and Plex. Their items are imported as
// the server describes them, each with a URL from which the server streams the file as stored; nothing is
// walked or parsed here.
//
// The stream and poster URLs carry the access token in their query, because the clients that play them fetch
// them from the media server directly. They are never logged; error messages name the path only.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sources/source.h"

namespace vidloom::http {
class Client;
struct ClientResponse;
}  // namespace vidloom::http

namespace vidloom::sources {

// Jellyfin or Emby: `flavour` is "jellyfin" or "emby" and only names the server in the test message.
class JellyfinSource : public LibrarySource {
public:
    static constexpr int PAGE_SIZE = 200;

    // Throws SourceError for a token that cannot be sent in a header field.
    JellyfinSource(std::string base_url, std::string token, std::string user_id = {}, std::string flavour = "jellyfin");
    ~JellyfinSource() override;

    void iter_items(const LibraryVisitor& visit) override;
    std::string test() override;

    // The configured user, else the token's own ("/Users/Me"), else the first the server lists; found once.
    std::string resolve_user();
    const std::string& base_url() const { return base_url_; }
    const std::string& flavour() const { return flavour_; }

private:
    http::ClientResponse get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                             bool require_ok);

    std::string base_url_;
    std::string token_;
    std::string flavour_;
    std::mutex mutex_;  // guards user_id_
    std::string user_id_;
    std::unique_ptr<http::Client> client_;
};

class PlexSource : public LibrarySource {
public:
    // Throws SourceError for a token that cannot be sent in a header field.
    PlexSource(std::string base_url, std::string token);
    ~PlexSource() override;

    void iter_items(const LibraryVisitor& visit) override;
    std::string test() override;

    const std::string& base_url() const { return base_url_; }

private:
    http::ClientResponse get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                             bool require_ok);

    std::string base_url_;
    std::string token_;
    std::unique_ptr<http::Client> client_;
};

}  // namespace vidloom::sources
