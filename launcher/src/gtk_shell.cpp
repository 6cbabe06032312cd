/*
 * GTK 3 implementation of `Shell`: a tray menu shown through an AppIndicator, created only when a
 * session bus is reachable, and a fixed-size status window laid out in absolute positions.
 * `initialise` must succeed first, and `build` must run before `set_window`, `show_window`,
 * `snapshot` or `save_screenshot`, since those use the widgets it creates. `run` drives GLib's
 * main loop with a repeating tick until `quit`, and `post` queues work onto that loop. Widget and
 * menu actions reach user code through `Callback` objects kept in `callbacks_`, whose addresses
 * are handed to GTK signals. Opening, revealing and notifying go through GLib and the freedesktop
 * D-Bus services.
 */
#include "gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <iostream>
#include <memory>

namespace obrel {

namespace fs = std::filesystem;

namespace {

// The window's fixed size. `place` also uses the height to turn bottom-up coordinates into GTK's
// top-down ones.
constexpr int WINDOW_WIDTH = 460;
constexpr int WINDOW_HEIGHT = 300;

// The window's look: a dark background, the title word in amber, quieter lines in a muted grey.
constexpr const char* STYLE = R"css(
window.obrel { background-color: rgb(11, 13, 16); }
window.obrel label { color: rgb(232, 235, 239); }
window.obrel label#title { color: rgb(229, 160, 13); font-weight: bold; font-size: 24px; }
window.obrel label#subtitle, window.obrel label#address, window.obrel label#account {
    color: rgb(139, 149, 163); font-size: 13px;
}
window.obrel label#status { font-weight: bold; font-size: 16px; }
window.obrel label#status.running { color: rgb(229, 160, 13); }
window.obrel label#status.stopped { color: rgb(139, 149, 163); }
window.obrel button { border-radius: 6px; padding: 2px 6px; }
window.obrel button label { color: inherit; }
)css";

// Takes ownership of the error and frees it. A null error is ignored, so callers can pass whatever
// the failed call left.
void report(const char* what, GError* error) {
    if (error == nullptr) return;
    std::cerr << "obrel-launcher: " << what << ": " << error->message << std::endl;
    g_error_free(error);
}

// The GLib-allocated URI is freed by the unique_ptr. A path that cannot be converted yields an
// empty string.
std::string file_uri(const fs::path& path) {
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr), g_free);
    return uri ? std::string(uri.get()) : std::string();
}

// Opening failures go to stderr only; the caller is not told.
void launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) report("cannot open", error);
}

// A frame measured from the window's bottom-left corner, placed in GTK's top-left coordinates.
void place(GtkWidget* fixed, GtkWidget* child, int x, int y, int width, int height) {
    gtk_widget_set_size_request(child, width, height);
    // Flips the vertical origin: the title at y = 234 (H - 66) with height 34 lands at top = 300 -
    // 234 - 34 = 32.
    gtk_fixed_put(GTK_FIXED(fixed), child, x, WINDOW_HEIGHT - y - height);
}

// The name becomes the CSS id (`#title`, `#status`, …) that STYLE's selectors match. Text too long
// for its frame is cut with an ellipsis at the end.
GtkWidget* make_label(const char* name, const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_yalign(GTK_LABEL(label), 0.5F);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    return label;
}

}  // namespace

// An action a widget calls; the shell owns them so GTK's callbacks get a stable address.
struct GtkShell::Callback {
    std::function<void()> action;
    // Signal handler shared by menu items and buttons. `self` is the Callback registered with the
    // signal, and an empty action does nothing.
    static void invoke(GtkWidget*, gpointer self) {
        auto* callback = static_cast<Callback*>(self);
        if (callback->action) callback->action();
    }
};

// FALSE from gtk_init_check means no display could be opened.
bool GtkShell::initialise(int* argc, char*** argv) { return gtk_init_check(argc, argv) != FALSE; }

GtkShell::GtkShell(fs::path icon_dir) : icon_dir_(std::move(icon_dir)) {}

// `tick_source_` is non-zero only while `run` is inside gtk_main, so the source is removed at most
// once. The window and menu were ref-sunk in `build`, so this destroys widgets the shell owns.
GtkShell::~GtkShell() {
    if (tick_source_ != 0) g_source_remove(tick_source_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
}

// `on_tick_` is stored on the shell because the timer callback can only reach it through `this`.
void GtkShell::run(std::chrono::milliseconds tick, std::function<void()> on_tick) {
    on_tick_ = std::move(on_tick);
    // The interval is in milliseconds, and returning G_SOURCE_CONTINUE keeps the timer repeating
    // until it is removed.
    tick_source_ = g_timeout_add(
        static_cast<guint>(tick.count()),
        [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->on_tick_();
            return G_SOURCE_CONTINUE;
        },
        this);
    // Blocks until `quit` calls gtk_main_quit. Removing the source afterwards means no tick fires
    // after `run` returns.
    gtk_main();
    g_source_remove(tick_source_);
    tick_source_ = 0;
}

void GtkShell::quit() {
    // gtk_main_quit is only valid inside a running main loop, so a `quit` before or after `run`
    // does nothing.
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::post(std::function<void()> task) {
    // GLib carries only a pointer, so the task is moved to the heap. It runs once
    // (G_SOURCE_REMOVE), and the destroy notifier deletes it whether or not it ran.
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Builds the tray menu, attaches it to an indicator when a session bus is reachable, then builds
// the status window, which stays hidden until `show_window`.
void GtkShell::build(std::vector<MenuEntry> menu, WindowActions window_actions) {
    window_actions_ = std::move(window_actions);

    // The tray menu.
    menu_ = gtk_menu_new();
    // Sinks the floating reference so the shell owns the menu; the destructor's destroy balances
    // this.
    g_object_ref_sink(menu_);
    for (auto& entry : menu) {
        GtkWidget* item = nullptr;
        // Separators and status lines get no callback; status lines are shown greyed out. Every
        // other entry connects its action.
        if (entry.kind == MenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            if (entry.kind == MenuEntry::Kind::Status) {
                gtk_widget_set_sensitive(item, FALSE);
            } else {
                // The action moves into a heap Callback, so its address stays valid when
                // `callbacks_` grows.
                callbacks_.push_back(std::make_unique<Callback>(Callback{std::move(entry.action)}));
                g_signal_connect(item, "activate", G_CALLBACK(Callback::invoke), callbacks_.back().get());
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        // One widget per entry, separators and status lines included, so the indices of
        // `set_menu_label` match positions in `menu`.
        menu_items_.push_back(item);
    }
    gtk_widget_show_all(menu_);

    // The tray lives on the session bus. Without one there is no tray to show it in (and the indicator's
    // fallback has been seen to crash), so the window stands alone.
    GError* bus_error = nullptr;
    // The connection is only a probe for a session bus and is released at once.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
        g_object_unref(bus);
        // The bundled icon is used only if the SVG is actually in `icon_dir_`; otherwise the icon
        // is looked up by name in the installed theme.
        const bool own_icon = !icon_dir_.empty() && fs::exists(icon_dir_ / "obrel-launcher.svg");
        indicator_ = app_indicator_new("obrel-launcher", "obrel-launcher", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (own_icon) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_title(indicator_, "Obrel Server");
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    } else {
        report("no tray menu without a session bus", bus_error);
    }

    // The status window.
    GtkCssProvider* css = gtk_css_provider_new();
    // The provider applies screen-wide, but every selector in STYLE is scoped to `window.obrel`,
    // so it styles only this window.
    gtk_css_provider_load_from_data(css, STYLE, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "obrel");
    gtk_window_set_title(GTK_WINDOW(window_), "Obrel Server");
    gtk_window_set_icon_name(GTK_WINDOW(window_), "obrel-launcher");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // No close button: the window is the launcher's face and is only dismissed by quitting (it can be
    // minimised). A close asked for by the window manager anyway is refused.
    gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    // gtk_true returns TRUE from delete-event, which stops the default handler from destroying the
    // window.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, WINDOW_WIDTH, WINDOW_HEIGHT);
    gtk_container_add(GTK_CONTAINER(window_), fixed);
    constexpr int W = WINDOW_WIDTH;
    constexpr int H = WINDOW_HEIGHT;
    title_ = make_label("title", "obrel");
    subtitle_ = make_label("subtitle", "Your library server on this computer");
    status_ = make_label("status", "Starting…");
    address_ = make_label("address", "");
    account_ = make_label("account", "");
    // Labels are stacked downwards from the top edge. `place` measures y from the bottom, so H
    // minus an offset keeps them near the top.
    place(fixed, title_, 28, H - 66, W - 56, 34);
    place(fixed, subtitle_, 28, H - 90, W - 56, 20);
    place(fixed, status_, 28, H - 140, W - 56, 24);
    place(fixed, address_, 28, H - 166, W - 56, 20);
    place(fixed, account_, 28, H - 190, W - 56, 20);

    // The action is copied rather than moved, because `window_actions_` keeps `open` for the
    // Return-key handler below.
    auto button = [&](const char* label, const std::function<void()>& action) {
        GtkWidget* widget = gtk_button_new_with_label(label);
        callbacks_.push_back(std::make_unique<Callback>(Callback{action}));
        g_signal_connect(widget, "clicked", G_CALLBACK(Callback::invoke), callbacks_.back().get());
        return widget;
    };
    toggle_button_ = button("Stop server", window_actions_.toggle);
    open_button_ = button("Open in browser", window_actions_.open);
    copy_button_ = button("Copy address", window_actions_.copy);
    log_button_ = button("Show log", window_actions_.show_log);
    // The buttons sit at the bottom: y = 28 with height 32 puts the first row's top at 300 - 28 -
    // 32 = 240.
    place(fixed, toggle_button_, 28, 28, 120, 32);
    place(fixed, open_button_, 156, 28, 130, 32);
    place(fixed, copy_button_, 292, 28, 130, 32);
    place(fixed, log_button_, 28, 68, 120, 28);
    gtk_widget_set_can_default(open_button_, TRUE);
    gtk_window_set_default(GTK_WINDOW(window_), open_button_);

    // Return opens the browser wherever the focus is, as the default button promises.
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         const guint key = event->keyval;
                         if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_ISO_Enter) {
                             return FALSE;
                         }
                         auto* shell = static_cast<GtkShell*>(self);
                         if (shell->window_actions_.open) shell->window_actions_.open();
                         return TRUE;
                     }),
                     this);
    // Shows only the window's contents; the window itself appears on `show_window`.
    gtk_widget_show_all(fixed);
}

void GtkShell::set_menu_label(size_t index, const std::string& label) {
    // Out-of-range indices and widgets that are not menu items are ignored.
    if (index >= menu_items_.size() || !GTK_IS_MENU_ITEM(menu_items_[index])) return;
    // Separators count in the index but cannot take a label.
    if (GTK_IS_SEPARATOR_MENU_ITEM(menu_items_[index])) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(menu_items_[index]), label.c_str());
}

void GtkShell::set_title(bool on) {
    // Kept even without a tray, so `snapshot` can report what the tray would show.
    tray_label_ = title_text(on);
    // The second argument is AppIndicator's guide text for the label's width.
    if (indicator_ != nullptr) app_indicator_set_label(indicator_, tray_label_.c_str(), "obrel ●");
}

void GtkShell::show_window() {
    gtk_widget_show(window_);
    // `gtk_widget_show` maps the window; `gtk_window_present` also raises it and gives it focus if
    // it was already visible.
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::set_window(const WindowTexts& texts) {
    gtk_label_set_text(GTK_LABEL(status_), texts.status.c_str());
    GtkStyleContext* style = gtk_widget_get_style_context(status_);
    // Removing the opposite class before adding leaves exactly one of "running" and "stopped" on
    // the label for STYLE.
    gtk_style_context_remove_class(style, texts.running ? "stopped" : "running");
    gtk_style_context_add_class(style, texts.running ? "running" : "stopped");
    gtk_label_set_text(GTK_LABEL(address_), texts.address.c_str());
    gtk_label_set_text(GTK_LABEL(account_), texts.account.c_str());
    // The button follows the child's actual state; the menu's toggle entry follows the user's wish.
    gtk_button_set_label(GTK_BUTTON(toggle_button_), texts.running ? "Stop server" : "Start server");
}

// Uses the freedesktop Notify method: `title` fills the application-name slot, `subtitle` the
// summary, replaces-id 0 asks for a new notification, and -1 leaves expiry to the server.
void GtkShell::notify(const std::string& title, const std::string& subtitle, const std::string& body) {
    // The desktop's notification service, spoken to directly: no application registration needed.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Without a bus the notification is only reported to stderr.
    if (bus == nullptr) return report("no notification", error);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Asynchronous with no callback, so the reply and any error are dropped. The two builders are
    // consumed by g_variant_new.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", title.c_str(), 0U, "obrel-launcher", subtitle.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

void GtkShell::copy_to_clipboard(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Asks a clipboard manager to keep the text after the launcher exits.
    gtk_clipboard_store(clipboard);
}

void GtkShell::open_url(const std::string& url) { launch_uri(url); }

// Falls back to opening the parent folder both when there is no session bus and when ShowItems
// fails.
void GtkShell::reveal_file(const fs::path& file) {
    // The file manager selects the file in its folder when it offers ShowItems; otherwise the folder opens.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return open_folder(file.parent_path());
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(file).c_str());
    // The folder travels to the reply callback on the heap. The callback adopts it in a
    // unique_ptr, so it is freed on success and on failure.
    auto* folder = new std::string(file.parent_path().string());
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
            GError* call_error = nullptr;
            // A non-null reply means the file manager accepted the call; nothing more is done.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                return;
            }
            g_clear_error(&call_error);
            launch_uri(file_uri(*folder));
        },
        folder);
    g_object_unref(bus);
}

void GtkShell::open_folder(const fs::path& folder) { launch_uri(file_uri(folder)); }

// Reads every value back from the live widgets, so it needs `build` to have run.
GtkShell::Snapshot GtkShell::snapshot() const {
    Snapshot s;
    auto text = [](GtkWidget* label) { return std::string(gtk_label_get_text(GTK_LABEL(label))); };
    auto button = [](GtkWidget* b) { return std::string(gtk_button_get_label(GTK_BUTTON(b))); };
    s.title = text(title_);
    s.subtitle = text(subtitle_);
    s.status = text(status_);
    s.address = text(address_);
    s.account = text(account_);
    s.toggle_button = button(toggle_button_);
    s.open_button = button(open_button_);
    s.copy_button = button(copy_button_);
    s.log_button = button(log_button_);
    GtkStyleContext* style = gtk_widget_get_style_context(status_);
    s.status_running_style = gtk_style_context_has_class(style, "running");
    s.status_stopped_style = gtk_style_context_has_class(style, "stopped");
    // Prefers the label the indicator actually holds, and falls back to `tray_label_` when there
    // is no indicator or it has no label.
    s.tray_label = indicator_ != nullptr && app_indicator_get_label(indicator_) != nullptr
                       ? app_indicator_get_label(indicator_)
                       : tray_label_;
    s.has_tray = indicator_ != nullptr;
    for (GtkWidget* item : menu_items_) {
        const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        s.menu_labels.emplace_back(label != nullptr ? label : "");
    }
    s.window_visible = gtk_widget_get_visible(window_);
    s.window_deletable = gtk_window_get_deletable(GTK_WINDOW(window_));
    GtkAllocation allocation;
    // The size is the fixed container's allocation, which GTK sets only once the window has been
    // laid out.
    gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(window_)), &allocation);
    s.width = allocation.width;
    s.height = allocation.height;
    return s;
}

bool GtkShell::save_screenshot(const fs::path& png) const {
    const int width = gtk_widget_get_allocated_width(window_);
    const int height = gtk_widget_get_allocated_height(window_);
    // A width or height of 1 or less means the window has not been laid out yet, so there is
    // nothing to draw.
    if (width <= 1 || height <= 1) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window_, cr);
    cairo_destroy(cr);
    // The result is only whether cairo wrote the PNG. The surface is freed either way.
    const bool ok = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace obrel
