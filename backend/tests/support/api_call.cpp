#include "support/api_call.h"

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

catalogue::Session open_server_catalogue(const std::filesystem::path& data_dir) {
    // The server has prepared the file already: opening it again changes nothing.
    return catalogue::Catalogue::open(data_dir / "vidloom.db")->session();
}

}  // namespace vidloom::testing
