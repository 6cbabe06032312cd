#pragma once
// The real server with one local source over a fresh media folder, and a unit of work on its catalogue for putting
// rows in: where the tests that list, stream and play files through the real server start.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "catalogue/db.h"
#include "catalogue/models.h"
#include "support/fake_transmission.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

class LocalSourceServer {
public:
    // `env` as ServerProcess takes it.
    explicit LocalSourceServer(std::map<std::string, std::string> env = {});

    // A row of the local source, or of `item.source_id` when that is set, added as it is; returns its id.
    int64_t add_item(catalogue::MediaItem item);

    TempDir media;
    ServerProcess server;
    catalogue::Session db;
    int64_t source_id = 0;
};

// A torrent daemon that lists the torrents a test gives it, or fails every call (500) while told to.
class TorrentListing {
    // Declared before the daemon, which reads them from its first call on.
    std::mutex mutex_;
    nlohmann::json torrents_ = nlohmann::json::array();
    bool failing_ = false;

public:
    TorrentListing();
    void set_torrents(nlohmann::json torrents, bool failing = false);

    FakeTransmission daemon;
};

}  // namespace vidloom::testing
