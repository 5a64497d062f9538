// The GTK desktop on a real X display with a window manager: pages served
// from the application's origin, the message bridge both ways, the
// navigation rules, window states as the window manager sees them, the
// tray, termination signals and opening addresses.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display every test is skipped.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux/gtk_desktop.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using vesk::platform::DesktopEvents;
using vesk::platform::FileDrag;
using vesk::platform::GtkDesktop;
using vesk::platform::LogicalPosition;
using vesk::platform::LogicalSize;
using vesk::platform::MenuItem;
using vesk::platform::NavigationIntent;
using vesk::platform::NavigationVerdict;
using vesk::platform::TrayIcon;
using vesk::platform::WindowOptions;
using vesk_lib::Json;

// The page every window shows: it installs its receiver, says ready, posts
// a call on load, posts every message it receives back, reports pointer
// presses, and runs the few actions the tests ask of it by event.
std::string test_page(const std::string& body) {
    return R"(<!doctype html>
<html><head><meta charset="utf-8">
<style>html, body { margin: 0; height: 100%; } a { display: block; height: 25%; }</style>
</head><body>)" + body +
           R"(<script>
  var t = window.__VESK_TRANSPORT__;
  function send(obj) { t.post(JSON.stringify(obj)); }
  window.__VESK_RECEIVE__ = function (text) {
    send({ type: "echo", text: text });
    var m = null;
    try { m = JSON.parse(text); } catch (e) {}
    if (!m || m.type !== "event") return;
    if (m.event === "test:navigate") location.href = m.payload;
    if (m.event === "test:frame") {
      var f = document.createElement("iframe");
      f.src = m.payload;
      document.body.appendChild(f);
    }
    if (m.event === "test:open") window.open(m.payload);
  };
  document.addEventListener("mousedown", function () { send({ type: "mousedown" }); });
  ["dragenter", "dragover"].forEach(function (name) {
    document.addEventListener(name, function (e) { e.preventDefault(); });
  });
  document.addEventListener("drop", function (e) { e.preventDefault(); send({ type: "drop" }); });
  t.ready();
  send({ type: "invoke", id: 1, cmd: "hello",
         args: { label: t.label, platform: t.platform, accelerated: t.accelerated, href: location.href } });
</script></body></html>)";
}

// A page of another origin; were it ever shown it would post through the channel.
constexpr const char* k_foreign_page =
    "<!doctype html><script>window.webkit.messageHandlers.vesk.postMessage('foreign');</script>";

// Link rows of the links page, each a quarter of the window high.
const std::string k_links_body =
    R"(<a href="https://example.invalid/blank" target="_blank">1</a>)"
    R"(<a href="https://example.invalid/plain">2</a>)"
    R"(<a href="file:///etc/hostname" target="_blank">3</a>)"
    R"(<a href="mailto:someone@example.invalid" target="_blank">4</a>)";

struct PageMessage {
    std::string label;
    bool own_origin = false;
    std::string text;
};

// A tiny HTTP server on 127.0.0.1 that counts the requests it is sent. A
// connection alone is no request: the engine may open one in advance.
class ForeignServer {
public:
    ForeignServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { accept_all(); });
    }
    ~ForeignServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_acceptor.join();
        for (auto& t : m_clients) t.join();
    }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    int requests() const { return m_requests; }

private:
    void accept_all() {
        for (;;) {
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            m_clients.emplace_back([this, client] { answer(client); });
        }
    }
    void answer(int client) {
        timeval tick{0, 200'000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        char buffer[4096];
        ssize_t n = -1;
        while (!m_stop && (n = ::recv(client, buffer, sizeof buffer, 0)) < 0 && errno == EAGAIN) {
        }
        if (n > 0) {
            ++m_requests;
            const std::string body = k_foreign_page;
            const std::string reply = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                body.size(), body);
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_clients;  // only the acceptor adds, before the destructor joins it
};

std::string quote_for_shell(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class GtkDesktopE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display; run through scripts/with-desktop";
        desktop = std::dynamic_pointer_cast<GtkDesktop>(vesk::platform::make_gtk_desktop());
        if (!desktop) GTEST_SKIP() << "the X display cannot be opened";

        assets["/index.html"] = test_page("<p>bridge</p>");
        assets["/links.html"] = test_page(k_links_body);

        events.on_page_message = [this](const std::string& label, bool own, const std::string& text) {
            messages.push_back({label, own, text});
        };
        events.on_asset_request = [this](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
            requested.push_back(path);
            auto it = assets.find(path);
            if (it == assets.end()) return std::nullopt;
            return std::make_pair(it->second, std::string("text/html"));
        };
        events.on_close_requested = [this](const std::string& label) {
            close_requests.push_back(label);
            return keep_open.contains(label);
        };
        events.on_external_link = [this](const std::string& label, const std::string& url) {
            external.emplace_back(label, url);
        };
        events.on_tray_click = [this](const std::string& id) { tray_clicks.push_back(id); };
        events.on_menu_item = [this](const std::string& tray, const std::string& item) {
            menu_items.emplace_back(tray, item);
        };
        events.on_quit_signal = [this] {
            quit_signals_on_main.push_back(desktop->on_main_thread());
        };
    }

    void TearDown() override { desktop.reset(); }

    // Runs the main loop until `done` holds or the time is up; answers whether
    // it held. The time is a busy machine's, page loads included.
    bool loop_until(std::function<bool()> done, std::chrono::milliseconds timeout = 60s) {
        if (done()) return true;
        struct Watch {
            std::function<bool()> done;
            std::chrono::steady_clock::time_point deadline;
            std::atomic<bool> over{false};
            bool held = false;
            // A check that runs a command turns the loop inside itself; checks must not nest.
            bool checking = false;
        };
        auto watch = std::make_shared<Watch>();
        watch->done = std::move(done);
        watch->deadline = std::chrono::steady_clock::now() + timeout;
        // Checks are posted from a ticker thread so the loop sleeps between them.
        std::thread ticker([this, watch] {
            while (!watch->over) {
                std::this_thread::sleep_for(20ms);
                desktop->post([d = desktop.get(), watch] {
                    if (watch->over || watch->checking) return;
                    watch->checking = true;
                    if (watch->done()) watch->held = true;
                    watch->checking = false;
                    if (watch->held || std::chrono::steady_clock::now() >= watch->deadline) {
                        watch->over = true;
                        d->quit_loop();
                    }
                });
            }
        });
        desktop->run(events);
        watch->over = true;
        ticker.join();
        return watch->held;
    }

    void loop_for(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        loop_until([until] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
    }

    // Runs a shell command while the loop keeps going; answers its output and exit status.
    std::pair<std::string, int> command(const std::string& cmd) {
        struct Outcome {
            std::string output;
            int status = -1;
            std::atomic<bool> done{false};
        };
        auto outcome = std::make_shared<Outcome>();
        std::thread runner([cmd, outcome] {
            if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
                char buffer[512];
                std::size_t n = 0;
                while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) outcome->output.append(buffer, n);
                const int raw = ::pclose(p);
                outcome->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            outcome->done = true;
        });
        loop_until([&] { return outcome->done.load(); }, 120s);
        runner.join();
        return {outcome->output, outcome->status};
    }

    // xdotool's answer without the line break.
    std::string xdo(const std::string& args) {
        std::string out = command("xdotool " + args).first;
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        return out;
    }

    std::string xprop(const std::string& label, const std::string& property) {
        return command(fmt::format("xprop -id {} {}", desktop->native_id(label), property)).first;
    }

    WindowOptions window(const std::string& label, const std::string& url = "index.html") {
        WindowOptions o;
        o.label = label;
        o.url = url;
        o.title = "e2e " + label;
        o.size = {400, 400};
        return o;
    }

    // The first message of a window whose JSON has the type, after `skip` such messages.
    std::optional<Json> message_of(const std::string& label, const std::string& type, std::size_t skip = 0) const {
        for (const auto& m : messages) {
            if (m.label != label) continue;
            Json j = Json::parse(m.text, nullptr, false);
            if (j.is_object() && j.value("type", "") == type && skip-- == 0) return j;
        }
        return std::nullopt;
    }

    std::size_t count_of(const std::string& label, const std::string& type) const {
        std::size_t n = 0;
        while (message_of(label, type, n)) ++n;
        return n;
    }

    bool wait_loaded(const std::string& label) {
        return loop_until([&] { return message_of(label, "invoke").has_value(); });
    }

    // Creates a window, waits for its page and for the window manager to make it active.
    void open_active(const WindowOptions& o) {
        ASSERT_TRUE(desktop->create_window(o));
        ASSERT_TRUE(wait_loaded(o.label));
        xdo(fmt::format("windowactivate --sync {}", desktop->native_id(o.label)));
        ASSERT_TRUE(loop_until([&] { return desktop->is_focused(o.label); }));
    }

    std::vector<std::string> echoes(const std::string& label) const {
        std::vector<std::string> out;
        for (std::size_t i = 0; auto m = message_of(label, "echo", i); ++i) out.push_back(m->value("text", ""));
        return out;
    }

    std::shared_ptr<GtkDesktop> desktop;
    DesktopEvents events;
    std::map<std::string, std::string> assets;
    std::vector<PageMessage> messages;
    std::vector<std::string> requested;
    std::vector<std::string> close_requests;
    std::set<std::string> keep_open;
    std::vector<std::pair<std::string, std::string>> external;
    std::vector<std::string> tray_clicks;
    std::vector<std::pair<std::string, std::string>> menu_items;
    std::vector<bool> quit_signals_on_main;
};

// ---- the rules, without a display ----

TEST(NavigationRules, OnlyTheOwnOriginStaysAndOnlyWebAndContactLinksGoOutside) {
    struct Case {
        const char* uri;
        NavigationIntent intent;
        NavigationVerdict verdict;
    };
    const Case cases[] = {
        {"vesk://localhost/index.html#main", NavigationIntent::SameView, NavigationVerdict::Allow},
        {"vesk://localhost/", NavigationIntent::Outside, NavigationVerdict::Allow},
        {"about:blank", NavigationIntent::SameView, NavigationVerdict::Allow},
        {"vesk://localhost.example.com/", NavigationIntent::SameView, NavigationVerdict::Refuse},
        {"vesk://user@localhost/", NavigationIntent::SameView, NavigationVerdict::Refuse},
        {"vesk://other/index.html", NavigationIntent::Outside, NavigationVerdict::Refuse},
        {"https://example.com/", NavigationIntent::SameView, NavigationVerdict::Refuse},
        {"https://example.com/", NavigationIntent::Outside, NavigationVerdict::OpenExternal},
        {"HTTP://example.com/", NavigationIntent::Outside, NavigationVerdict::OpenExternal},
        {"mailto:someone@example.com", NavigationIntent::Outside, NavigationVerdict::OpenExternal},
        {"tel:+15551234", NavigationIntent::Outside, NavigationVerdict::OpenExternal},
        {"file:///etc/passwd", NavigationIntent::Outside, NavigationVerdict::Refuse},
        {"javascript:alert(1)", NavigationIntent::Outside, NavigationVerdict::Refuse},
        {"data:text/html,<p>x</p>", NavigationIntent::Outside, NavigationVerdict::Refuse},
        {"https:", NavigationIntent::Outside, NavigationVerdict::Refuse},
        {"httpsx://example.com/", NavigationIntent::Outside, NavigationVerdict::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(vesk::platform::judge_navigation(c.uri, c.intent), c.verdict);
    }
}

TEST(UriList, OnlyLocalFilesBecomePaths) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n", {"/tmp/a.txt", "/tmp/b.txt"}},
        {"file:///tmp/with%20space/%C3%A9t%C3%A9.wav", {"/tmp/with space/été.wav"}},
        {"# a comment\r\nfile:///x\n\n", {"/x"}},
        {"file://localhost/srv/y", {"/srv/y"}},
        {"file://elsewhere.example/srv/y", {}},
        {"https://example.com/a.txt\r\nfile:///z", {"/z"}},
        {"not a uri\r\n/tmp/plain-path", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(vesk::platform::paths_from_uri_list(c.list), c.paths);
    }
}

TEST(JsStringLiteral, SplicesAnyTextSafelyIntoAScript) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
        {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
        // Raw line separators end a string literal in engines older than ES2019.
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"été \U0001F3A4", "\"été \U0001F3A4\""},
        {std::string("nul\0inside", 10), R"("nul\u0000inside")"},
        // A lone byte that is no UTF-8 becomes the replacement character.
        {"bad \xff byte", "\"bad \uFFFD byte\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(vesk::platform::js_string_literal(c.text), c.literal);
    }
}

// ---- pages and the bridge ----

TEST_F(GtkDesktopE2E, PagesLoadFromTheOwnOriginAndTheirMessagesCarryIt) {
    // Labels are spliced into the transport script; quotes and line separators must survive.
    const std::vector<std::string> labels = {"main", "quote\"back\\slash'", "sep\u2028</script>\u2029end"};
    for (const auto& label : labels) ASSERT_TRUE(desktop->create_window(window(label, "index.html?mode=1#overlay")));
    for (const auto& label : labels) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(wait_loaded(label));
        auto hello = message_of(label, "invoke");
        EXPECT_EQ(hello->value("cmd", ""), "hello");
        EXPECT_EQ(hello->at("args").value("label", ""), label);
        EXPECT_EQ(hello->at("args").value("platform", ""), vesk::platform::k_page_platform);
        EXPECT_EQ(hello->at("args").value("href", ""), "vesk://localhost/index.html?mode=1#overlay");
        // The test desktop's X server has no graphics processor: Mesa draws in software.
        EXPECT_EQ(hello->at("args").value("accelerated", true), false);
        for (const auto& m : messages) {
            if (m.label == label) {
                EXPECT_TRUE(m.own_origin);
            }
        }
    }
    // The asset lookup sees the path alone.
    for (const auto& path : requested) EXPECT_EQ(path, "/index.html");
    EXPECT_FALSE(desktop->create_window(window("main"))) << "a label names one window";
}

TEST_F(GtkDesktopE2E, DeliveredMessagesReachThePageWholeAndInOrder) {
    const std::vector<std::string> early = {
        R"({"type":"answer","id":1,"ok":true,"value":{"greeting":"hi"}})",
        R"({"type":"event","event":"state","payload":[1,2,3]})",
        "quotes \" ' ` and backslashes \\ \\\\",
        "line\nbreaks\r\nand\ttabs",
        "separators \u2028 and \u2029 inside",
        "</script><script>window.__VESK_TRANSPORT__.post('injected')</script>",
        "unicode: été 日本語 \U0001F3A4",
        "",
    };
    ASSERT_TRUE(desktop->create_window(window("main")));
    // Sent before the page exists: held until its receiver is ready.
    for (const auto& text : early) desktop->deliver("main", text);
    ASSERT_TRUE(wait_loaded("main"));
    const std::string late = R"({"type":"event","event":"after-load","payload":null})";
    desktop->deliver("main", late);
    ASSERT_TRUE(loop_until([&] { return echoes("main").size() == early.size() + 1; }));

    auto expected = early;
    expected.push_back(late);
    EXPECT_EQ(echoes("main"), expected);
    for (const auto& m : messages) EXPECT_NE(m.text, "injected");
    desktop->deliver("nobody", "an unknown label is no window");  // must not crash
}

TEST_F(GtkDesktopE2E, APageNeverShowsAnotherOrigin) {
    ForeignServer server;
    ASSERT_TRUE(desktop->create_window(window("main")));
    ASSERT_TRUE(wait_loaded("main"));

    struct Attempt {
        const char* what;
        std::function<void()> act;
    };
    const Attempt attempts[] = {
        {"the core loads it", [&] { desktop->navigate("main", server.url("/core")); }},
        {"the page navigates", [&] { desktop->deliver("main", R"({"type":"event","event":"test:navigate","payload":")" + server.url("/page") + "\"}"); }},
        {"the page frames it", [&] { desktop->deliver("main", R"({"type":"event","event":"test:frame","payload":")" + server.url("/frame") + "\"}"); }},
        {"the page opens a window", [&] { desktop->deliver("main", R"({"type":"event","event":"test:open","payload":")" + server.url("/open") + "\"}"); }},
        {"a data address", [&] { desktop->navigate("main", "data:text/html,<script>window.webkit.messageHandlers.vesk.postMessage('foreign')</script>"); }},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.what);
        a.act();
        loop_for(1s);
        EXPECT_EQ(server.requests(), 0);
        EXPECT_TRUE(desktop->page_uri("main").starts_with("vesk://localhost/")) << desktop->page_uri("main");
    }
    for (const auto& m : messages) {
        if (m.text == "foreign") {
            EXPECT_FALSE(m.own_origin) << "a foreign page was taken for our own";
        }
    }
    // The page is still ours and still answers.
    desktop->deliver("main", "still here");
    EXPECT_TRUE(loop_until([&] {
        auto e = echoes("main");
        return !e.empty() && e.back() == "still here";
    }));
}

TEST_F(GtkDesktopE2E, LinksMeantForOutsideAreReportedAndNothingElseLeaves) {
    auto o = window("links", "links.html");
    o.position = LogicalPosition{100, 100};
    ASSERT_NO_FATAL_FAILURE(open_active(o));
    const auto id = desktop->native_id("links");

    struct Click {
        const char* what;
        int row;  // the link row, 0 to 3
        const char* modifier;
    };
    const Click clicks[] = {
        {"a plain link to the web stays refused", 1, nullptr},
        {"a file link in a new window is refused", 2, nullptr},
        {"a link to a new window is reported", 0, nullptr},
        {"Ctrl turns a plain link into an outside one", 1, "ctrl"},
        {"Shift does as well", 1, "shift"},
        {"a mail link in a new window is reported", 3, nullptr},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.what);
        const int y = 50 + c.row * 100;
        if (c.modifier)
            xdo(fmt::format("mousemove --window {} 200 {} keydown {} click 1 keyup {}", id, y, c.modifier, c.modifier));
        else
            xdo(fmt::format("mousemove --window {} 200 {} click 1", id, y));
        loop_for(300ms);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"links", "https://example.invalid/blank"},
        {"links", "https://example.invalid/plain"},
        {"links", "https://example.invalid/plain"},
        {"links", "mailto:someone@example.invalid"},
    };
    EXPECT_TRUE(loop_until([&] { return external.size() >= expected.size(); }));
    loop_for(500ms);
    EXPECT_EQ(external, expected);
    EXPECT_EQ(desktop->page_uri("links"), "vesk://localhost/links.html");
    EXPECT_EQ(desktop->window_labels(), std::vector<std::string>{"links"}) << "no second view";
}

// ---- windows ----

TEST_F(GtkDesktopE2E, CloseRequestsFollowTheKeepAnswer) {
    keep_open = {"stays"};
    struct Case {
        const char* label;
        bool kept;
    };
    const Case cases[] = {{"stays", true}, {"goes", false}};
    for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(open_active(window(c.label)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The window manager's close key sends the same request as the close button.
        xdo(fmt::format("windowactivate --sync {} key --clearmodifiers alt+F4", desktop->native_id(c.label)));
        ASSERT_TRUE(loop_until([&] { return std::count(close_requests.begin(), close_requests.end(), c.label) == 1; }));
        // A window that goes may take its time; one that stays must still be
        // there a moment later.
        if (!c.kept) loop_until([&] { return !desktop->has_window(c.label); });
        loop_for(300ms);
        EXPECT_EQ(desktop->has_window(c.label), c.kept);
        EXPECT_EQ(desktop->is_visible(c.label), c.kept);
    }
    EXPECT_EQ(desktop->window_labels(), std::vector<std::string>{"stays"});
    desktop->destroy_window("stays");
    EXPECT_FALSE(desktop->has_window("stays"));
    EXPECT_EQ(desktop->native_id("stays"), 0u);
}

TEST_F(GtkDesktopE2E, VisibilityFocusAndMinimisingFollowTheWindowManager) {
    ASSERT_NO_FATAL_FAILURE(open_active(window("first")));
    // The window manager names the active window in a property of its own,
    // which it may set after it has given the window the focus.
    auto active = [&] { return std::stoull("0" + xdo("getactivewindow")); };
    EXPECT_TRUE(loop_until([&] { return active() == desktop->native_id("first"); })) << active();

    // A window shown without focus leaves it where it was.
    auto quiet = window("second");
    quiet.focused = false;
    ASSERT_TRUE(desktop->create_window(quiet));
    ASSERT_TRUE(wait_loaded("second"));
    EXPECT_TRUE(desktop->is_visible("second"));
    loop_for(500ms);
    EXPECT_TRUE(desktop->is_focused("first"));
    EXPECT_FALSE(desktop->is_focused("second"));

    desktop->focus("second");
    ASSERT_TRUE(loop_until([&] { return desktop->is_focused("second") && !desktop->is_focused("first"); }));
    EXPECT_TRUE(loop_until([&] { return active() == desktop->native_id("second"); })) << active();

    // The window loses the focus when the window manager gets to it, which
    // can be after it has told the window it is minimised.
    desktop->minimize("second");
    ASSERT_TRUE(loop_until([&] { return desktop->is_minimized("second"); }));
    EXPECT_TRUE(loop_until([&] { return !desktop->is_focused("second"); }));
    desktop->unminimize("second");
    ASSERT_TRUE(loop_until([&] { return !desktop->is_minimized("second"); }));

    desktop->hide("first");
    EXPECT_FALSE(desktop->is_visible("first"));
    EXPECT_FALSE(desktop->is_focused("first"));
    desktop->show("first");
    EXPECT_TRUE(desktop->is_visible("first"));

    // A window that takes no focus is not given it.
    desktop->focus("second");
    ASSERT_TRUE(loop_until([&] { return desktop->is_focused("second"); }));
    desktop->set_focusable("first", false);
    desktop->focus("first");
    loop_for(700ms);
    EXPECT_FALSE(desktop->is_focused("first"));
    EXPECT_TRUE(desktop->is_focused("second"));
    desktop->set_focusable("first", true);
    desktop->focus("first");
    EXPECT_TRUE(loop_until([&] { return desktop->is_focused("first"); }));

    // A hidden window at the start stays hidden and is known by its id.
    auto hidden = window("hidden");
    hidden.visible = false;
    ASSERT_TRUE(desktop->create_window(hidden));
    EXPECT_FALSE(desktop->is_visible("hidden"));
    EXPECT_NE(desktop->native_id("hidden"), 0u);

    for (const char* unknown : {"", "nobody"}) {
        desktop->show(unknown);
        desktop->focus(unknown);
        EXPECT_FALSE(desktop->is_visible(unknown));
        EXPECT_FALSE(desktop->position(unknown).has_value());
    }
}

TEST_F(GtkDesktopE2E, PositionAndSizeAreTheOnesAskedFor) {
    auto o = window("geometry");
    o.position = LogicalPosition{120, 80};
    o.size = {320, 240};
    auto fixed = window("fixed");
    fixed.position = LogicalPosition{600, 300};
    fixed.size = {300, 120};
    fixed.resizable = false;
    fixed.decorations = false;
    for (const auto& w : {o, fixed}) {
        SCOPED_TRACE(w.label);
        ASSERT_TRUE(desktop->create_window(w));
        EXPECT_TRUE(loop_until([&] { return desktop->size(w.label) == w.size; })) << desktop->size(w.label)->width;
        EXPECT_TRUE(loop_until([&] { return desktop->position(w.label) == w.position; }))
            << desktop->position(w.label)->x << "," << desktop->position(w.label)->y;
    }
    for (const char* label : {"geometry", "fixed"}) {
        SCOPED_TRACE(label);
        desktop->set_position(label, {250, 260});
        desktop->set_size(label, {500, 350});
        EXPECT_TRUE(loop_until([&] { return desktop->position(label) == LogicalPosition{250, 260}; }));
        EXPECT_TRUE(loop_until([&] { return desktop->size(label) == LogicalSize{500, 350}; }));
    }
    // A hidden window comes back where it was, once the server has it hidden.
    desktop->hide("geometry");
    EXPECT_TRUE(loop_until([&] {
        return command(fmt::format("xwininfo -id {}", desktop->native_id("geometry"))).first.find("IsUnMapped") !=
               std::string::npos;
    }));
    desktop->show("geometry");
    EXPECT_TRUE(loop_until([&] { return desktop->position("geometry") == LogicalPosition{250, 260}; }));
}

TEST_F(GtkDesktopE2E, WindowPropertiesReachTheWindowManager) {
    ASSERT_NO_FATAL_FAILURE(open_active(window("props")));
    struct Case {
        const char* what;
        std::function<void(bool)> apply;
        const char* property;
        const char* shows;  // in the property's value when on
    };
    const Case cases[] = {
        {"always on top", [&](bool on) { desktop->set_always_on_top("props", on); }, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"},
        {"skip taskbar", [&](bool on) { desktop->set_skip_taskbar("props", on); }, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"},
        {"skip pager", [&](bool on) { desktop->set_skip_taskbar("props", on); }, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"},
        {"title", [&](bool on) { desktop->set_title("props", on ? "Vesk \u00e9t\u00e9" : "plain"); }, "_NET_WM_NAME", "Vesk \u00e9t\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.apply(true);
        EXPECT_TRUE(loop_until([&] { return xprop("props", c.property).find(c.shows) != std::string::npos; }, 30s))
            << xprop("props", c.property);
        c.apply(false);
        EXPECT_TRUE(loop_until([&] { return xprop("props", c.property).find(c.shows) == std::string::npos; }, 30s))
            << xprop("props", c.property);
    }
    // Without decorations the frame is gone: the window's outer and inner positions meet.
    auto frame_extents = [&] { return xprop("props", "_NET_FRAME_EXTENTS"); };
    desktop->set_decorations("props", false);
    EXPECT_TRUE(loop_until([&] { return frame_extents().find("= 0, 0, 0, 0") != std::string::npos; }, 30s))
        << frame_extents();
    desktop->set_decorations("props", true);
    EXPECT_TRUE(loop_until([&] { return frame_extents().find("= 0, 0, 0, 0") == std::string::npos; }, 30s))
        << frame_extents();
}

TEST_F(GtkDesktopE2E, IgnoredPointerEventsFallThroughTheWindow) {
    auto o = window("overlay");
    o.position = LogicalPosition{700, 400};
    o.decorations = false;
    o.always_on_top = true;
    ASSERT_NO_FATAL_FAILURE(open_active(o));
    const auto id = desktop->native_id("overlay");
    auto click = [&] {
        xdo(fmt::format("mousemove --window {} 200 200 click 1", id));
        loop_for(400ms);
    };
    click();
    ASSERT_TRUE(loop_until([&] { return count_of("overlay", "mousedown") == 1; }));
    desktop->set_ignore_cursor_events("overlay", true);
    click();
    desktop->set_ignore_cursor_events("overlay", false);
    click();
    ASSERT_TRUE(loop_until([&] { return count_of("overlay", "mousedown") >= 2; }));
    loop_for(300ms);
    EXPECT_EQ(count_of("overlay", "mousedown"), 2u) << "the click while ignoring reached the page";
}

TEST_F(GtkDesktopE2E, TransparentWindowsGetAnAlphaVisual) {
    auto o = window("clear");
    o.transparent = true;
    o.decorations = false;
    ASSERT_TRUE(desktop->create_window(o));
    ASSERT_TRUE(wait_loaded("clear"));
    auto info = command(fmt::format("xwininfo -id {}", desktop->native_id("clear"))).first;
    EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
}

TEST_F(GtkDesktopE2E, ALevelMeterIsDrawnOverThePageAndGoesWithIt) {
    // A page that draws something every second, as the pill's clock does
    // while its meter shows: over a page that has drawn nothing for a few
    // seconds the view gives nothing for a part of it drawn again, and the
    // window's own background shows there.
    assets["/meter.html"] = test_page(
        "<p id=t style='margin:0;font:10px monospace'>0</p><script>var n=0;setInterval(function(){"
        "document.getElementById('t').textContent=String(++n);},1000);</script>");
    auto o = window("meter", "meter.html");
    o.decorations = false;
    o.position = LogicalPosition{120, 120};
    ASSERT_NO_FATAL_FAILURE(open_active(o));
    // The system Python, which has the GTK bindings.
    const std::string shot = "/usr/bin/python3 " + std::string(VESK_E2E_SUPPORT_DIR) + "/window_shot.py";
    const auto id = desktop->native_id("meter");
    const auto png = (std::filesystem::temp_directory_path() / fmt::format("vesk-meter-{}.png", ::getpid())).string();
    // The mean colour of an area of the window as it is on screen.
    const auto mean = [&](int x, int y, int w, int h) {
        std::array<int, 3> rgb{-1, -1, -1};
        const auto [out, status] = command(fmt::format("{} {} {} {} {} {} {}", shot, id, png, x, y, w, h));
        std::istringstream(out) >> rgb[0] >> rgb[1] >> rgb[2];
        if (rgb[0] < 0) ADD_FAILURE() << shot << " status " << status << ": " << out;
        return rgb;
    };
    const std::array<int, 3> red{255, 0, 0}, white{255, 255, 255};
    // Waits for each area to show its colour; answers the first that never does.
    struct Area {
        int x, y, w, h;
        std::array<int, 3> colour;
    };
    const auto shows = [&](std::initializer_list<Area> areas) -> std::string {
        std::array<int, 3> seen{};
        for (const auto& a : areas) {
            if (!loop_until([&] { return (seen = mean(a.x, a.y, a.w, a.h)) == a.colour; }, 30s))
                return fmt::format("({}, {}) {}x{} shows {} {} {}", a.x, a.y, a.w, a.h, seen[0], seen[1], seen[2]);
        }
        return "";
    };
    ASSERT_EQ(shows({{40, 40, 30, 20, white}}), "") << "the page";

    // Three bars 4 px wide, 4 apart, in a row 20 high from (40, 40): full, half, full.
    vesk::platform::LevelMeter meter;
    meter.origin = {40, 40};
    meter.row_height = 20;
    meter.bar_width = 4;
    meter.gap = 4;
    meter.radius = 0;
    meter.red = 1;
    meter.heights = {20, 10, 20};
    desktop->set_level_meter("meter", meter);
    EXPECT_EQ(shows({{40, 40, 4, 20, red}, {44, 40, 4, 20, white}, {48, 45, 4, 10, red}, {48, 40, 4, 5, white},
                     {48, 55, 4, 5, white}, {56, 40, 4, 20, red}, {60, 40, 10, 20, white}}),
              "");

    // The bars move: only they are drawn again, over what the page showed.
    // After three seconds the view of a page that drew nothing in them gives
    // nothing for a part drawn again.
    loop_for(3s);
    meter.heights = {2, 20, 10};
    desktop->set_level_meter("meter", meter);
    EXPECT_EQ(shows({{40, 40, 4, 9, white}, {40, 49, 4, 2, red}, {48, 40, 4, 20, red}, {56, 40, 4, 5, white},
                     {56, 45, 4, 10, red}}),
              "");

    desktop->set_level_meter("meter", std::nullopt);
    EXPECT_EQ(shows({{40, 40, 30, 20, white}}), "") << "taken away";

    // A new document takes the meter with the one that asked for it.
    desktop->set_level_meter("meter", meter);
    EXPECT_EQ(shows({{48, 40, 4, 20, red}}), "");
    const std::size_t loads = count_of("meter", "invoke");
    desktop->navigate("meter", std::string(vesk::platform::k_app_origin) + "meter.html");
    ASSERT_TRUE(loop_until([&] { return count_of("meter", "invoke") > loads; }));
    EXPECT_EQ(shows({{40, 40, 30, 20, white}}), "") << "after the page was loaded again";
    std::filesystem::remove(png);
}

// A drag source in another program, the way a file manager offers files.
TEST_F(GtkDesktopE2E, DroppedFilesGoToTheCoreNotThePage) {
    const std::string script = std::string(VESK_E2E_SUPPORT_DIR) + "/drag_source.py";
    const std::string python = "/usr/bin/python3";
    if (command(python + " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")'").second != 0)
        GTEST_SKIP() << "no GTK for Python to drag files from";
    // What the source says of its drags: "begun", "accepted", "ended"...
    vesk_test::TempDir said_dir;
    const auto said = said_dir / "drag.txt";
    const auto said_text = [&] {
        std::ifstream in(said);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string pid = command(python + " " + quote_for_shell(script) +
                                    " 'file:///tmp/a%20b.txt' 'file:///tmp/c.wav' >" + quote_for_shell(said.string()) +
                                    " 2>&1 & echo $!")
                                .first;
    ASSERT_GT(std::atoi(pid.c_str()), 0);
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop{std::atoi(pid.c_str())};
    const std::string source = xdo("search --sync --name vesk-e2e-drag-source");
    ASSERT_FALSE(source.empty());

    struct Case {
        const char* label;
        bool file_drop;
        std::vector<std::string> reported;
        std::size_t page_drops;
    };
    const Case cases[] = {{"page-gets-them", false, {}, 1}, {"takes-files", true, {"/tmp/a b.txt", "/tmp/c.wav"}, 0}};
    std::vector<std::pair<std::string, std::vector<std::string>>> dropped, entered;
    std::optional<LogicalPosition> dropped_at;
    std::size_t leaves = 0;
    events.on_files_dropped = [&](const std::string& label, const FileDrag& drop) {
        dropped.emplace_back(label, drop.paths);
        dropped_at = drop.position;
    };
    events.on_file_drag_enter = [&](const std::string& label, const FileDrag& drag) {
        entered.emplace_back(label, drag.paths);
    };
    events.on_file_drag_leave = [&](const std::string&) { ++leaves; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto o = window(c.label);
        o.position = LogicalPosition{700, 100};
        o.file_drop = c.file_drop;
        ASSERT_TRUE(desktop->create_window(o));
        ASSERT_TRUE(wait_loaded(c.label));
        const auto target = desktop->native_id(c.label);
        dropped.clear();
        entered.clear();
        leaves = 0;
        // In steps, as a hand would: the toolkit starts a drag only after the
        // pointer has moved, and drops only once the window under it has
        // taken the drag, so the pointer moves on until the source says each
        // has happened, however long that takes.
        const std::size_t said_before = said_text().size();
        const auto said_since = [&] { return said_text().substr(std::min(said_before, said_text().size())); };
        xdo(fmt::format("mousemove --window {} 60 60 mousedown 1", source));
        int step = 0;
        const auto nudge = [&] { xdo(step++ % 2 ? "mousemove_relative -- -2 -2" : "mousemove_relative 4 4"); };
        ASSERT_TRUE(loop_until([&] {
            nudge();
            return said_since().find("begun") != std::string::npos;
        })) << "the drag never began: " << said_text();
        xdo(fmt::format("mousemove 400 250 mousemove --window {} 150 150 mousemove --window {} 200 200", target,
                        target));
        ASSERT_TRUE(loop_until([&] {
            if (said_since().find("accepted") != std::string::npos) return true;
            nudge();
            return false;
        })) << "the window never took the drag: " << said_text();
        // Back where the drop is expected.
        xdo(fmt::format("mousemove --window {} 200 200 mouseup 1", target));
        if (c.file_drop) {
            ASSERT_TRUE(loop_until([&] { return !dropped.empty(); }, 30s));
            EXPECT_EQ(dropped, (decltype(dropped){{c.label, c.reported}}));
            // The drag entered once with its files; the leave the toolkit signals before a drop is not reported.
            EXPECT_EQ(entered, (decltype(entered){{c.label, c.reported}}));
            ASSERT_TRUE(dropped_at.has_value());
            EXPECT_NEAR(dropped_at->x, 200, 2);
            EXPECT_NEAR(dropped_at->y, 200, 2);
        } else {
            ASSERT_TRUE(loop_until([&] { return count_of(c.label, "drop") > 0; }, 30s));
        }
        loop_for(300ms);
        EXPECT_EQ(leaves, 0u);
        if (!c.file_drop) EXPECT_TRUE(entered.empty());
        EXPECT_EQ(count_of(c.label, "drop"), c.page_drops);
        desktop->destroy_window(c.label);
    }
}

// ---- monitors and the pointer ----

TEST_F(GtkDesktopE2E, MonitorsCoverTheScreenAndTheCursorIsWhereItWasPut) {
    auto monitors = desktop->monitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(std::count_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; }), 1);
    std::int64_t right = 0, bottom = 0;
    for (const auto& m : monitors) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(m.name.empty());
        EXPECT_GE(m.scale, 1.0);
        EXPECT_GT(m.width, 0u);
        EXPECT_GT(m.height, 0u);
        right = std::max<std::int64_t>(right, m.x + m.width);
        bottom = std::max<std::int64_t>(bottom, m.y + m.height);
    }
    const auto dims = command("xdpyinfo | awk '/dimensions:/ { print $2 }'").first;
    EXPECT_EQ(fmt::format("{}x{}\n", right, bottom), dims);

    const double scale = monitors.front().scale;
    for (auto [x, y] : {std::pair{321, 234}, std::pair{0, 0}, std::pair{1000, 700}}) {
        xdo(fmt::format("mousemove --sync {} {}", x, y));
        auto at = desktop->cursor_position();
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(*at, std::make_pair(std::int32_t(x * scale), std::int32_t(y * scale)));
    }
}

// ---- the tray ----

std::vector<std::uint8_t> solid_icon(std::uint32_t size, std::uint8_t red) {
    std::vector<std::uint8_t> rgba(size * size * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = red;
        rgba[i + 3] = 255;
    }
    return rgba;
}

// The width and height in a PNG file's header, or nothing when it is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
    if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
    auto be = [&](int at) { return std::uint32_t(h[at]) << 24 | h[at + 1] << 16 | h[at + 2] << 8 | h[at + 3]; };
    return std::make_pair(be(16), be(20));
}

// The tray as a notification-area host sees it on the session bus.
class TrayOnTheBus {
public:
    using Runner = std::function<std::string(const std::string& command)>;
    TrayOnTheBus(Runner run, std::string bus_name, const std::string& indicator)
        : m_run(std::move(run)), m_name(std::move(bus_name)), m_path("/org/ayatana/NotificationItem/" + indicator) {}

    std::string property(const std::string& name) {
        return call(m_path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem " + name);
    }
    std::string layout() { return call(m_path + "/Menu", "com.canonical.dbusmenu.GetLayout", "0 'int32 -1' '@as []'"); }
    void secondary_activate() { call(m_path, "org.kde.StatusNotifierItem.SecondaryActivate", "0 0"); }
    // Clicks the menu entry with the label; false when the menu has none.
    bool click(const std::string& label) {
        const std::string text = layout();
        const auto at = text.find("'label': <'" + label + "'>");
        if (at == std::string::npos) return false;
        const auto open = text.rfind("<(", at);
        const int id = std::stoi(text.substr(open + 2));
        call(m_path + "/Menu", "com.canonical.dbusmenu.Event", fmt::format("{} \"'clicked'\" '<int32 0>' 0", id));
        return true;
    }

private:
    std::string call(const std::string& path, const std::string& method, const std::string& args) {
        return m_run(fmt::format("gdbus call --session --dest {} --object-path {} --method {} {}", m_name, path,
                                 method, args));
    }
    Runner m_run;
    std::string m_name;
    std::string m_path;
};

TEST(MenuAccelerator, HintsAreReadAsTheMenuShowsThemAndUnreadableOnesAreDropped) {
    struct Case {
        const char* text;
        const char* label;  // empty: not shown
    };
    const Case cases[] = {
        {"Ctrl+Q", "Ctrl+Q"},
        {"Ctrl+,", "Ctrl+,"},
        {"control+shift+p", "Shift+Ctrl+P"},
        {"Alt+F4", "Alt+F4"},
        {"Ctrl++", "Ctrl++"},
        {"Super+Delete", "Super+Delete"},
        {"Ctrl+space", "Ctrl+Space"},
        {"", ""},
        {"Ctrl+", ""},
        {"Ctrl+Shift", ""},
        {"Hyper+Q", ""},
        {"Ctrl+NoSuchKey", ""},
        {"CmdOrCtrl+Q", ""},  // the core resolves that form before it reaches the menu
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vesk::platform::menu_accelerator_label(c.text), c.label);
    }
}

MenuItem with_accelerator(MenuItem item, std::string accelerator) {
    item.accelerator = std::move(accelerator);
    return item;
}

MenuItem check_item(MenuItem item, bool checked) {
    item.checkable = true;
    item.checked = checked;
    return item;
}

TEST_F(GtkDesktopE2E, TrayIconAndMenuReachTheBusAndTheirClicksComeBack) {
    TrayIcon icon;
    icon.id = "main";
    icon.rgba = solid_icon(16, 200);
    icon.width = icon.height = 16;
    icon.tooltip = "Vesk";
    icon.menu = {MenuItem{"open", "Open Vesk", true, {}}, MenuItem::separator(),
                 MenuItem{"lang", "Language", true,
                          {check_item(MenuItem{"en", "English", true, {}}, false),
                           check_item(MenuItem{"fr", "Français", false, {}}, true)}},
                 with_accelerator(MenuItem{"quit", "Quit", true, {}}, "Ctrl+Q")};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(desktop->create_tray(icon));
    loop_for(300ms);
    // With no host on the test desktop, nothing may block or fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    const std::string first = desktop->tray_icon_path("main");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(png_size(first), std::make_pair(16u, 16u));
    const auto dir = std::filesystem::path(first).parent_path();
    EXPECT_EQ(dir.parent_path(), std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")));
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    desktop->set_tray_icon("main", solid_icon(32, 10), 32, 32);
    const std::string second = desktop->tray_icon_path("main");
    EXPECT_NE(second, first) << "a changed icon needs a new name for hosts that cache by name";
    EXPECT_EQ(png_size(second), std::make_pair(32u, 32u));
    desktop->set_tray_icon("main", std::vector<std::uint8_t>(10), 32, 32);  // too short: ignored
    EXPECT_EQ(desktop->tray_icon_path("main"), second);
    desktop->set_tray_tooltip("unknown", "nothing");

    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    const std::string pid = std::to_string(::getpid());
    auto run = [this](const std::string& cmd) { return command(cmd).first; };
    const std::string name = run(
        "for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames | grep -o ':[0-9.]*'); do "
        "[ \"$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID $n | sed -E 's/.*uint32 ([0-9]+).*/\\1/')\" = " +
        pid + " ] && printf %s $n; done");
    ASSERT_FALSE(name.empty());
    TrayOnTheBus bus(run, name, "vesk_main");

    EXPECT_NE(bus.property("IconName").find(second), std::string::npos) << bus.property("IconName");
    EXPECT_NE(bus.property("Title").find("'Vesk'"), std::string::npos);
    desktop->set_tray_tooltip("main", "Vesk: recording");
    EXPECT_TRUE(loop_until([&] { return bus.property("Title").find("'Vesk: recording'") != std::string::npos; }, 30s));

    const std::string layout = bus.layout();
    for (const char* label : {"Open Vesk", "Language", "English", "Français", "Quit"})
        EXPECT_NE(layout.find(std::string("'label': <'") + label + "'>"), std::string::npos) << label << "\n" << layout;
    EXPECT_NE(layout.find("'separator'"), std::string::npos) << layout;
    // The entry's properties as the host reads them, by its label.
    auto entry_of = [&](const std::string& text, const std::string& label) {
        const auto at = text.find("'label': <'" + label + "'>");
        if (at == std::string::npos) return std::string();
        const auto open = text.rfind("<(", at);
        const auto close = text.find("}", at);
        return text.substr(open, close - open);
    };
    EXPECT_NE(entry_of(layout, "Français").find("'enabled': <false>"), std::string::npos) << layout;
    EXPECT_NE(entry_of(layout, "English").find("'toggle-type': <'checkmark'>"), std::string::npos) << layout;
    EXPECT_NE(entry_of(layout, "English").find("'toggle-state': <0>"), std::string::npos) << layout;
    EXPECT_NE(entry_of(layout, "Français").find("'toggle-state': <1>"), std::string::npos) << layout;
    EXPECT_NE(entry_of(layout, "Quit").find("'shortcut': <[['Control', 'q']]>"), std::string::npos) << layout;
    EXPECT_EQ(entry_of(layout, "Open Vesk").find("toggle-type"), std::string::npos) << layout;
    EXPECT_EQ(entry_of(layout, "Open Vesk").find("shortcut"), std::string::npos) << layout;

    struct Act {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> clicks;
        std::vector<std::pair<std::string, std::string>> items;
    };
    const Act acts[] = {
        {"the tray click", [&] { bus.secondary_activate(); }, {"main"}, {}},
        {"the first item chosen from the menu", [&] { ASSERT_TRUE(bus.click("Open Vesk")); }, {"main"}, {{"main", "open"}}},
        {"an item of a submenu", [&] { ASSERT_TRUE(bus.click("English")); }, {"main"}, {{"main", "open"}, {"main", "en"}}},
        {"a disabled item", [&] { ASSERT_TRUE(bus.click("Français")); }, {"main"}, {{"main", "open"}, {"main", "en"}}},
    };
    for (const auto& a : acts) {
        SCOPED_TRACE(a.what);
        a.act();
        EXPECT_TRUE(loop_until([&] { return tray_clicks == a.clicks && menu_items == a.items; }, 30s));
    }
    // A click on a check item does not move its mark; the core's next menu does.
    loop_for(200ms);
    const std::string clicked = bus.layout();
    EXPECT_NE(entry_of(clicked, "English").find("'toggle-state': <0>"), std::string::npos) << clicked;
    EXPECT_NE(entry_of(clicked, "Français").find("'toggle-state': <1>"), std::string::npos) << clicked;

    // A rebuilt menu replaces the old one, and its first item takes over the tray click.
    desktop->set_tray_menu("main", {MenuItem{"prefs", "Settings…", true, {}}, MenuItem{"quit", "Quit", true, {}}});
    EXPECT_TRUE(loop_until([&] { return bus.layout().find("'Open Vesk'") == std::string::npos; }, 30s)) << bus.layout();
    ASSERT_TRUE(bus.click("Quit"));
    EXPECT_TRUE(loop_until([&] { return menu_items.size() == 3 && menu_items.back().second == "quit"; }, 30s));
    bus.secondary_activate();
    EXPECT_TRUE(loop_until([&] { return tray_clicks.size() == 2; }, 30s));
    EXPECT_EQ(menu_items.size(), 3u);

    desktop.reset();
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the icon folder outlived the desktop";
}

// ---- the main loop ----

TEST_F(GtkDesktopE2E, TasksPostedFromAnyThreadRunOnTheMainThreadInOrder) {
    constexpr int k_threads = 4, k_tasks = 200;
    std::vector<std::vector<int>> seen(k_threads);
    std::atomic<bool> off_main{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_tasks; ++i)
                desktop->post([&, t, i] {
                    if (!desktop->on_main_thread()) off_main = true;
                    seen[t].push_back(i);
                });
        });
    EXPECT_TRUE(desktop->on_main_thread());
    EXPECT_TRUE(loop_until([&] {
        std::size_t n = 0;
        for (auto& s : seen) n += s.size();
        return n == k_threads * k_tasks;
    }));
    for (auto& t : threads) t.join();
    EXPECT_FALSE(off_main);
    for (int t = 0; t < k_threads; ++t) {
        std::vector<int> in_order(k_tasks);
        std::iota(in_order.begin(), in_order.end(), 0);
        EXPECT_EQ(seen[t], in_order) << "thread " << t;
    }
}

TEST_F(GtkDesktopE2E, TerminationSignalsBecomeAQuitRequestOnTheMainThread) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        const std::size_t before = quit_signals_on_main.size();
        std::raise(signo);
        ASSERT_TRUE(loop_until([&] { return quit_signals_on_main.size() == before + 1; }, 30s));
        EXPECT_TRUE(quit_signals_on_main.back());
    }
}

// ---- opening addresses ----

TEST_F(GtkDesktopE2E, AddressesAndPathsOpenWithTheDefaultProgram) {
    vesk_test::TempDir temp;
    // A handler of our own for a private scheme and for folders, so nothing real is started.
    const auto log = temp / "opened.txt";
    const auto opener = temp / "opener.sh";
    vesk_test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + quote_for_shell(log.string()) + "\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const std::filesystem::path data = std::getenv("XDG_DATA_HOME"), config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    vesk_test::write_file(data / "applications/vesk-e2e-opener.desktop",
                          "[Desktop Entry]\nType=Application\nName=e2e opener\nNoDisplay=true\nExec=" +
                              opener.string() +
                              " %u\nMimeType=x-scheme-handler/vesk-e2e;inode/directory;\n");
    vesk_test::write_file(config / "mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/vesk-e2e=vesk-e2e-opener.desktop\n"
                          "inode/directory=vesk-e2e-opener.desktop\n");
    const auto folder = temp / "a folder";
    std::filesystem::create_directories(folder);

    EXPECT_FALSE(desktop->open_external("no scheme at all"));
    EXPECT_FALSE(desktop->open_external("vesk-e2e-nobody-handles-this:x"));
    EXPECT_TRUE(desktop->open_external("vesk-e2e:hello?x=1"));
    EXPECT_TRUE(desktop->open_external(folder.string()));
    auto lines = [&] {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    ASSERT_TRUE(loop_until([&] { return lines().size() == 2; }, 60s));
    auto list = lines();
    std::set<std::string> opened(list.begin(), list.end());
    // The folder went out as a file address; GIO hands a local one to %u as its path.
    EXPECT_EQ(opened, (std::set<std::string>{"vesk-e2e:hello?x=1", folder.string()}));
}

}  // namespace
