#pragma once
// One running instance per user: the first process listens on a Unix
// socket in the runtime folder; a later launch hands its arguments and
// working directory to it and ends.
//
// Threading: the listener runs on its own thread and hands each launch to
// the callback on the main thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"

namespace vesk::shell::plugins {

class SingleInstance final : public Plugin {
public:
    using Callback = std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
    // How a second process ends once it has handed over; tests replace it.
    using Ender = std::function<void()>;

    explicit SingleInstance(Callback on_second_instance, Ender end_process = nullptr);
    ~SingleInstance() override;

    std::string name() const override { return "single-instance"; }
    vesk_lib::Status setup(const AppHandle& app) override;

    // Sends args and cwd to the instance listening at `socket`; false when none listens.
    static bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args,
                          const std::string& cwd);
    static std::filesystem::path socket_path(const Paths& paths, const std::string& identifier);

private:
    void listen_loop(AppHandle app);

    Callback m_callback;
    Ender m_end;
    int m_listen_fd = -1;
    std::filesystem::path m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace vesk::shell::plugins
