#pragma once
// The small plug-ins of the shell: the log (pages write records and see the
// core's log), the opener (addresses and folders in the user's programs),
// process exit and restart, and start at log-in.
//
// Threading: their operations run on the main thread; the log's mirror to
// pages may be fed from any thread.

#include <filesystem>
#include <memory>
#include <string>

#include "shell/app.h"

namespace vesk::shell::plugins {

// Pages write records through "log|log"; every record of the core's log is
// mirrored to the pages as the event "log://log".
class LogPlugin final : public Plugin {
public:
    static constexpr const char* k_forward_event = "log://log";
    explicit LogPlugin(bool to_stdout = true) : m_to_stdout(to_stdout) {}
    std::string name() const override { return "log"; }
    vesk_lib::Status setup(const AppHandle& app) override;
    bool invoke(const AppHandle& app, const std::string& op, Invocation& call) override;
    ~LogPlugin() override;

private:
    bool m_to_stdout;
    std::shared_ptr<void> m_sink;
};

class OpenerPlugin final : public Plugin {
public:
    std::string name() const override { return "opener"; }
    bool invoke(const AppHandle& app, const std::string& op, Invocation& call) override;
};

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }
    bool invoke(const AppHandle& app, const std::string& op, Invocation& call) override;
};

// Start at log-in through an XDG autostart entry.
class AutostartPlugin final : public Plugin {
public:
    explicit AutostartPlugin(std::vector<std::string> extra_args = {}) : m_args(std::move(extra_args)) {}
    std::string name() const override { return "autostart"; }
    vesk_lib::Status setup(const AppHandle& app) override;

    // The entry's path: $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
    static std::filesystem::path entry_path(const std::string& identifier);
    static vesk_lib::Status enable(const Identity& identity, const std::string& executable,
                                   const std::vector<std::string>& args);
    static vesk_lib::Status disable(const Identity& identity);
    static vesk_lib::Result<bool> is_enabled(const Identity& identity);

private:
    std::vector<std::string> m_args;
};

}  // namespace vesk::shell::plugins
