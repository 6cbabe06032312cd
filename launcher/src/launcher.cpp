/*
 * Ties the supervisor to one shell. The supervisor's state callback posts title and toggle-label
 * changes to the UI thread, build() hands the menu and window actions to the shell, and run()
 * starts the server and the supervising thread before entering the shell's loop, whose tick calls
 * refresh(). refresh() polls the server only while it runs and pushes the resulting texts into the
 * menu, title and window. settings_ is declared before supervisor_, which is constructed from it.
 */
#include "launcher.h"

#include <filesystem>

namespace obrel {

namespace fs = std::filesystem;

Launcher::Launcher(Settings settings, EnvironmentMap launcher_env, Shell& shell)
    : settings_(std::move(settings)),
      shell_(shell),
      supervisor_(settings_, std::move(launcher_env), [this](bool on) { state_changed(on); }) {}

// Ends the supervising thread before members go away, since its callback reaches into this
// launcher.
Launcher::~Launcher() { supervisor_.stop_supervising(); }

void Launcher::state_changed(bool on) {
    // Starts and stops happen on the UI thread or the supervising thread; the shell is changed on the UI thread.
    const bool wanted = supervisor_.wanted_running();
    // The task runs later inside the shell's loop; wanted true labels the toggle "Stop server",
    // false "Start server".
    shell_.post([shell = &shell_, on, wanted] {
        shell->set_title(on);
        shell->set_menu_label(MENU_TOGGLE_ENTRY, wanted ? "Stop server" : "Start server");
    });
}

void Launcher::build() {
    using Kind = MenuEntry::Kind;
    // Entry positions must match MENU_STATUS_ENTRY (0, the status line) and MENU_TOGGLE_ENTRY (5,
    // the toggle); inserting an entry above either shifts them.
    std::vector<MenuEntry> menu{
        {Kind::Status, "Starting…", {}},
        {Kind::Separator, "", {}},
        {Kind::Action, "Open Obrel", [this] { open_ui(); }},
        {Kind::Action, "Copy address", [this] { copy_addr(); }},
        {Kind::Separator, "", {}},
        {Kind::Action, "Stop server", [this] { supervisor_.toggle(); }},
        {Kind::Action, "Show log", [this] { show_log(); }},
        {Kind::Action, "Show data folder", [this] { show_data(); }},
        {Kind::Separator, "", {}},
        {Kind::Action, "Quit", [this] { quit_app(); }},
    };
    shell_.build(std::move(menu), {[this] { supervisor_.toggle(); }, [this] { open_ui(); }, [this] { copy_addr(); },
                                   [this] { show_log(); }});
    // The off title stands until the supervisor reports a state.
    shell_.set_title(false);
}

int Launcher::run() {
    std::error_code ec;
    fs::create_directories(settings_.support_dir, ec);
    build();
    supervisor_.start();
    supervisor_.start_supervising();
    shell_.run(STATUS_TICK, [this] { refresh(); });
    supervisor_.stop_supervising();
    return 0;
}

void Launcher::refresh() {
    // The window is shown on the first tick, from inside the loop, rather than during build.
    if (!promoted_) {
        shell_.show_window();
        promoted_ = true;
    }
    const bool running = supervisor_.running();
    // While the server is not running no request is made and default Polls stand in.
    const Polls polls = running ? poll_server(settings_.local_url(), POLL_TIMEOUT) : Polls{};
    const std::string lan_url =
        polls.health == Health::Ok ? "http://" + shell_.lan_address() + ":" + std::to_string(settings_.port) : "";
    const StatusTexts texts = status_texts(running, polls, settings_.port, lan_url);
    shell_.set_menu_label(MENU_STATUS_ENTRY, texts.menu_status);
    // With title_on unset the title keeps whatever state was last set.
    if (texts.title_on) shell_.set_title(*texts.title_on);
    shell_.set_window(texts.window);
}

void Launcher::open_ui() { shell_.open_url(settings_.local_url()); }

void Launcher::copy_addr() {
    const std::string address = "http://" + shell_.lan_address() + ":" + std::to_string(settings_.port);
    shell_.copy_to_clipboard(address);
    shell_.notify(APPLICATION_NAME, "Address copied", address);
}

void Launcher::show_log() { shell_.reveal_file(settings_.log_file); }

void Launcher::show_data() {
    std::error_code ec;
    // Created first so the folder exists to open even before the server has made it.
    fs::create_directories(settings_.data_dir, ec);
    shell_.open_folder(settings_.data_dir);
}

void Launcher::quit_app() {
    // The stop happens on the UI thread first; quit() then lets the loop drain queued tasks, such
    // as the title change the stop posts, before run() returns.
    supervisor_.stop();
    shell_.quit();
}

}  // namespace obrel
