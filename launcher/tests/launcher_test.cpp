// The launcher against the real server binary on a free loopback port, with a temporary support directory.
// Run as "launcher_tests serve …", this executable stands in for a server that may ignore SIGTERM.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "headless_shell.h"
#include "lan_address.h"
#include "launcher.h"
#include "server_process.h"
#include "settings.h"
#include "status.h"
#include "supervisor.h"
#ifdef OBREL_WITH_GTK
#include "gtk_shell.h"
#endif

namespace obrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Helpers

class TempDir {
public:
    // mkdtemp fills in the six X characters of the writable pattern buffer in place and creates
    // the directory, so each fixture gets a fresh, uniquely named folder.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "obrel-launcher-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Removes the whole tree. Errors go into `ec`, so a destructor never throws.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back. The
// port is only known to be free at the moment the socket closes.
uint16_t unused_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Checks `done` before the deadline, so a condition that already holds returns true even with a
// zero limit. Otherwise it checks again every 50 ms until the limit passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The same write callback as the launcher's: it appends each chunk to the std::string target and
// reports every byte as taken.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// A request to the server under test; the status and the parsed answer (null when not JSON).
std::pair<long, json> call(const std::string& method, const std::string& url, const std::string& body = "") {
    // CURLOPT_CUSTOMREQUEST replaces the verb, so "POST" with a body and "GET" without one both go
    // out as written. A failed transfer leaves status at 0, which the tests read as nothing
    // listening.
    CURL* h = curl_easy_init();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty proxy keeps an environment proxy away from loopback requests.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (!body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        // The JSON content type is sent only with a body. The header list is freed in every case
        // after the perform.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // Parsing without exceptions: a non-JSON answer comes back as a discarded value instead of
    // throwing inside the test.
    return {status, json::parse(answer, nullptr, false)};
}

// kill with signal 0 only checks that the pid exists. ESRCH means it is gone, while any other
// error, such as EPERM, counts as still there.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie waiting for a parent that is not us has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter is two characters after the last ')', which ends the command name; rfind
    // copes with a name that itself holds ')' or spaces. For example "42 (srv) Z 1 …" reads as
    // 'Z', a zombie.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Reads the NUL-separated environment the process was started with. Entries without '=' are
// skipped, and a later duplicate name overwrites an earlier one.
std::map<std::string, std::string> environment_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> out;
    std::string entry;
    while (std::getline(file, entry, '\0')) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

// Walks the numeric /proc entries and keeps those whose parent is `parent` and whose state is not
// 'Z'. A process that vanishes between listing and reading gives an empty line, which the npos
// check skips.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // The fields after the command name start with the state letter and then the parent pid.
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

// The launcher's environment in the tests: its own support directory, a free port, loopback only.
EnvironmentMap test_environment(const TempDir& dir, uint16_t port) {
    // Starts from the real environment so the tools found on PATH still work. The relay variables
    // are removed so the built-in defaults apply unless a test sets its own. The support directory
    // then becomes dir/share/Obrel Server.
    EnvironmentMap env = process_environment();
    env.erase("OBREL_CLOUD_BASE");
    env.erase("OBREL_INVITE");
    env["HOME"] = dir.path().string();
    env["XDG_DATA_HOME"] = (dir.path() / "share").string();
    env["OBREL_MAC_PORT"] = std::to_string(port);
    env["OBREL_SERVER_HOST"] = "127.0.0.1";
    return env;
}

// A shell that records what the launcher shows and runs posted work when the test pumps it.
class RecordingShell : public Shell {
public:
    // Does nothing, because each test thread plays the UI loop itself through pump() and
    // refresh().
    void run(std::chrono::milliseconds, std::function<void()>) override {}
    void quit() override { quit_called = true; }
    // Under the mutex, because the supervisor's listener posts from the thread that started or
    // stopped the child, including the Worker thread.
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Swaps the queue out under the lock and runs the tasks without it. A task that posts again
    // lands in the next pump and does not deadlock on the mutex.
    void pump() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }
    void build(std::vector<MenuEntry> entries, WindowActions) override { menu = std::move(entries); }
    // at() throws on an index outside the built menu, which turns a wrong index into a test
    // failure.
    void set_menu_label(size_t index, const std::string& label) override { menu.at(index).label = label; }
    void set_title(bool on) override { title = title_text(on); }
    void show_window() override { ++shown; }
    void set_window(const WindowTexts& texts) override { window = texts; }
    void notify(const std::string& t, const std::string& s, const std::string& b) override {
        notifications.push_back(t + "|" + s + "|" + b);
    }
    void copy_to_clipboard(const std::string& text) override { clipboard = text; }
    void open_url(const std::string& url) override { opened.push_back(url); }
    void reveal_file(const fs::path& file) override { opened.push_back("reveal " + file.string()); }
    void open_folder(const fs::path& folder) override { opened.push_back("folder " + folder.string()); }
    // A fixed address, so every expected address text in these tests is exact.
    std::string lan_address() override { return "192.0.2.7"; }

    std::vector<MenuEntry> menu;
    std::string title;
    WindowTexts window;
    int shown = 0;
    bool quit_called = false;
    std::vector<std::string> notifications;
    std::string clipboard;
    std::vector<std::string> opened;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// A launcher in this process over a RecordingShell; the test thread plays the UI thread.
class LauncherTest : public ::testing::Test {
protected:
    // Every test gets its own free port and, through the `dir` member, its own support directory.
    void SetUp() override {
        port = unused_loopback_port();
        env = test_environment(dir, port);
    }
    void TearDown() override {
        // quit_app ends the child before the members go. `launcher` is declared last, so it is
        // destroyed before `shell` and `dir`.
        if (launcher) launcher->quit_app();
    }
    Launcher& make_launcher(std::optional<fs::path> server_program = std::nullopt) {
        // The settings are read at call time, so a test can edit `env` after SetUp and before
        // making the launcher. The optional program replaces only the server executable.
        settings = load_settings(env, OBREL_LAUNCHER_EXECUTABLE);
        if (server_program) settings.server_program = *server_program;
        launcher = std::make_unique<Launcher>(settings, env, shell);
        launcher->build();
        return *launcher;
    }
    // Ticks (as the UI thread would) until the menu status is `expected`.
    bool tick_until(const std::string& expected, std::chrono::milliseconds limit = 30s) {
        // Each round first runs the posted listener updates, then a status refresh, the same order
        // a UI thread would use. It keeps going until the status entry reads `expected` or the
        // limit passes.
        return wait_until(
            [&] {
                shell.pump();
                launcher->refresh();
                return shell.menu.at(MENU_STATUS_ENTRY).label == expected;
            },
            limit);
    }
    // The serving status with an items text, for example "Serving on :8789 · no media yet".
    std::string serving_text(const std::string& items) const {
        return "Serving on :" + std::to_string(port) + " · " + items;
    }

    TempDir dir;
    uint16_t port = 0;
    EnvironmentMap env;
    Settings settings;
    RecordingShell shell;
    std::unique_ptr<Launcher> launcher;
};

// Read in binary mode, so the whole file comes back byte for byte.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---------------------------------------------------------------------------------------------------------
// Pure pieces

TEST(StatusTexts, FollowTheChildAndThePolls) {
    // The cases use aggregate initialisation in field order: menu_status, title_on, then the
    // window's status, address, account and running.
    const std::string lan = "http://192.0.2.7:8789";
    struct Case {
        const char* name;
        bool running;
        Polls polls;
        StatusTexts expected;
    };
    const Case cases[] = {
        {"stopped", false, {Health::Ok, "a@b.c", 4}, {"Stopped", false, {"Stopped", "", "", false}}},
        {"starting",
         true,
         {Health::Unreachable, "", std::nullopt},
         {"Starting…", std::nullopt, {"Starting…", "", "", true}}},
        {"not ok",
         true,
         {Health::NotOk, "", std::nullopt},
         {"Not responding", std::nullopt, {"Not responding", "", "", true}}},
        {"empty library",
         true,
         {Health::Ok, "", 0},
         {"Serving on :8789 · no media yet",
          true,
          {"● Serving on port 8789", lan + "   ·   no media yet", "Not signed in — open Obrel to sign in", true}}},
        {"items and a name",
         true,
         {Health::Ok, "ann@example.org", 12},
         {"Serving on :8789 · 12 items · ann@example.org",
          true,
          {"● Serving on port 8789", lan + "   ·   12 items", "Signed in as ann@example.org", true}}},
        {"sources unreadable",
         true,
         {Health::Ok, "", std::nullopt},
         {"Serving on :8789",
          true,
          {"● Serving on port 8789", lan + "   ·   ", "Not signed in — open Obrel to sign in", true}}},
    };
    // The "stopped" case has healthy polls, which shows that the child flag alone decides the
    // stopped texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusTexts got = status_texts(c.running, c.polls, 8789, lan);
        EXPECT_EQ(got.menu_status, c.expected.menu_status);
        EXPECT_EQ(got.title_on, c.expected.title_on);
        EXPECT_EQ(got.window.status, c.expected.window.status);
        EXPECT_EQ(got.window.address, c.expected.window.address);
        EXPECT_EQ(got.window.account, c.expected.window.account);
        EXPECT_EQ(got.window.running, c.expected.window.running);
    }
}

TEST(LanAddress, DefaultRouteInterfaceFromTheKernelTable) {
    // The header row matches the columns of the kernel's IPv4 route table. Each case then adds
    // rows below it, and the case names say which row should or should not count.
    const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string rows;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"one default route",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"lowest metric wins",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"a route that is down is no route", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
         std::nullopt},
        {"no default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"garbage", "not a table\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_route_interface(header + c.rows), c.expected);
    }

    const std::vector<InterfaceAddress> addresses{
        {"lo", "127.0.0.1", true}, {"docker0", "172.17.0.1", false}, {"eth0", "192.168.1.20", false}};
    EXPECT_EQ(choose_lan_address(std::string("eth0"), addresses), "192.168.1.20");
    EXPECT_EQ(choose_lan_address(std::nullopt, addresses), "172.17.0.1");
    EXPECT_EQ(choose_lan_address(std::string("wg0"), addresses), "172.17.0.1");
    EXPECT_EQ(choose_lan_address(std::string("lo"), {{"lo", "127.0.0.1", true}}), "127.0.0.1");
    EXPECT_EQ(choose_lan_address(std::nullopt, {}), "127.0.0.1");
    // This machine's own answer is an IPv4 address, whatever its network.
    EXPECT_TRUE(std::regex_match(lan_address(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

// With only HOME set, the defaults apply: port 8789, listening on all interfaces, support files
// under HOME/.local/share/Obrel Server, and development mode with the server from this build.
TEST(Settings, PortPlacesAndModes) {
    TempDir dir;
    EnvironmentMap env{{"HOME", dir.path().string()}};
    Settings s = load_settings(env, OBREL_LAUNCHER_EXECUTABLE);
    EXPECT_EQ(s.port, 8789);
    EXPECT_EQ(s.local_url(), "http://127.0.0.1:8789");
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.support_dir, dir.path() / ".local/share/Obrel Server");
    EXPECT_EQ(s.log_file, s.support_dir / "server.log");
    EXPECT_EQ(s.data_dir, s.support_dir / "data");
    EXPECT_EQ(s.mode, BuildMode::Development);
    EXPECT_EQ(fs::canonical(s.server_program), fs::canonical(OBREL_SERVER_EXECUTABLE));
    EXPECT_TRUE(fs::is_directory(s.backend_dir)) << s.backend_dir;
    EXPECT_EQ(s.dist_dir, s.backend_dir.parent_path() / "frontend" / "dist");
    EXPECT_EQ(s.server_command(),
              (std::vector<std::string>{s.server_program.string(), "serve", "--host", "0.0.0.0", "--port", "8789"}));

    env["XDG_DATA_HOME"] = (dir.path() / "xdg").string();
    // The surrounding spaces are accepted, so " 9123 " becomes port 9123. An absolute
    // XDG_DATA_HOME moves the support folder.
    env["OBREL_MAC_PORT"] = " 9123 ";
    s = load_settings(env, OBREL_LAUNCHER_EXECUTABLE);
    EXPECT_EQ(s.port, 9123);
    EXPECT_EQ(s.support_dir, dir.path() / "xdg/Obrel Server");
    // A relative XDG_DATA_HOME is ignored and the HOME default comes back.
    env["XDG_DATA_HOME"] = "relative/ignored";
    EXPECT_EQ(load_settings(env, OBREL_LAUNCHER_EXECUTABLE).support_dir, dir.path() / ".local/share/Obrel Server");

    // Each of these must throw: an empty value, 0, a value above 65535, trailing letters and a
    // negative number.
    for (const char* bad : {"", "0", "70000", "80a", "-1"}) {
        SCOPED_TRACE(bad);
        env["OBREL_MAC_PORT"] = bad;
        EXPECT_THROW(load_settings(env, OBREL_LAUNCHER_EXECUTABLE), std::runtime_error);
    }
    env.erase("OBREL_MAC_PORT");

    // An installed bundle: prefix/bin/obrel-launcher beside prefix/Resources.
    const fs::path prefix = dir.path() / "bundle";
    // The layout that makes load_settings choose packaged mode: the launcher in bin with a
    // Resources folder beside it.
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "Resources/backend");
    fs::create_directories(prefix / "Resources/bin");
    // A real copy of the launcher, so the executable path given to load_settings points inside the
    // bundle.
    fs::copy_file(OBREL_LAUNCHER_EXECUTABLE, prefix / "bin/obrel-launcher");
    s = load_settings(env, prefix / "bin/obrel-launcher");
    EXPECT_EQ(s.mode, BuildMode::Packaged);
    EXPECT_EQ(s.backend_dir, prefix / "Resources/backend");
    EXPECT_EQ(s.dist_dir, prefix / "Resources/dist");
    EXPECT_EQ(s.server_program, prefix / "Resources/bin/vidloom");
    EXPECT_FALSE(s.ffmpeg_bin);  // the system's ffmpeg, unless the bundle carries its own
    std::map<std::string, std::string> child;
    // Keyed by name, while each value keeps the whole "NAME=value" entry.
    for (const auto& entry : server_environment(s, env)) child[entry.substr(0, entry.find('='))] = entry;
    EXPECT_EQ(child.count("FFMPEG_BIN"), 0U);
    EXPECT_EQ(child["VIDLOOM_BACKEND_DIR"], "VIDLOOM_BACKEND_DIR=" + (prefix / "Resources/backend").string());
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        // Only once the tools exist and are executable does the bundle's ffmpeg and ffprobe get
        // picked up and passed on as FFMPEG_BIN.
        std::ofstream(prefix / "Resources/bin" / tool) << "#!/bin/sh\n";
        fs::permissions(prefix / "Resources/bin" / tool, fs::perms::owner_all);
    }
    s = load_settings(env, prefix / "bin/obrel-launcher");
    EXPECT_EQ(s.ffmpeg_bin, prefix / "Resources/bin/ffmpeg");
    EXPECT_EQ(s.ffprobe_bin, prefix / "Resources/bin/ffprobe");
    const auto with_tools = server_environment(s, env);
    EXPECT_NE(
        std::find(with_tools.begin(), with_tools.end(), "FFMPEG_BIN=" + (prefix / "Resources/bin/ffmpeg").string()),
        with_tools.end());

    const std::string banner = banner_line(s, std::chrono::system_clock::now());
    // The banner uses the port and a local time stamp, and says "bundled" for a packaged launcher.
    EXPECT_TRUE(std::regex_match(
        banner,
        std::regex("\n=== Obrel Server on :8789 at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(bundled\\) ===\n")))
        << banner;
}

TEST(Settings, RelaySettingsPassThroughOrDefault) {
    TempDir dir;
    struct Case {
        const char* name;
        EnvironmentMap launcher_env;
        std::optional<std::string> cloud_base, invite;
    };
    // An empty value set in the launcher's environment passes through as empty rather than falling
    // back to the default. In the built-in case an empty default cloud base means the child gets
    // no OBREL_CLOUD_BASE at all.
    const Case cases[] = {
        {"launcher sets both",
         {{"OBREL_CLOUD_BASE", "https://relay.example.test/"}, {"OBREL_INVITE", "MyOwnInvite"}},
         "https://relay.example.test/",
         "MyOwnInvite"},
        {"launcher sets them empty", {{"OBREL_CLOUD_BASE", ""}, {"OBREL_INVITE", ""}}, "", ""},
        {"built-in defaults",
         {},
         default_cloud_base().empty() ? std::nullopt : std::optional(default_cloud_base()),
         default_invite()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentMap env = c.launcher_env;
        env["HOME"] = dir.path().string();
        env["PATH"] = "/usr/bin:/bin";
        const Settings s = load_settings(env, OBREL_LAUNCHER_EXECUTABLE);
        std::map<std::string, std::string> child;
        for (const auto& entry : server_environment(s, env)) {
            // Splits at the first '=', so a value that itself holds '=' stays whole.
            child[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
        EXPECT_EQ(child.count("OBREL_CLOUD_BASE") ? std::optional(child["OBREL_CLOUD_BASE"]) : std::nullopt,
                  c.cloud_base);
        EXPECT_EQ(child.count("OBREL_INVITE") ? std::optional(child["OBREL_INVITE"]) : std::nullopt, c.invite);
        EXPECT_EQ(child["PATH"], "/usr/bin:/bin");
        EXPECT_EQ(child["VIDLOOM_DATA_DIR"], s.data_dir.string());
        EXPECT_EQ(child["OBREL_DIST_DIR"], s.dist_dir.string());
    }
    // The built-in invite is 24 characters of letters, digits, '_' and '-'.
    EXPECT_TRUE(std::regex_match(default_invite(), std::regex("[A-Za-z0-9_-]{24}")));
}

// ---------------------------------------------------------------------------------------------------------
// The supervisor and the status tick against the real server

TEST_F(LauncherTest, ServesCountsItemsAndHandsTheServerItsEnvironment) {
    // A relay base of the launcher's own, which the child must receive unchanged.
    env["OBREL_CLOUD_BASE"] = "http://127.0.0.1:9/relay";
    Launcher& l = make_launcher();
    EXPECT_EQ(shell.title, "obrel ○");
    // Before any start, the launcher shows the off title and "Starting…".
    EXPECT_EQ(shell.menu.at(MENU_STATUS_ENTRY).label, "Starting…");
    l.supervisor().start();
    // Runs the update the listener posted on start, which sets the title and the toggle label.
    shell.pump();
    EXPECT_EQ(shell.title, "obrel ●");
    EXPECT_EQ(shell.menu.at(MENU_TOGGLE_ENTRY).label, "Stop server");
    ASSERT_TRUE(tick_until(serving_text("no media yet"))) << shell.menu.at(MENU_STATUS_ENTRY).label;
    // The window is shown once, on the first tick, however many ticks follow.
    EXPECT_EQ(shell.shown, 1);  // promoted on the first tick only
    EXPECT_EQ(shell.window, (WindowTexts{"● Serving on port " + std::to_string(port),
                                         "http://192.0.2.7:" + std::to_string(port) + "   ·   no media yet",
                                         "Not signed in — open Obrel to sign in", true}));

    // The child: its environment, its working directory, its data in the support directory, its log.
    const pid_t pid = *l.supervisor().child_pid();
    auto child_env = environment_of(pid);
    EXPECT_EQ(child_env["VIDLOOM_DATA_DIR"], settings.data_dir.string());
    EXPECT_EQ(child_env["OBREL_DIST_DIR"], settings.dist_dir.string());
    EXPECT_EQ(child_env["OBREL_CLOUD_BASE"], "http://127.0.0.1:9/relay");
    EXPECT_EQ(child_env["OBREL_INVITE"], default_invite());
    // The child's working directory is the backend directory, compared after resolving symlinks.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(settings.backend_dir));
    EXPECT_TRUE(fs::exists(dir.path() / "share/Obrel Server/data/vidloom.db"));
    const std::string log = read_file(dir.path() / "share/Obrel Server/server.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\n=== Obrel Server on :" + std::to_string(port) + " at [0-9: -]{19} \\(dev\\) ===\n")));
    // More than the banner alone, so the server's output reaches the same log file.
    EXPECT_GT(log.size(), 80U) << "the server's own output is appended after the banner";

    // A source with one film, scanned: the count follows.
    const fs::path films = dir.path() / "films";
    fs::create_directories(films);
    std::ofstream(films / "Big Buck Bunny (2008).mkv") << "not really a film";
    // Creates a local source over the API and scans it. The next polls then count its single file,
    // which the status shows as "1 items".
    auto [created, source] = call("POST", settings.local_url() + "/api/sources",
                                  json{{"name", "Films"}, {"kind", "local"}, {"path", films.string()}}.dump());
    ASSERT_EQ(created, 200) << source;
    const std::string scan_url =
        settings.local_url() + "/api/sources/" + std::to_string(source["id"].get<int>()) + "/scan";
    ASSERT_EQ(call("POST", scan_url, "{}").first, 200);
    ASSERT_TRUE(tick_until(serving_text("1 items"))) << shell.menu.at(MENU_STATUS_ENTRY).label;
    EXPECT_EQ(shell.window.address, "http://192.0.2.7:" + std::to_string(port) + "   ·   1 items");

    // The actions of the menu and the window.
    l.open_ui();
    l.copy_addr();
    l.show_log();
    l.show_data();
    EXPECT_EQ(shell.opened, (std::vector<std::string>{settings.local_url(), "reveal " + settings.log_file.string(),
                                                      "folder " + settings.data_dir.string()}));
    EXPECT_EQ(shell.clipboard, "http://192.0.2.7:" + std::to_string(port));
    EXPECT_EQ(shell.notifications,
              (std::vector<std::string>{"Obrel Server|Address copied|http://192.0.2.7:" + std::to_string(port)}));

    // quit_app stops the child before quitting the loop, so nothing answers on the port afterwards
    // and call() reports status 0.
    l.quit_app();
    EXPECT_TRUE(shell.quit_called);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(call("GET", settings.local_url() + "/api/health").first, 0) << "nothing listens after quit";
}

TEST_F(LauncherTest, RestartsAChildKilledFromOutside) {
    Launcher& l = make_launcher();
    l.supervisor().start();
    ASSERT_TRUE(tick_until(serving_text("no media yet")));
    const pid_t first = *l.supervisor().child_pid();
    // SIGKILL, so the child cannot exit cleanly and the supervisor sees an unwanted death.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    // The supervisor's check comes a full interval after the death here, as it may in the worst case.
    l.supervisor().start_supervising();
    // The next tick (at most 3 s later) shows it.
    ASSERT_TRUE(tick_until("Stopped", 3s));
    EXPECT_EQ(shell.title, "obrel ○");
    EXPECT_EQ(shell.window, (WindowTexts{"Stopped", "", "", false}));
    std::optional<pid_t> second;
    // A new pid must appear within 7 s, and no later than 6 s after the kill: one 5 s supervising
    // interval plus a margin.
    ASSERT_TRUE(wait_until(
        [&] {
            second = l.supervisor().child_pid();
            return second && *second != first;
        },
        7s));
    const auto restarted_after = std::chrono::steady_clock::now() - killed;
    EXPECT_LE(restarted_after, 6s);
    ASSERT_TRUE(tick_until(serving_text("no media yet")));
    // Runs the update the Worker's restart posted, so the title and toggle label come back on.
    shell.pump();
    EXPECT_EQ(shell.title, "obrel ●");
    EXPECT_EQ(shell.menu.at(MENU_TOGGLE_ENTRY).label, "Stop server");
}

TEST_F(LauncherTest, AUserStopIsNeverUndone) {
    Launcher& l = make_launcher();
    l.supervisor().start();
    // At 500 ms a round, the 2 s wait below covers about four supervising rounds, each of which
    // must leave the stopped child alone.
    l.supervisor().start_supervising(500ms);  // a quicker supervisor, so waiting proves more
    ASSERT_TRUE(tick_until(serving_text("no media yet")));
    const pid_t pid = *l.supervisor().child_pid();
    // stop() waits for the child to end, so the process is gone as soon as toggle returns.
    l.supervisor().toggle();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(l.supervisor().wanted_running());
    shell.pump();
    EXPECT_EQ(shell.menu.at(MENU_TOGGLE_ENTRY).label, "Start server");
    EXPECT_EQ(shell.title, "obrel ○");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(l.supervisor().running());
    // No live child of this test process is left; a zombie would not be counted.
    EXPECT_TRUE(children_of(getpid()).empty());
    l.refresh();
    EXPECT_EQ(shell.menu.at(MENU_STATUS_ENTRY).label, "Stopped");
    EXPECT_EQ(shell.window, (WindowTexts{"Stopped", "", "", false}));

    // And the toggle brings it back.
    l.supervisor().toggle();
    shell.pump();
    EXPECT_EQ(shell.menu.at(MENU_TOGGLE_ENTRY).label, "Stop server");
    ASSERT_TRUE(tick_until(serving_text("no media yet")));
}

TEST_F(LauncherTest, AChildThatIgnoresTerminationIsKilledAfterTheGrace) {
    // With the server program replaced by this test executable, main sees "serve" as the first
    // argument and, with this variable set to "1", ignores SIGTERM.
    env["OBREL_TEST_IGNORE_TERM"] = "1";
    env["OBREL_CLOUD_BASE"] = "https://relay.example.test";
    env["OBREL_INVITE"] = "Zz9_ownInviteForTheTests";
    Launcher& l = make_launcher(fs::canonical("/proc/self/exe"));
    l.supervisor().start();
    std::optional<pid_t> pid;
    // Waits for a pid whose environment holds the flag. A child seen between fork and exec still
    // has this process's own environment, which does not.
    ASSERT_TRUE(wait_until(
        [&] {
            pid = l.supervisor().child_pid();
            return pid && environment_of(*pid).count("OBREL_TEST_IGNORE_TERM") == 1;
        },
        5s));
    // The launcher's own relay settings reach the child unchanged.
    auto child_env = environment_of(*pid);
    EXPECT_EQ(child_env["OBREL_CLOUD_BASE"], "https://relay.example.test");
    EXPECT_EQ(child_env["OBREL_INVITE"], "Zz9_ownInviteForTheTests");
    // Give the stand-in a moment to set its disposition before it is asked to stop.
    ASSERT_TRUE(
        wait_until([&] { return read_file(settings.log_file).find("ignoring SIGTERM") != std::string::npos; }, 5s));
    const auto before = std::chrono::steady_clock::now();
    l.supervisor().stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // At least the 8 s grace before SIGKILL, and well under 10 s.
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_FALSE(l.supervisor().running());
}

// ---------------------------------------------------------------------------------------------------------
// The executable, headless

class LauncherProcess {
public:
    enum class Face { Headless, Desktop };
    // Runs the launcher executable with exactly `env`, its standard output into a pipe. Desktop
    // passes no flag, and the null entry then ends argv.
    explicit LauncherProcess(const EnvironmentMap& env, Face face = Face::Headless) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env_texts;
        // Everything is built before fork, so the child only calls dup2, execve and _exit.
        for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_texts) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = OBREL_LAUNCHER_EXECUTABLE;
        std::string flag = "--headless";
        char* argv[] = {program.data(), face == Face::Headless ? flag.data() : nullptr, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears close-on-exec on the new descriptor, so only standard output survives
            // execve among the pipe's ends.
            dup2(out[1], STDOUT_FILENO);
            execve(argv[0], argv, envp.data());
            // Exit status 127 marks a failed exec.
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    // A process not yet reaped by wait_exit is killed and waited for, so no test leaves a launcher
    // behind.
    ~LauncherProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    pid_t pid() const { return pid_; }
    // Reads lines until one equals `wanted`, the output ends or `limit` passes; every line read is kept.
    bool read_until(const std::string& wanted, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                lines.push_back(pending_.substr(0, newline));
                pending_.erase(0, newline + 1);
                if (lines.back() == wanted) return true;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{out_, POLLIN, 0};
            // A poll that timed out or was interrupted goes back to the deadline check.
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            // A read of zero means every writer closed the pipe: end of output.
            if (got <= 0) return false;
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }
    // The exit code for a normal exit, or the negated signal number, for example -9 after SIGKILL.
    // nullopt means the process did not end within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

class HeadlessLauncher : public ::testing::Test {
protected:
    // The child launchers inherit no display variable, only their own support directory and port.
    void SetUp() override {
        port = unused_loopback_port();
        env = test_environment(dir, port);
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
    }
    // The headless launcher prints its menu status with a "status: " prefix.
    std::string serving() const { return "status: Serving on :" + std::to_string(port) + " · no media yet"; }
    TempDir dir;
    uint16_t port = 0;
    EnvironmentMap env;
};

TEST_F(HeadlessLauncher, PrintsOneLinePerChangeAndStopsTheServerOnSigterm) {
    LauncherProcess launcher(env);
    ASSERT_TRUE(launcher.read_until(serving())) << ::testing::PrintToString(launcher.lines);
    // Exactly one child of the launcher, the server.
    const std::vector<pid_t> servers = children_of(launcher.pid());
    ASSERT_EQ(servers.size(), 1U);
    const json health = call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/health").second;
    EXPECT_EQ(health["ok"], true) << health.dump();
    EXPECT_TRUE(health["version"].is_string()) << health.dump();

    ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
    // Within 12 s: the 8 s stop grace plus a margin.
    EXPECT_EQ(launcher.wait_exit(12s), 0);
    EXPECT_TRUE(process_gone(servers[0]));
    EXPECT_EQ(call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/health").first, 0);
    // No line is "\x01", so this drains all remaining output until the pipe closes.
    launcher.read_until("\x01", 5s);  // the rest, up to the end of the output
    // Every line is "status: …" or "title: …", and each one says something new.
    const std::regex line_format("(status|title): .+");
    std::string last_status, last_title;
    for (const auto& line : launcher.lines) {
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, line_format)) << line;
        // Lines starting with "status: " are compared with the previous status line; the others
        // with the previous title line.
        std::string& last = line.rfind("status: ", 0) == 0 ? last_status : last_title;
        EXPECT_NE(line, last) << "repeated";
        last = line;
    }
    const auto has = [&](const std::string& line) {
        return std::find(launcher.lines.begin(), launcher.lines.end(), line) != launcher.lines.end();
    };
    EXPECT_TRUE(has("title: obrel ●"));
    // The first line printed is the starting status from the menu build.
    EXPECT_EQ(launcher.lines.front(), "status: Starting…");
    EXPECT_EQ(last_title, "title: obrel ○") << "the stop on SIGTERM shows the off title";
}

TEST_F(HeadlessLauncher, KilledOutrightItLeavesNoServerBehind) {
    LauncherProcess launcher(env);
    ASSERT_TRUE(launcher.read_until(serving())) << ::testing::PrintToString(launcher.lines);
    const std::vector<pid_t> servers = children_of(launcher.pid());
    ASSERT_EQ(servers.size(), 1U);
    // SIGKILL gives the launcher no chance to stop the server itself. The test still expects the
    // server to end and the port to close.
    ASSERT_EQ(kill(launcher.pid(), SIGKILL), 0);
    // The result is not checked; the call reaps the killed launcher.
    launcher.wait_exit(5s);
    EXPECT_TRUE(wait_until([&] { return process_gone(servers[0]); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] { return call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/health").first == 0; }, 5s));

    // The next launch gets the port.
    LauncherProcess next(env);
    // A second launcher with the same environment gets the same port once the first server is
    // gone.
    EXPECT_TRUE(next.read_until(serving())) << ::testing::PrintToString(next.lines);
    kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait_exit(12s), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Packaging

// Runs a program (no shell) and returns its exit status and everything it wrote on either stream.
std::pair<int, std::string> run_program(std::vector<std::string> argv) {
    // Both standard output and standard error go into one pipe. Reading stops at end of file, when
    // the child has exited and the parent's write end is closed.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // execvp searches PATH; a failed exec shows as exit status 127.
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child ended by a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Empty PATH segments are skipped, and an unset PATH falls back to "/usr/bin:/bin".
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

TEST(Packaging, SystemdUnitPassesVerification) {
    if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    const std::string unit = read_file(fs::path(OBREL_PACKAGING_DIR) / "vidloom.service");
    for (const char* line : {"Restart=on-failure", "User=vidloom", "StateDirectory=vidloom", "NoNewPrivileges=yes",
                             "ProtectSystem=strict", "Environment=VIDLOOM_DATA_DIR=%S/vidloom"}) {
        // Each setting must stand on a line of its own, with a newline before and after.
        EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // Verified as installed, with the server this build made standing in for /usr/local/bin/vidloom.
    TempDir dir;
    std::string installed = unit;
    const std::string exec = "ExecStart=/usr/local/bin/vidloom ";
    ASSERT_NE(installed.find(exec), std::string::npos);
    // Only the first ExecStart occurrence is rewritten, keeping its arguments, so verify checks an
    // executable that exists.
    installed.replace(installed.find(exec), exec.size(), "ExecStart=" + std::string(OBREL_SERVER_EXECUTABLE) + " ");
    std::ofstream(dir.path() / "vidloom.service") << installed;
    const auto [status, output] =
        run_program({"systemd-analyze", "verify", "--man=no", (dir.path() / "vidloom.service").string()});
    EXPECT_EQ(status, 0) << output;
    // Verification must print nothing at all; any warning fails the test.
    EXPECT_EQ(output, "") << "every warning is a fault in the unit";
}

TEST(Packaging, DesktopEntryStartsTheLauncherWithItsIcon) {
    const fs::path entry = fs::path(OBREL_PACKAGING_DIR) / "obrel-launcher.desktop";
    const std::string text = read_file(entry);
    for (const char* line : {"[Desktop Entry]", "Type=Application", "Name=Obrel Server", "Exec=obrel-launcher",
                             "Icon=obrel-launcher", "Terminal=false"}) {
        // Each line is checked only for a newline after it.
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::path(OBREL_PACKAGING_DIR) / "obrel-launcher.svg"));
    if (on_path("desktop-file-validate")) {
        const auto [status, output] = run_program({"desktop-file-validate", entry.string()});
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The GTK window and tray menu, on a virtual X display

#ifdef OBREL_WITH_GTK

constexpr const char* GTK_LEAK_SUPPRESSIONS = "leak:libfontconfig.so\n";

// Xvfb on a display number it picks itself; loopback sockets only (no TCP).
class VirtualDisplay {
public:
    // Runs Xvfb with -displayfd, so Xvfb chooses a free display number and writes it on the pipe.
    VirtualDisplay() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The pipe was made close-on-exec, so the write end must be made inheritable again for
            // Xvfb.
            fcntl(fds[1], F_SETFD, 0);         // Xvfb's own end, kept across exec
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the tests, even when they crash
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                   "1024x768x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The number comes as a line, possibly in pieces; the pipe stays open until the whole line is in,
        // or Xvfb fails on writing the rest.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    // Ends and reaps Xvfb when the test is done.
    ~VirtualDisplay() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& name() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The real GTK shell, with the desktop's hand-offs (browser, clipboard, notifications) recorded instead.
class ObservedGtkShell : public GtkShell {
public:
    using GtkShell::GtkShell;
    // Only these hand-offs are replaced; the window, tray and clipboard are the real GTK shell's.
    void open_url(const std::string& url) override { opened.push_back(url); }
    void notify(const std::string&, const std::string& subtitle, const std::string&) override {
        notified.push_back(subtitle);
    }
    std::vector<std::string> opened;
    std::vector<std::string> notified;
};

// Runs only the events already waiting, without blocking.
void run_pending_gtk_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Lets GTK lay out and draw what changed (its frame clock runs on its own timer).
void settle_gtk(std::chrono::milliseconds span = 300ms) {
    // Keeps running events every 10 ms for `span`, because some drawing comes from GTK's own
    // timers.
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        run_pending_gtk_events();
        std::this_thread::sleep_for(10ms);
    }
}

TEST(GtkWindow, ShowsTheLiveStatusAndFollowsAStop) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start (scripts/bootstrap installs xvfb)";
    // Set before GTK starts, so it opens the virtual display over X11 and finds no session bus or
    // accessibility bridge.
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // No session bus here: the tray and notifications must cope without one (and not start one).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // argc and argv are passed by address because GTK's initialisation may remove the arguments it
    // handles.
    int argc = 1;
    char name[] = "launcher_tests";
    char* args[] = {name, nullptr};
    char** argv = args;
    ASSERT_TRUE(GtkShell::initialise(&argc, &argv));

    TempDir dir;
    const uint16_t port = unused_loopback_port();
    const EnvironmentMap env = test_environment(dir, port);
    const Settings settings = load_settings(env, OBREL_LAUNCHER_EXECUTABLE);
    ObservedGtkShell shell(settings.icon_dir);
    Launcher launcher(settings, env, shell);
    launcher.build();
    EXPECT_FALSE(shell.snapshot().window_visible) << "shown on the first tick";
    launcher.supervisor().start();
    const std::string serving = "Serving on :" + std::to_string(port) + " · no media yet";
    // Runs the GTK events before and after each refresh, so posted updates and redraws land before
    // the snapshot is read.
    auto tick_until = [&](const std::string& expected) {
        return wait_until(
            [&] {
                run_pending_gtk_events();
                launcher.refresh();
                run_pending_gtk_events();
                return shell.snapshot().menu_labels.at(MENU_STATUS_ENTRY) == expected;
            },
            30s);
    };
    ASSERT_TRUE(tick_until(serving)) << shell.snapshot().menu_labels.at(MENU_STATUS_ENTRY);
    // Let the window map and draw before it is read and photographed.
    wait_until(
        [&] {
            run_pending_gtk_events();
            return gtk_widget_get_mapped(shell.window()) != FALSE;
        },
        5s);

    GtkShell::Snapshot s = shell.snapshot();
    EXPECT_TRUE(s.window_visible);
    EXPECT_FALSE(s.window_deletable);
    EXPECT_EQ(s.width, 460);
    EXPECT_EQ(s.height, 300);
    EXPECT_EQ(s.title, "obrel");
    EXPECT_EQ(s.status, "● Serving on port " + std::to_string(port));
    EXPECT_TRUE(s.status_running_style);
    EXPECT_TRUE(
        std::regex_match(s.address, std::regex("http://[0-9.]+:" + std::to_string(port) + "   ·   no media yet")))
        << s.address;
    EXPECT_EQ(s.account, "Not signed in — open Obrel to sign in");
    EXPECT_EQ(s.toggle_button, "Stop server");
    EXPECT_EQ(s.open_button, "Open in browser");
    EXPECT_EQ(s.copy_button, "Copy address");
    EXPECT_EQ(s.log_button, "Show log");
    EXPECT_EQ(s.tray_label, "obrel ●");
    EXPECT_FALSE(s.has_tray) << "no session bus here, so no tray: the window stands alone";
    // Empty labels are the separators; the status entry comes first.
    EXPECT_EQ(s.menu_labels, (std::vector<std::string>{serving, "", "Open Obrel", "Copy address", "", "Stop server",
                                                       "Show log", "Show data folder", "", "Quit"}));
    fs::create_directories(OBREL_ARTIFACT_DIR);
    settle_gtk();
    EXPECT_TRUE(shell.save_screenshot(fs::path(OBREL_ARTIFACT_DIR) / "launcher-window.png"));

    // Return opens the browser, wherever the focus is (here on the toggle button).
    GtkWidget* toggle = nullptr;
    // Searches the buttons inside the window's single child container for the "Stop server" label.
    // g_list_free frees only the list, not the widgets.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(shell.window()))));
    for (GList* child = children; child != nullptr; child = child->next) {
        if (GTK_IS_BUTTON(child->data) && gtk_button_get_label(GTK_BUTTON(child->data)) == std::string("Stop server")) {
            toggle = GTK_WIDGET(child->data);
        }
    }
    g_list_free(children);
    ASSERT_NE(toggle, nullptr);
    gtk_widget_grab_focus(toggle);
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    // The event takes its own reference to the window because gdk_event_free drops one.
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(shell.window())));
    key->key.keyval = GDK_KEY_Return;
    key->key.send_event = TRUE;
    // A keyboard device from the default seat is attached to the event, so GTK handles it like a
    // real key press.
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(shell.window(), key);
    gdk_event_free(key);
    EXPECT_EQ(shell.opened, (std::vector<std::string>{settings.local_url()}));

    // The window's toggle button stops the server; the next tick shows it everywhere.
    const pid_t pid = *launcher.supervisor().child_pid();
    // The click goes through the window's toggle action, which stops the child before returning,
    // so the process is already gone on the next line.
    gtk_button_clicked(GTK_BUTTON(toggle));
    EXPECT_TRUE(process_gone(pid));
    ASSERT_TRUE(tick_until("Stopped"));
    s = shell.snapshot();
    EXPECT_EQ(s.toggle_button, "Start server");
    EXPECT_EQ(s.status, "Stopped");
    EXPECT_TRUE(s.status_stopped_style);
    EXPECT_FALSE(s.status_running_style);
    EXPECT_EQ(s.tray_label, "obrel ○");
    EXPECT_EQ(s.menu_labels.at(MENU_TOGGLE_ENTRY), "Start server");
    settle_gtk();
    EXPECT_TRUE(shell.save_screenshot(fs::path(OBREL_ARTIFACT_DIR) / "launcher-window-stopped.png"));

    // Copy address puts the address on the clipboard and says so.
    launcher.copy_addr();
    run_pending_gtk_events();
    // Runs a nested loop until the clipboard answers. The returned copy must be released with
    // g_free.
    gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(std::regex_match(copied, std::regex("http://[0-9.]+:" + std::to_string(port)))) << copied;
    g_free(copied);
    EXPECT_EQ(shell.notified, (std::vector<std::string>{"Address copied"}));
    launcher.quit_app();
}

// The executable with a display: window and tray, the same supervisor, and SIGTERM still stops the server.
TEST(GtkWindow, TheDesktopLauncherStopsItsServerOnSigterm) {
    // Starts the launcher executable on the virtual display, so it runs with a window and tray
    // instead of headless.
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty());
    TempDir dir;
    const uint16_t port = unused_loopback_port();
    EnvironmentMap env = test_environment(dir, port);
    env["DISPLAY"] = display.name();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
    env["NO_AT_BRIDGE"] = "1";
    env.erase("WAYLAND_DISPLAY");
    // Under LeakSanitizer: fontconfig keeps its caches to the end of the process, on purpose.
    std::ofstream(dir.path() / "lsan.supp") << GTK_LEAK_SUPPRESSIONS;
    env["LSAN_OPTIONS"] = "suppressions=" + (dir.path() / "lsan.supp").string();
    LauncherProcess launcher(env, LauncherProcess::Face::Desktop);
    std::vector<pid_t> servers;
    // Ready means exactly one server child and a 200 from its health endpoint.
    ASSERT_TRUE(wait_until(
        [&] {
            servers = children_of(launcher.pid());
            return servers.size() == 1 &&
                   call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/health").first == 200;
        },
        30s));
    ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
    EXPECT_EQ(launcher.wait_exit(12s), 0);
    EXPECT_TRUE(process_gone(servers[0]));
    // Nothing arrives within 1 s: a desktop launcher writes no status lines to standard output.
    EXPECT_FALSE(launcher.read_until("status: Starting…", 1s)) << "a desktop launcher prints no status lines";
}

#endif  // OBREL_WITH_GTK

}  // namespace
}  // namespace obrel

#ifdef OBREL_WITH_GTK
// Read by LeakSanitizer, when the tests run under it: the GTK test's fontconfig caches live to the end.
extern "C" const char* __lsan_default_suppressions() { return obrel::GTK_LEAK_SUPPRESSIONS; }
#endif

// Run with "serve", this executable acts as the server program and pauses until a signal ends it.
// Otherwise it sets up libcurl once, before any test thread uses it, and runs the tests.
int main(int argc, char** argv) {
    // The stand-in server: stays until killed, deaf to SIGTERM when asked to be.
    if (argc > 1 && std::string(argv[1]) == "serve") {
        // SIGTERM is ignored only when the variable starts with '1'. The message on standard error
        // tells the test when that has taken effect.
        if (const char* ignore = std::getenv("OBREL_TEST_IGNORE_TERM"); ignore != nullptr && *ignore == '1') {
            signal(SIGTERM, SIG_IGN);
            std::fprintf(stderr, "stand-in server: ignoring SIGTERM\n");
        }
        while (true) pause();
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
