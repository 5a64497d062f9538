/*
 * Runs the shell inside a test process and lets the test drive it. The constructor lays the
 * folders out under one temporary folder and hands them to the builder, which a test can still
 * adjust until start() builds the app and moves its loop to a second thread. From then on call()
 * posts a page message and waits for the answer with the same id. stop() asks for the exit through
 * the handle, and the code that run() returned comes back over a promise.
 */
#pragma once
// An application on the headless desktop, its event loop on a thread of its
// own, with private folders; tests act as pages and users through `desktop`.

#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/headless_desktop.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace vesk_test {

inline std::shared_ptr<vesk::shell::Context> minimal_context() {
    auto ctx = std::make_shared<vesk::shell::Context>();
    ctx->identity.product_name = "Vesk";
    ctx->identity.version = "1.10.18";
    ctx->identity.identifier = "com.plinox.vesk.test";
    vesk::platform::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Vesk";
    ctx->windows.push_back(main);
    ctx->capability.windows = {"main", "recording-overlay"};
    ctx->capability.operations = {"log|log", "process|restart", "process|exit", "opener|open_url"};
    ctx->capability.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return ctx;
}

// One object serves one run: the promise behind exit_code can be set once and give out its future
// once, so a second run needs a new harness.
class ShellHarness {
public:
    explicit ShellHarness(std::shared_ptr<vesk::shell::Context> ctx = minimal_context())
        : context(std::move(ctx)), desktop(std::make_shared<vesk::platform::HeadlessDesktop>()) {
        paths.data_dir = dir / "data";
        paths.local_data_dir = dir / "local";
        paths.log_dir = dir / "local/logs";
        paths.cache_dir = dir / "cache";
        paths.config_dir = dir / "config";
        paths.runtime_dir = dir / "run";
        paths.web_data_dir = dir / "web-data";
        paths.web_cache_dir = dir / "web-cache";
        std::filesystem::create_directories(paths.data_dir);
        builder.paths(paths);
    }
    ~ShellHarness() { stop(); }

    // Builds and starts the loop; answers the build error, if any.
    std::string start(vesk::shell::RunEventHandler on_run_event = nullptr) {
        auto built = builder.build(context, desktop);
        if (!built) return built.error();
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        // The handler is copied into the thread because start() returns while the loop is still
        // using it.
        loop = std::thread([this, on_run_event] { exit_code.set_value(app->run(on_run_event)); });
        desktop->wait_running();
        return {};
    }

    // Asks for a normal exit and waits for the loop to end; answers the code.
    int stop(int code = 0) {
        // A loop that never started or was already joined answers -1, so the destructor can call
        // this again after a test has stopped the app itself.
        if (!loop.joinable()) return -1;
        handle->exit(code);
        return wait_exit();
    }
    int wait_exit() {
        if (!loop.joinable()) return -1;
        auto f = exit_code.get_future();
        loop.join();
        return f.get();
    }

    // A page call; answers the answer message text.
    std::string call(const std::string& label, const std::string& cmd, const std::string& args_json = "{}",
                     bool own_origin = true) {
        const auto id = ++next_id;
        // cmd and args_json go into the message unescaped, so args_json must be valid JSON.
        desktop->page_post(label, own_origin,
                           "{\"type\":\"invoke\",\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd +
                               "\",\"args\":" + args_json + "}");
        // The comma after the number keeps id 1 from matching the answer to id 12.
        auto got = desktop->wait_for_message(label, "\"id\":" + std::to_string(id) + ",");
        return got.value_or("<no answer>");
    }

    // Declared first and so destroyed last: the folder outlives the app and the desktop.
    TempDir dir;
    std::shared_ptr<vesk::shell::Context> context;
    std::shared_ptr<vesk::platform::HeadlessDesktop> desktop;
    vesk::shell::Paths paths;
    vesk::shell::Builder builder;
    std::optional<vesk::shell::App> app;
    std::optional<vesk::shell::AppHandle> handle;
    std::thread loop;
    std::promise<int> exit_code;
    std::uint32_t next_id = 0;
};

}  // namespace vesk_test
