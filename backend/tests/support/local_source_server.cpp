/*
 * Starts the real server, opens a catalogue session on its data directory and registers one local
 * source over the media folder; later rows are added through that same session. The fake daemon's
 * handler answers from a mutex-guarded listing that set_torrents replaces.
 */
#include "support/local_source_server.h"

#include "http/http.h"
#include "support/api_call.h"

namespace vidloom::testing {

LocalSourceServer::LocalSourceServer(std::map<std::string, std::string> env)
    : server(std::move(env)), db(open_server_catalogue(server.data_dir())) {
    catalogue::Source source;
    source.name = "Media";
    source.kind = "local";
    source.path = media.path().string();
    db.add(source);
    source_id = db.commit().at(0);
}

int64_t LocalSourceServer::add_item(catalogue::MediaItem item) {
    if (item.source_id == 0) item.source_id = source_id;
    db.add(item);
    return db.commit().at(0);
}

TorrentListing::TorrentListing()
    : daemon([this](const std::string&, const nlohmann::json&) -> nlohmann::json {
          // The lock pairs with set_torrents, which a test may call while the daemon is answering
          // on its own thread.
          std::lock_guard lock(mutex_);
          if (failing_) throw http::Error(500, "daemon trouble");
          return {{"torrents", torrents_}};
      }) {}

void TorrentListing::set_torrents(nlohmann::json torrents, bool failing) {
    std::lock_guard lock(mutex_);
    torrents_ = std::move(torrents);
    failing_ = failing;
}

}  // namespace vidloom::testing
