#pragma once
// X selections as the end-to-end tests look at them: a clipboard manager
// of the tests' own, and which process owns a selection.
//
// The manager does the manager's side of ICCCM's clipboard-manager
// protocol, as desktop clipboard managers do: it owns CLIPBOARD_MANAGER;
// when the owner of CLIPBOARD converts CLIPBOARD_MANAGER to SAVE_TARGETS,
// it asks that owner for its TARGETS, fetches them all with one MULTIPLE
// conversion, answers the request with its property (None when the save
// failed) and takes CLIPBOARD itself, serving what it saved until another
// program takes it. Pieces sent by INCR are not read; the tests save small
// content. It runs on a thread of its own with its own X connection.
//
// Needs DISPLAY.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace vesk_test {

class TestClipboardManager {
public:
    // Null (with the reason in `error`) when the display cannot be opened
    // or another manager runs.
    static std::unique_ptr<TestClipboardManager> start(std::string& error);
    ~TestClipboardManager();
    TestClipboardManager(const TestClipboardManager&) = delete;
    TestClipboardManager& operator=(const TestClipboardManager&) = delete;

    // How many save requests it has answered with success.
    int saves() const;
    // The UTF8_STRING text of the latest save, if it had one.
    std::optional<std::string> saved_text() const;

    struct Impl;

private:
    explicit TestClipboardManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The process that owns the selection ("CLIPBOARD", "PRIMARY"), as the
// owner's window names it in _NET_WM_PID; nothing without an owner or a pid.
std::optional<pid_t> selection_owner_pid(const std::string& selection);

// Whether the process still runs (a zombie counts as ended).
bool process_alive(pid_t pid);

}  // namespace vesk_test
