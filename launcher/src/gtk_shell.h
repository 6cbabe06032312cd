#pragma once
// The Linux desktop shell: a GTK 3 status window and a tray menu (an AppIndicator, shown by the desktop's
// status-notifier area), with GLib's means to open, reveal, copy and notify.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell.h"

typedef struct _AppIndicator AppIndicator;

namespace obrel {

class GtkShell : public Shell {
public:
    // False when there is no display to open (the launcher then runs headless).
    static bool initialise(int* argc, char*** argv);

    // `icon_dir`: a folder holding "obrel-launcher.svg" for the tray, or empty to use the installed icon theme.
    explicit GtkShell(std::filesystem::path icon_dir = {});
    ~GtkShell() override;

    void run(std::chrono::milliseconds tick, std::function<void()> on_tick) override;
    void quit() override;
    void post(std::function<void()> task) override;

    void build(std::vector<MenuEntry> menu, WindowActions window_actions) override;
    void set_menu_label(size_t index, const std::string& label) override;
    void set_title(bool on) override;
    void show_window() override;
    void set_window(const WindowTexts& texts) override;

    void notify(const std::string& title, const std::string& subtitle, const std::string& body) override;
    void copy_to_clipboard(const std::string& text) override;
    void open_url(const std::string& url) override;
    void reveal_file(const std::filesystem::path& file) override;
    void open_folder(const std::filesystem::path& folder) override;

    // What the widgets show now, read back from them.
    struct Snapshot {
        std::string title, subtitle, status, address, account;
        std::string toggle_button, open_button, copy_button, log_button;
        bool status_running_style = false;
        bool status_stopped_style = false;
        std::string tray_label;  // the indicator's, or the one it would show when there is no tray
        bool has_tray = false;
        std::vector<std::string> menu_labels;  // separators as ""
        bool window_visible = false;
        bool window_deletable = true;
        int width = 0, height = 0;
    };
    Snapshot snapshot() const;
    GtkWidget* window() const { return window_; }
    // Draws the window's content into a PNG file; false when it could not be written.
    bool save_screenshot(const std::filesystem::path& png) const;

private:
    struct Callback;

    std::filesystem::path icon_dir_;
    GtkWidget* window_ = nullptr;
    GtkWidget* title_ = nullptr;
    GtkWidget* subtitle_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* address_ = nullptr;
    GtkWidget* account_ = nullptr;
    GtkWidget* toggle_button_ = nullptr;
    GtkWidget* open_button_ = nullptr;
    GtkWidget* copy_button_ = nullptr;
    GtkWidget* log_button_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<GtkWidget*> menu_items_;
    AppIndicator* indicator_ = nullptr;
    std::string tray_label_;
    std::vector<std::unique_ptr<Callback>> callbacks_;  // the actions the widgets call, owned here
    WindowActions window_actions_;
    std::function<void()> on_tick_;
    guint tick_source_ = 0;
};

}  // namespace obrel
