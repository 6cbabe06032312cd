#pragma once
// The status tick's view of the server: three polls of its API and the texts they turn into.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace obrel {

enum class Health {
    Unreachable,  // refused, timed out or not JSON: the server is still starting
    NotOk,        // answered, but `ok` is not true
    Ok,
};

struct Polls {
    Health health = Health::Unreachable;
    std::string signed_in_name;    // empty when signed out or unknown
    std::optional<int64_t> items;  // the sum of the sources' item counts; nullopt when that poll failed
};

struct WindowTexts {
    std::string status;
    std::string address;
    std::string account;
    bool running = true;  // the status line's style and the window's toggle button
    bool operator==(const WindowTexts&) const = default;
};

struct StatusTexts {
    std::string menu_status;
    std::optional<bool> title_on;  // nullopt leaves the title as it is
    WindowTexts window;
    bool operator==(const StatusTexts&) const = default;
};

// "{n} items", "no media yet", or empty when the sources could not be read.
std::string items_text(std::optional<int64_t> items);

// What the menu, the title and the window show for a child that runs (or not) and answered `polls`.
StatusTexts status_texts(bool child_running, const Polls& polls, uint16_t port, const std::string& lan_url);

// Asks the server at `local_url` for its health, sign-in and sources, each with `timeout`. Stops after the
// health poll unless the server is healthy.
Polls poll_server(const std::string& local_url, std::chrono::milliseconds timeout);

}  // namespace obrel
