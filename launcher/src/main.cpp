// obrel-launcher: keeps the media server running on a desktop (a window and a tray menu) or, with --headless
// or without a display, on a server, printing its status lines.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "headless_shell.h"
#include "launcher.h"
#include "settings.h"
#ifdef OBREL_WITH_GTK
#include "gtk_shell.h"
#endif

namespace {

constexpr const char* USAGE =
    "usage: obrel-launcher [--headless]\n"
    "Starts the VidLoom server as a child process, restarts it when it dies and shows its status.\n"
    "  --headless   no window or tray menu: status lines on standard output\n"
    "Environment: OBREL_MAC_PORT (port, default 8789), OBREL_SERVER_HOST (listening address, default 0.0.0.0),\n"
    "OBREL_CLOUD_BASE and OBREL_INVITE (passed to the server), XDG_DATA_HOME (where \"Obrel Server\" lives).\n";

[[maybe_unused]] bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else {
            std::cerr << "obrel-launcher: unknown option " << arg << "\n" << USAGE;
            return 2;
        }
    }

    // Termination signals are taken by one thread, which asks the UI thread to quit: the server is stopped
    // first, so it never keeps the port after the launcher has gone. Blocked before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    obrel::Settings settings;
    const obrel::EnvironmentMap env = obrel::process_environment();
    try {
        settings = obrel::load_settings(env, "/proc/self/exe");
    } catch (const std::exception& e) {
        std::cerr << "obrel-launcher: " << e.what() << std::endl;
        return 2;
    }

    std::unique_ptr<obrel::Shell> shell;
#ifdef OBREL_WITH_GTK
    if (!headless && has_display() && obrel::GtkShell::initialise(&argc, &argv)) {
        shell = std::make_unique<obrel::GtkShell>(settings.icon_dir);
    }
#endif
    if (!shell) {
        if (!headless) std::cerr << "obrel-launcher: no display, running headless" << std::endl;
        shell = std::make_unique<obrel::HeadlessShell>(std::cout);
    }

    obrel::Launcher launcher(settings, env, *shell);
    std::atomic<bool> done{false};
    std::thread signal_thread([&] {
        while (true) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) continue;
            if (done) return;
            if (sig == SIGUSR1) continue;
            shell->post([&launcher] { launcher.quit_app(); });
        }
    });
    const int status = launcher.run();
    done = true;
    pthread_kill(signal_thread.native_handle(), SIGUSR1);
    signal_thread.join();
    curl_global_cleanup();
    return status;
}
