#pragma once
// The shell for a machine without a desktop: no window and no menu, only one line on standard output each
// time the menu's status text or the title changes ("status: …", "title: …").

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>

#include "shell.h"

namespace obrel {

class HeadlessShell : public Shell {
public:
    explicit HeadlessShell(std::ostream& out);

    void run(std::chrono::milliseconds tick, std::function<void()> on_tick) override;
    void quit() override;
    void post(std::function<void()> task) override;

    void build(std::vector<MenuEntry> menu, WindowActions window_actions) override;
    void set_menu_label(size_t index, const std::string& label) override;
    void set_title(bool on) override;
    void show_window() override {}
    void set_window(const WindowTexts&) override {}

    // Without a desktop these have nowhere to go; they say so on standard error.
    void notify(const std::string& title, const std::string& subtitle, const std::string& body) override;
    void copy_to_clipboard(const std::string& text) override;
    void open_url(const std::string& url) override;
    void reveal_file(const std::filesystem::path& file) override;
    void open_folder(const std::filesystem::path& folder) override;

private:
    void print(const std::string& kind, const std::string& text, std::string& last);

    std::ostream& out_;
    std::vector<MenuEntry> menu_;
    std::string last_status_;
    std::string last_title_;

    std::mutex mutex_;  // guards tasks_ and quit_
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
};

}  // namespace obrel
