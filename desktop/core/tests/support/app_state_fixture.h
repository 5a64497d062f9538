#pragma once
// The AppState most tests run on: an in-memory config.db over the harness's
// data folder, managed by the application once the harness starts it.

#include <filesystem>
#include <memory>
#include <string>

#include "app/state.h"
#include "config/store.h"
#include "support/shell_harness.h"
#include "util/result.h"

namespace vesk_test {

// A fresh state, or the store's error text.
inline vesk_lib::Result<std::shared_ptr<vesk_lib::lib::AppState>> memory_app_state(
    const std::filesystem::path& data_dir) {
    auto store = vesk_lib::config::open_app_db(":memory:");
    if (!store) return vesk_lib::fail(store.error());
    return std::make_shared<vesk_lib::lib::AppState>(data_dir, std::move(*store));
}

// Opens a fresh state into `state` and sets the harness's set-up hook to
// manage it (the builder keeps one hook, so this replaces an earlier one).
// Answers the store's error text, empty when the state is ready.
inline std::string manage_memory_state(ShellHarness& h, std::shared_ptr<vesk_lib::lib::AppState>& state) {
    auto made = memory_app_state(h.paths.data_dir);
    if (!made) return made.error();
    state = std::move(*made);
    h.builder.setup([&state](const vesk::shell::AppHandle& app) {
        app.manage(state);
        return vesk_lib::Status{};
    });
    return {};
}

}  // namespace vesk_test
