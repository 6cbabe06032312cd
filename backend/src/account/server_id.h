#pragma once
// This installation's identity towards the relay: a stable id that lets the relay tell two servers of one
// account apart and replace a server's earlier announcement, and the names the server goes by.

#include <filesystem>
#include <string>

namespace vidloom::account {

// The machine's host name, and the same up to its first ".".
std::string host_name();
std::string short_host_name();

// The id kept in DATA_DIR/server-id:
// - the file's text, trimmed, when it holds one;
// - when it is missing or holds only white space, a new id (the first 16 hexadecimal digits of a random
//   version 4 UUID, lower case) is written there (no line end) and used;
// - when the file cannot be read or written, or holds something that is not a short run of visible ASCII,
//   the first 16 hexadecimal digits of the SHA-1 of host_name + ":" + data_dir; nothing is stored then.
std::string server_id(const std::filesystem::path& data_dir, const std::string& host_name);

// The id derived from the host name and the data directory, used when the file is unusable.
std::string fallback_server_id(const std::filesystem::path& data_dir, const std::string& host_name);

}  // namespace vidloom::account
