#pragma once
// /api/clouds: cloud drives added as library sources in one step. Adding a drive mounts it on the cloud bridge
// and creates the WebDAV source that reads the bridge's export of that mount, then scans it; removing a drive
// deletes the mount first and its sources second.

#include <nlohmann/json.hpp>

#include <string>

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

// The longest drive name accepted, in characters.
constexpr size_t MAX_DRIVE_NAME = 200;

// A drive to add. Parsing throws http::ValidationError (422): "provider" and "name" are required texts (the name
// not blank and at most MAX_DRIVE_NAME characters), "fields" an object whose values are texts, numbers, booleans or
// null (a driver form has nothing else), "subfolder" a text; unknown keys are ignored.
struct CloudCreate {
    std::string provider;
    std::string name;
    nlohmann::json fields = nlohmann::json::object();
    std::string subfolder;

    static CloudCreate parse(const nlohmann::json& body);
};

http::Router clouds_routes(Context& context);

}  // namespace vidloom::api
