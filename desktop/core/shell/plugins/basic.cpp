/*
 * Implements logging from and to pages, opening addresses and folders, exit and restart, and the
 * entry that starts the application at log-in. Each invoke() returns false for an operation it
 * does not know, and otherwise answers the call through its resolver and returns true. The log
 * works in both directions: page records are written to the core's log, while a sink queues log
 * records and emits them to the pages from a delayed task on the main thread. The autostart
 * functions share one desktop file, whose presence is what counts as enabled.
 */
#include "shell/plugins/basic.h"

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "logging.h"

namespace vesk::shell::plugins {
namespace fs = std::filesystem;
namespace log = vesk_lib::log;
namespace {

constexpr std::string_view k_webview_target = "webview";

// Records waiting for their hop to the pages. The timer and the main
// thread's task hold it weakly: a burst pending at the exit keeps neither
// the queue nor the application alive.
struct MirrorQueue {
    explicit MirrorQueue(AppHandle handle) : app(std::move(handle)) {}
    AppHandle app;
    std::mutex mutex;
    std::vector<Json> records;
    // True from the first queued record until its burst is taken; guarded by the mutex, it keeps a
    // burst to one timer.
    bool scheduled = false;
};

// Records delivered to the pages in a burst, this long after the first:
// a take's release logs a few dozen records within milliseconds, and
// delivering each at once to every page had the main thread and the web
// processes compete with the release for the processor. A reader of a
// page's console does not notice the delay.
constexpr std::chrono::milliseconds k_mirror_delay{400};

// True on the main thread while it delivers a burst, so that a record
// logged by a delivery is not mirrored in turn.
thread_local bool t_delivering = false;

// Mirrors records to every page, in bursts, in the order they were logged.
class PageMirrorSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit PageMirrorSink(AppHandle app) : m_queue(std::make_shared<MirrorQueue>(std::move(app))) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (t_delivering) return;
        int level = 3;
        switch (msg.level) {
            case spdlog::level::trace: level = 1; break;
            case spdlog::level::debug: level = 2; break;
            case spdlog::level::info: level = 3; break;
            case spdlog::level::warn: level = 4; break;
            // Critical records share 5 with errors, since level_from_wire() knows no higher
            // number.
            default: level = 5; break;
        }
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        bool schedule = false;
        {
            std::lock_guard lock(m_queue->mutex);
            m_queue->records.push_back(Json{{"level", level}, {"message", std::move(line)}});
            // exchange() returns the old value: the first record of a burst sees false and starts
            // the timer, later ones see true and are only queued.
            schedule = !std::exchange(m_queue->scheduled, true);
        }
        if (!schedule) return;
        std::weak_ptr<MirrorQueue> weak = m_queue;
        m_queue->app.runtime().after(k_mirror_delay, [weak] {
            if (auto queue = weak.lock()) queue->app.run_on_main([weak] { deliver(weak.lock()); });
        });
    }
    void flush_() override {}

private:
    // Takes the whole burst under the lock and emits it after unlocking, so threads that log
    // meanwhile are not held up. The flag is cleared in the same locked step: a record pushed
    // right after the swap finds it false and starts a timer of its own, instead of relying on one
    // that has already fired.
    static void deliver(const std::shared_ptr<MirrorQueue>& queue) {
        if (!queue) return;
        std::vector<Json> records;
        {
            std::lock_guard lock(queue->mutex);
            records.swap(queue->records);
            queue->scheduled = false;
        }
        t_delivering = true;
        for (const auto& record : records) queue->app.emit(LogPlugin::k_forward_event, record);
        t_delivering = false;
    }

    std::shared_ptr<MirrorQueue> m_queue;
};

// Reverses the numbering of sink_it_(); 3 and numbers outside 1 to 5 become Info.
log::Level level_from_wire(std::int64_t n) {
    switch (n) {
        case 1: return log::Level::Trace;
        case 2: return log::Level::Debug;
        case 4: return log::Level::Warn;
        case 5: return log::Level::Error;
        default: return log::Level::Info;
    }
}

std::string desktop_quote(const std::string& arg) {
    // Exec keys quote arguments with reserved characters in double quotes.
    if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        // Inside double quotes these four need a backslash: a$b becomes "a\$b", while a space
        // needs only the quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// ---- log ----

vesk_lib::Status LogPlugin::setup(const AppHandle& app) {
    log::init({app.paths().log_dir, m_to_stdout});
    auto sink = std::make_shared<PageMirrorSink>(app);
    log::add_sink(sink);
    m_sink = sink;
    return {};
}

LogPlugin::~LogPlugin() {
    // Null when setup() never ran, and then there is nothing to detach.
    if (m_sink) log::remove_sink(std::static_pointer_cast<spdlog::sinks::sink>(m_sink));
}

// Only the message is required: a missing or non-integer level counts as 3, and a non-empty
// location is joined to the target, so "app.js:10" gives "webview:app.js:10". Bad arguments are
// rejected but still return true, because the operation itself was recognised.
bool LogPlugin::invoke(const AppHandle&, const std::string& op, Invocation& call) {
    if (op != "log") return false;
    const Json* args = call.payload.json();
    if (!args || !args->is_object() || !args->contains("message") || !(*args)["message"].is_string()) {
        call.resolver.reject("invalid args for log: message is required");
        return true;
    }
    std::int64_t level = 3;
    if (auto it = args->find("level"); it != args->end() && it->is_number_integer()) level = it->get<std::int64_t>();
    std::string target(k_webview_target);
    if (auto it = args->find("location"); it != args->end() && it->is_string() && !it->get<std::string>().empty())
        target += ":" + it->get<std::string>();
    log::write(target, level_from_wire(level), (*args)["message"].get<std::string>());
    call.resolver.resolve(nullptr);
    return true;
}

// ---- opener ----

bool OpenerPlugin::invoke(const AppHandle& app, const std::string& op, Invocation& call) {
    const Json* args = call.payload.json();
    // Yields nothing for a byte body, a value that is not an object, or a missing or non-string
    // entry, so these cases share one rejection.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args || !args->is_object()) return std::nullopt;
        auto it = args->find(key);
        if (it == args->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (op == "open_url") {
        auto url = text_arg("url");
        if (!url) {
            call.resolver.reject("invalid args for open_url: url is required");
        } else if (!app.context().capability.opener_allows(*url)) {
            call.resolver.reject("Not allowed to open url " + *url);
        } else if (!app.open_external(*url)) {
            call.resolver.reject("failed to open " + *url);
        } else {
            call.resolver.resolve(nullptr);
        }
        return true;
    }
    if (op == "reveal_item_in_dir") {
        auto path = text_arg("path");
        if (!path || !fs::path(*path).is_absolute()) {
            call.resolver.reject("invalid args for reveal_item_in_dir: an absolute path is required");
            return true;
        }
        // The containing folder is opened, not the item: /a/b/c.wav opens /a/b.
        auto dir = fs::path(*path).parent_path();
        if (app.open_external(dir.string()))
            call.resolver.resolve(nullptr);
        else
            call.resolver.reject("failed to open " + dir.string());
        return true;
    }
    return false;
}

// ---- process ----

bool ProcessPlugin::invoke(const AppHandle& app, const std::string& op, Invocation& call) {
    if (op == "restart") {
        // Answered before the restart, which may leave no page to receive the answer; exit keeps
        // the same order.
        call.resolver.resolve(nullptr);
        app.restart();
        return true;
    }
    if (op == "exit") {
        int code = 0;
        if (const Json* a = call.payload.json(); a && a->is_object() && a->contains("code") && (*a)["code"].is_number_integer())
            code = (*a)["code"].get<int>();
        call.resolver.resolve(nullptr);
        app.exit(code);
        return true;
    }
    return false;
}

// ---- autostart ----

vesk_lib::Status AutostartPlugin::setup(const AppHandle&) { return {}; }

// Only an absolute XDG_CONFIG_HOME counts; otherwise .config under HOME is used, or under /tmp
// when HOME is unset. enable(), disable() and is_enabled() all take the path from here and so
// agree on one file.
fs::path AutostartPlugin::entry_path(const std::string& identifier) {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = cfg && *cfg == '/' ? fs::path(cfg) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".config";
    return base / "autostart" / (identifier + ".desktop");
}

// Writes the entry to a temporary file beside the target and renames it over the target, so a
// reader finds either the old entry or the new one under the final name.
vesk_lib::Status AutostartPlugin::enable(const Identity& identity, const std::string& executable,
                                         const std::vector<std::string>& args) {
    fs::path path = entry_path(identity.identifier);
    std::error_code ec;
    // An error here is not reported by itself: without the folder the file below cannot be opened,
    // and that failure reaches the caller.
    fs::create_directories(path.parent_path(), ec);
    std::string exec = desktop_quote(executable);
    for (const auto& a : args) exec += " " + desktop_quote(a);
    fs::path tmp = path;
    tmp += ".tmp";
    {
        // The inner scope closes the file, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << identity.product_name
            << "\nComment=" << identity.description << "\nExec=" << exec
            << "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        if (!out) return vesk_lib::fail("could not write " + tmp.string());
    }
    fs::rename(tmp, path, ec);
    if (ec) return vesk_lib::fail(ec.message());
    return {};
}

vesk_lib::Status AutostartPlugin::disable(const Identity& identity) {
    std::error_code ec;
    // Removing an entry that does not exist is no error, so disabling twice succeeds.
    fs::remove(entry_path(identity.identifier), ec);
    if (ec) return vesk_lib::fail(ec.message());
    return {};
}

vesk_lib::Result<bool> AutostartPlugin::is_enabled(const Identity& identity) {
    std::error_code ec;
    bool exists = fs::exists(entry_path(identity.identifier), ec);
    if (ec) return vesk_lib::fail(ec.message());
    return exists;
}

}  // namespace vesk::shell::plugins
