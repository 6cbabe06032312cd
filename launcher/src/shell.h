#pragma once
// What the launcher needs from a desktop (or from a terminal): an event loop on the UI thread, a menu, a
// title, a status window, and the desktop's means to notify, copy, open and reveal. The launcher's logic
// calls only this, so another platform's shell can be added beside the two here.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace obrel {

struct MenuEntry {
    enum class Kind { Status, Action, Separator };
    Kind kind = Kind::Action;
    std::string label;
    std::function<void()> action;  // Action entries only
};

struct WindowActions {
    std::function<void()> toggle;
    std::function<void()> open;
    std::function<void()> copy;
    std::function<void()> show_log;
};

// "obrel ●" while the server is on, "obrel ○" while it is off.
std::string title_text(bool on);

class Shell {
public:
    virtual ~Shell() = default;

    // Runs the event loop on the calling (UI) thread, calling on_tick every `tick`, until quit().
    virtual void run(std::chrono::milliseconds tick, std::function<void()> on_tick) = 0;
    // Ends run(); called on the UI thread.
    virtual void quit() = 0;
    // Runs `task` on the UI thread soon; callable from any thread.
    virtual void post(std::function<void()> task) = 0;

    virtual void build(std::vector<MenuEntry> menu, WindowActions window_actions) = 0;
    virtual void set_menu_label(size_t index, const std::string& label) = 0;
    virtual void set_title(bool on) = 0;
    // Makes the window an ordinary, visible application window (once, on the first tick).
    virtual void show_window() = 0;
    virtual void set_window(const WindowTexts& texts) = 0;

    virtual void notify(const std::string& title, const std::string& subtitle, const std::string& body) = 0;
    virtual void copy_to_clipboard(const std::string& text) = 0;
    virtual void open_url(const std::string& url) = 0;
    virtual void reveal_file(const std::filesystem::path& file) = 0;
    virtual void open_folder(const std::filesystem::path& folder) = 0;
    // The address at home; by default the default route's interface (see lan_address.h).
    virtual std::string lan_address();
};

}  // namespace obrel
