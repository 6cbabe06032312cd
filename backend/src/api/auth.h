#pragma once
// /api/auth: the household's sign-in, held by the server. Clients read the identity (the session token
// included: whoever may use this server may act as its account) and sign the server in with an e-mailed code
// or out again.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "account/lan.h"
#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router auth_routes(Context& context);

// Longest address accepted: the catalogue's column width, beyond any real address.
inline constexpr size_t MAX_EMAIL_LENGTH = 320;
inline constexpr size_t MAX_CODE_LENGTH = 256;

// Parsing throws http::ValidationError (422) for a missing field, a wrong type, or an empty or overlong text.
struct StartIn {
    std::string email;
    static StartIn parse(const nlohmann::json& body);
};

struct VerifyIn {
    std::string email;
    std::string code;
    static VerifyIn parse(const nlohmann::json& body);
};

// Where a request reached this server, for the LAN address it announces.
account::RequestOrigin request_origin(const http::Request& request);

}  // namespace vidloom::api
