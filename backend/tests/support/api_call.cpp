#include "support/api_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vidloom::testing {

ApiAnswer api_call(uint16_t port, const std::string& method, const std::string& target,
                   const std::optional<nlohmann::json>& body, const std::vector<std::string>& headers) {
    std::vector<std::string> lines = headers;
    if (body) lines.push_back("Content-Type: application/json");
    auto raw =
        raw_exchange(port, make_request(method, target, lines, body ? body->dump() : std::string()), method == "HEAD");
    if (!raw) return {};
    ApiAnswer answer;
    answer.status = raw->status;
    answer.body = raw->body.empty() ? nlohmann::json() : nlohmann::json::parse(raw->body, nullptr, false);
    if (answer.body.is_discarded()) answer.body = nullptr;
    answer.raw = std::move(*raw);
    return answer;
}

nlohmann::json wait_for_scan(uint16_t port, int64_t source_id) {
    const std::string path = "/api/sources/" + std::to_string(source_id) + "/scan";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    nlohmann::json status;
    while (std::chrono::steady_clock::now() < deadline) {
        status = api_call(port, "GET", path).body;
        if (status["state"] != "scanning") return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "scan did not end: " << status.dump();
    return status;
}

nlohmann::json scan_and_wait(uint16_t port, int64_t source_id) {
    EXPECT_EQ(api_call(port, "POST", "/api/sources/" + std::to_string(source_id) + "/scan").status, 200);
    return wait_for_scan(port, source_id);
}

catalogue::Session open_server_catalogue(const std::filesystem::path& data_dir) {
    // The server has prepared the file already: opening it again changes nothing.
    return catalogue::Catalogue::open(data_dir / "vidloom.db")->session();
}

}  // namespace vidloom::testing
