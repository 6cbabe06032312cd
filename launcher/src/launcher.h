#pragma once
// The launcher: the supervisor, the status tick and the actions of the menu and the window, over one shell.

#include <chrono>
#include <string>

#include "settings.h"
#include "shell.h"
#include "supervisor.h"

namespace obrel {

inline constexpr std::chrono::seconds STATUS_TICK{3};
inline constexpr std::chrono::seconds POLL_TIMEOUT{3};

// Positions of the menu entries whose labels change.
inline constexpr size_t MENU_STATUS_ENTRY = 0;
inline constexpr size_t MENU_TOGGLE_ENTRY = 5;

class Launcher {
public:
    Launcher(Settings settings, EnvironmentMap launcher_env, Shell& shell);
    ~Launcher();

    // Creates the support directory, builds the menu and window, starts the server and the supervising
    // thread, and runs the shell's loop until quit.
    int run();

    // The pieces of run(), for callers that drive the UI thread themselves.
    void build();
    void refresh();  // the status tick

    void open_ui();
    void copy_addr();
    void show_log();
    void show_data();
    void quit_app();

    Supervisor& supervisor() { return supervisor_; }
    const Settings& settings() const { return settings_; }

private:
    void state_changed(bool on);

    const Settings settings_;
    Shell& shell_;
    Supervisor supervisor_;
    bool promoted_ = false;  // UI thread only
};

}  // namespace obrel
