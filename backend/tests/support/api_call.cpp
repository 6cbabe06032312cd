/*
 * Test helpers that reach a running server from outside. api_call sends one request over a raw
 * loopback exchange and parses the answer, wait_for_scan and scan_and_wait poll the scan endpoint,
 * and the catalogue helpers open the server's vidloom.db in its data folder directly. This lets
 * tests check or alter the stored rows behind the API.
 */
#include "support/api_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalogue/sqlite.h"

namespace vidloom::testing {

ApiAnswer api_call(uint16_t port, const std::string& method, const std::string& target,
                   const std::optional<nlohmann::json>& body, const std::vector<std::string>& headers) {
    std::vector<std::string> lines = headers;
    // The header is added only when a body is sent, so a call without one carries exactly the
    // caller's headers.
    if (body) lines.push_back("Content-Type: application/json");
    // The last argument is true only for HEAD, whose answer has headers but no body to wait for.
    auto raw =
        raw_exchange(port, make_request(method, target, lines, body ? body->dump() : std::string()), method == "HEAD");
    // No complete answer gives a default ApiAnswer: status 0 and a null body.
    if (!raw) return {};
    ApiAnswer answer;
    answer.status = raw->status;
    // Parsing with exceptions off returns a "discarded" value on bad JSON instead of throwing. The
    // next line turns that value into null, so callers only ever see JSON or null.
    answer.body = raw->body.empty() ? nlohmann::json() : nlohmann::json::parse(raw->body, nullptr, false);
    if (answer.body.is_discarded()) answer.body = nullptr;
    // Moved last, after status and body have been read from it.
    answer.raw = std::move(*raw);
    return answer;
}

// Polls every 20 ms for up to 60 s. Any state other than "scanning", including a body with no
// state, ends the wait at once.
nlohmann::json wait_for_scan(uint16_t port, int64_t source_id) {
    const std::string path = "/api/sources/" + std::to_string(source_id) + "/scan";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    nlohmann::json status;
    while (std::chrono::steady_clock::now() < deadline) {
        status = api_call(port, "GET", path).body;
        if (status["state"] != "scanning") return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reaching the deadline fails the test but still returns the last status, so the caller can
    // carry on and report more.
    ADD_FAILURE() << "scan did not end: " << status.dump();
    return status;
}

nlohmann::json scan_and_wait(uint16_t port, int64_t source_id) {
    // The wait happens even if the POST was not answered 200; that failure is recorded by this
    // EXPECT alone.
    EXPECT_EQ(api_call(port, "POST", "/api/sources/" + std::to_string(source_id) + "/scan").status, 200);
    return wait_for_scan(port, source_id);
}

catalogue::Session open_server_catalogue(const std::filesystem::path& data_dir) {
    // The server has prepared the file already: opening it again changes nothing.
    return catalogue::Catalogue::open(data_dir / "vidloom.db")->session();
}

// Reads the file directly instead of going through the API, so rows come back exactly as they are
// stored.
std::vector<nlohmann::json> catalogue_rows(const std::filesystem::path& data_dir, const std::string& sql) {
    auto connection = catalogue::Connection::open((data_dir / "vidloom.db").string(), false);
    auto statement = connection.prepare(sql);
    std::vector<nlohmann::json> rows;
    while (statement.step()) {
        nlohmann::json row = nlohmann::json::object();
        for (int i = 0; i < statement.columns(); ++i) {
            // The type is checked for each value rather than each column, because SQLite stores
            // the type with each value.
            const std::string name = sqlite3_column_name(statement.handle(), i);
            // NULL is checked first; every non-integer value (real, text, blob) is then read as
            // text.
            if (statement.is_null(i)) {
                row[name] = nullptr;
            } else if (sqlite3_column_type(statement.handle(), i) == SQLITE_INTEGER) {
                row[name] = statement.get_int(i);
            } else {
                row[name] = statement.get_text(i);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::map<std::string, int64_t> catalogue_item_ids(const std::filesystem::path& data_dir) {
    std::map<std::string, int64_t> ids;
    // The query must yield rel_path as text and id as an integer, or get<> throws; if a rel_path
    // repeats, the later row's id is kept.
    for (const auto& row : catalogue_rows(data_dir, "SELECT rel_path, id FROM media_items"))
        ids[row["rel_path"].get<std::string>()] = row["id"].get<int64_t>();
    return ids;
}

}  // namespace vidloom::testing
