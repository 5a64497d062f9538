#pragma once
// Pages' own window and event operations: a page may change and query its
// own window (size, position, centre, hide, title) and emit events to the
// other windows.
//
// Threading: operations run on the main thread.

#include "shell/app.h"

namespace vesk::shell::plugins {

class EventPlugin final : public Plugin {
public:
    std::string name() const override { return "event"; }
    bool invoke(const AppHandle& app, const std::string& op, Invocation& call) override;
};

class WindowPlugin final : public Plugin {
public:
    std::string name() const override { return "window"; }
    bool invoke(const AppHandle& app, const std::string& op, Invocation& call) override;
};

}  // namespace vesk::shell::plugins
