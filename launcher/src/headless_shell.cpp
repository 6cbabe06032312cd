/*
 * Runs the UI thread's loop without a desktop. Tasks from post() run one at a time on the thread
 * inside run(), the tick callback fires once per tick, and quit() ends the loop only once the
 * queue is empty. The mutex and condition variable are shared with every posting thread. Tasks and
 * the tick run with the lock released, so they may themselves post or quit. Menu and title changes
 * are printed only when their text differs from the last line of that kind.
 */
#include "headless_shell.h"

#include <iostream>

namespace obrel {

HeadlessShell::HeadlessShell(std::ostream& out) : out_(out) {}

void HeadlessShell::run(std::chrono::milliseconds tick, std::function<void()> on_tick) {
    // The first tick comes one full tick after the call, not at once.
    auto next_tick = std::chrono::steady_clock::now() + tick;
    std::unique_lock lock(mutex_);
    while (true) {
        // Work posted before the quit still runs, so the last change (the stop's title) is printed.
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Unlocked while the task runs, so other threads can post meanwhile and the task can
            // call post() or quit() without deadlocking on mutex_.
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (quit_) break;
        if (std::chrono::steady_clock::now() >= next_tick) {
            lock.unlock();
            on_tick();
            lock.lock();
            // Advancing from the old deadline rather than from now keeps a fixed schedule; if
            // on_tick overran, missed ticks fire back to back until next_tick is ahead of the
            // clock.
            next_tick += tick;
            continue;
        }
        // Wakes at the next tick or on a notify from post() or quit(); the predicate also covers
        // spurious wakeups and a notify sent before the wait began.
        wake_.wait_until(lock, next_tick, [this] { return quit_ || !tasks_.empty(); });
    }
}

void HeadlessShell::quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
}

void HeadlessShell::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

// The window actions are dropped; menu_ is kept so set_menu_label can tell which entries are
// Status ones.
void HeadlessShell::build(std::vector<MenuEntry> menu, WindowActions) {
    menu_ = std::move(menu);
    for (const auto& entry : menu_) {
        if (entry.kind == MenuEntry::Kind::Status) print("status", entry.label, last_status_);
    }
}

void HeadlessShell::set_menu_label(size_t index, const std::string& label) {
    // Out-of-range indices are ignored, and relabelling a non-Status entry such as the toggle only
    // updates menu_, printing nothing.
    if (index >= menu_.size()) return;
    menu_[index].label = label;
    if (menu_[index].kind == MenuEntry::Kind::Status) print("status", label, last_status_);
}

void HeadlessShell::set_title(bool on) { print("title", title_text(on), last_title_); }

void HeadlessShell::print(const std::string& kind, const std::string& text, std::string& last) {
    // A repeated text prints nothing, so ticks that report an unchanged status add no lines.
    if (text == last) return;
    last = text;
    out_ << kind << ": " << text << std::endl;
}

void HeadlessShell::notify(const std::string& title, const std::string& subtitle, const std::string& body) {
    std::cerr << title << ": " << subtitle << ": " << body << std::endl;
}

void HeadlessShell::copy_to_clipboard(const std::string&) {
    std::cerr << "obrel-launcher: no clipboard without a desktop" << std::endl;
}

void HeadlessShell::open_url(const std::string& url) {
    std::cerr << "obrel-launcher: open " << url << " in a browser" << std::endl;
}

void HeadlessShell::reveal_file(const std::filesystem::path& file) {
    std::cerr << "obrel-launcher: the log is " << file << std::endl;
}

void HeadlessShell::open_folder(const std::filesystem::path& folder) {
    std::cerr << "obrel-launcher: the data folder is " << folder << std::endl;
}

}  // namespace obrel
