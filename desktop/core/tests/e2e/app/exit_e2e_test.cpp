// Quitting the real application with SIGTERM, fifty times over while every
// core of the machine is busy: at the earliest moment the program can take
// the signal, once its set-up has begun, near the end of the set-up, after
// the whole start, after a dictation and after a start that recovered a
// damaged config.db. Every run must end through its exit sequence with
// code 0; a crash at the exit ends it with the signal's code instead.

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_session.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

constexpr int k_cycles = 50;
constexpr int k_dictation_cycles = 3;
constexpr int k_damaged_db_cycles = 3;
constexpr auto k_exit_transcript = "the double heard this";
constexpr auto k_last_exit_line = "[exit] restoring speaker mute if a recording held it";
constexpr auto k_recovered_line = "[startup] config database is corrupt";

// One busy-looping process per core this test may run on, for as long as
// it lives.
class BusyCores {
public:
    BusyCores() {
        cpu_set_t usable;
        const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0
                              ? CPU_COUNT(&usable)
                              : static_cast<int>(std::thread::hardware_concurrency());
        for (int i = 0; i < std::max(cores, 1); ++i)
            m_loops.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"},
                                                      inherited_env(), "/dev/null"));
    }

private:
    std::vector<std::unique_ptr<Child>> m_loops;
};

// Whether the application handles SIGTERM yet, as the kernel reports it:
// from then on the signal can no longer kill it outright. Before the exec
// the process is still a copy of this program.
bool takes_sigterm(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (!fs::equivalent(proc + "/exe", app_binary(), ec)) return false;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        std::uint64_t caught = 0;
        std::istringstream(line.substr(7)) >> std::hex >> caught;
        return (caught & (std::uint64_t{1} << (SIGTERM - 1))) != 0;
    }
    return false;
}

// How far the start has come when the signal is sent.
enum class Moment { TakesTheSignal, SetUpBegun, SetUpEnding, FullStart };

constexpr Moment k_moments[] = {Moment::TakesTheSignal, Moment::SetUpBegun, Moment::SetUpEnding, Moment::FullStart};

const char* moment_name(Moment m) {
    switch (m) {
        case Moment::TakesTheSignal: return "as soon as it takes the signal";
        case Moment::SetUpBegun: return "once the set-up has begun";
        case Moment::SetUpEnding: return "near the end of the set-up";
        case Moment::FullStart: return "after the whole start";
    }
    return "";
}

enum class Store { Kept, Damaged };

class ExitUnderLoad : public AppSession {
protected:
    // A start of its own, so the log holds this run alone. A damaged store
    // is found, kept aside and replaced by a fresh one, which signs the user
    // out: the whole start then ends with the main window's page booting.
    void start_at(Moment moment, Store store = Store::Kept) {
        std::error_code ec;
        fs::remove(log_file(), ec);
        if (store == Store::Damaged) {
            // The database and its write-ahead log: with the log of the last
            // run beside it, the database reads its newest pages from there
            // and is not damaged at all.
            std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
            for (const char* companion : {"-wal", "-shm"}) fs::remove(db_path().string() + companion);
        } else if (moment == Moment::FullStart) {
            launch();
            return;
        }
        spawn_app();
        if (moment == Moment::TakesTheSignal) {
            ASSERT_TRUE(eventually([&] { return takes_sigterm(app->pid()); }, 30s));
            return;
        }
        // The banner is the set-up's first line; the listener starts as one
        // of its last steps.
        const char* ready = moment == Moment::SetUpBegun    ? " starting ===="
                            : moment == Moment::SetUpEnding ? "Hotkey listener started"
                                                            : "Vesk UI booting (label=main";
        ASSERT_TRUE(eventually([&] { return log_text().find(ready) != std::string::npos; }, 60s)) << log_text();
    }

    // SIGTERM, then the whole exit sequence and code 0.
    void quit_and_expect_clean_exit() {
        app->signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(60s), 0) << read_all(dir / "stdout.txt");
        EXPECT_NE(log_text().find(k_last_exit_line), std::string::npos) << log_text();
    }


    std::size_t transcripts_typed() const {
        const std::string text = editor_text();
        std::size_t count = 0;
        for (auto at = text.find(k_exit_transcript); at != std::string::npos; at = text.find(k_exit_transcript, at + 1)) ++count;
        return count;
    }
};

}  // namespace

TEST_F(ExitUnderLoad, FiftyStartsEndedBySigtermWhileTheCoresAreBusyAllExitCleanly) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    BusyCores busy;

    int cycle = 0;
    for (; cycle < k_cycles - k_dictation_cycles - k_damaged_db_cycles; ++cycle) {
        const Moment moment = k_moments[cycle % std::size(k_moments)];
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", signal sent " + moment_name(moment));
        start_at(moment);
        quit_and_expect_clean_exit();
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }

    // After a dictation: the take typed into the editor and kept in History.
    for (int i = 0; i < k_dictation_cycles; ++i, ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", signal sent after a dictation");
        start_at(Moment::FullStart);
        if (!editor) {
            focus_editor();
        } else {
            // The main window comes forward at the start; the user goes back to the editor.
            ASSERT_TRUE(xdotool("windowactivate --sync " + editor_xid + " >/dev/null 2>&1"));
        }
        const std::size_t before = transcripts_typed();
        dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
        ASSERT_TRUE(eventually([&] { return transcripts_typed() == before + 1; }, 60s))
            << "editor holds: \"" << editor_text() << "\"\n" << log_text();
        ASSERT_TRUE(eventually([&] { return history_texts().size() == before + 1; }, 30s)) << log_text();
        quit_and_expect_clean_exit();
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }

    // After a start that found config.db damaged and began a fresh one.
    for (int i = 0; i < k_damaged_db_cycles; ++i, ++cycle) {
        const Moment moment = k_moments[1 + i];
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", damaged config.db, signal sent " + moment_name(moment));
        start_at(moment, Store::Damaged);
        quit_and_expect_clean_exit();
        EXPECT_NE(log_text().find(k_recovered_line), std::string::npos) << log_text();
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}
