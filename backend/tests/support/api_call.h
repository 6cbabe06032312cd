#pragma once
// One API request on a fresh loopback connection, with the answer's JSON body parsed, and rows written straight
// into a running server's catalogue file (the server reads them on its next request) or read straight from it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/db.h"
#include "support/http_client.h"

namespace vidloom::testing {

struct ApiAnswer {
    int status = 0;       // 0: no complete answer
    nlohmann::json body;  // null when the body is empty or not JSON
    RawResponse raw;
};

ApiAnswer api_call(uint16_t port, const std::string& method, const std::string& target,
                   const std::optional<nlohmann::json>& body = std::nullopt,
                   const std::vector<std::string>& headers = {});

// Waits (up to a minute) for the source's scan to leave "scanning"; returns its last scan status.
nlohmann::json wait_for_scan(uint16_t port, int64_t source_id);
// Starts a scan of the source over the API, then waits for it as above.
nlohmann::json scan_and_wait(uint16_t port, int64_t source_id);

// A unit of work on the catalogue of a server whose data folder is `data_dir`.
catalogue::Session open_server_catalogue(const std::filesystem::path& data_dir);

// Every row that `sql` selects from the catalogue of a server whose data folder is `data_dir`, as it is in the
// file: an object of column name → value per row (integers as numbers, NULL as null, anything else as text).
std::vector<nlohmann::json> catalogue_rows(const std::filesystem::path& data_dir, const std::string& sql);
// rel_path → id of every media item in that catalogue.
std::map<std::string, int64_t> catalogue_item_ids(const std::filesystem::path& data_dir);

}  // namespace vidloom::testing
