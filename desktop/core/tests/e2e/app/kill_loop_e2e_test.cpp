// The real application killed with SIGKILL at random moments, again and
// again: while it starts, before and while a take records, right after the
// release, while the take's request waits for its answer, as the answer
// arrives, while the retry queue sends a kept take, during a meeting and as
// it ends. After every kill (with the application down) and at the end:
// every take whose release was acknowledged is in History or in the retry
// queue exactly once, every journal line of a meeting that the recorder
// reported as written reads back and nothing read back before is gone,
// config.db and dictionary.db pass SQLite's integrity check, and the next
// start reaches its ready point. At the end the retry queue has sent what
// it held and every kept take is in History exactly once.
//
// VESK_KILLS sets the number of kills (a few by default), VESK_KILL_SEED the
// seed of the moments (printed, to run the same moments again).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app_session.h"
#include "meetings/journal.h"
#include "support/process_tree.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

using vesk_lib::meetings::store::Channel;
using vesk_lib::meetings::store::Entry;

constexpr int k_default_kills = 4;
constexpr std::uint64_t k_default_seed = 20261217;
// Long enough that a kill can land while a request waits for its answer.
constexpr auto k_answer_delay = 800ms;
// Generous: a start on a loaded machine with a hundred others running.
constexpr auto k_start_limit = 120s;

// The log lines this loop goes by.
constexpr std::string_view k_acknowledged = "[pipeline] captured ";
constexpr std::string_view k_requested = "[pipeline] dictating via ";
constexpr std::string_view k_answered = "[pipeline] /dictate returned ";
// A take that is acknowledged and then rightly not kept: nothing was heard.
constexpr std::string_view k_not_kept[] = {"[pipeline] silence detected", "[pipeline] no speech detected",
                                           "[pipeline] empty audio buffer"};
const std::regex k_meeting_started(R"(\[meetings\] meeting ([0-9A-Z]{26}) started \(Call)");
const std::regex k_meeting_ended(R"(\[meetings\] meeting ([0-9A-Z]{26}) ended \()");
constexpr std::string_view k_stop_not_written[] = {"[meetings] could not write stop",
                                                   "[meetings] could not close every segment"};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const auto value = std::strtoull(text, &end, 10);
    if (end == nullptr || *end != '\0') {
        ADD_FAILURE() << name << "=\"" << text << "\" is not a whole number";
        return fallback;
    }
    return value;
}

enum class KillMoment {
    StartUp,
    BeforeRecording,
    WhileRecording,
    RightAfterRelease,
    RequestInFlight,
    AsTheAnswerArrives,
    RetrySending,
    DuringMeeting,
    EndingMeeting,
};

const char* kill_moment_name(KillMoment m) {
    switch (m) {
        case KillMoment::StartUp: return "during the start";
        case KillMoment::BeforeRecording: return "as the key goes down";
        case KillMoment::WhileRecording: return "while the take records";
        case KillMoment::RightAfterRelease: return "right after the release";
        case KillMoment::RequestInFlight: return "while the request waits for its answer";
        case KillMoment::AsTheAnswerArrives: return "as the answer arrives";
        case KillMoment::RetrySending: return "while the retry queue sends a kept take";
        case KillMoment::DuringMeeting: return "during a meeting";
        case KillMoment::EndingMeeting: return "as the meeting ends";
    }
    return "?";
}

// The takes config.db holds: History's rows by their take's file, and the
// retry queue's files.
struct KillLoopTakes {
    std::map<std::string, int> history;
    std::set<std::string> queued;
    int history_without_take = 0;
    std::string error;
};

// A database the killed application left in the middle of a commit has a
// hot journal, which a read-only connection may not roll back: it is read
// from a copy of it and its journal instead, rolled back there as the next
// start rolls the original back. The original is never written here.
vesk_lib::db::DbResult<vesk_lib::db::Connection> open_killed_db(const fs::path& db, const fs::path& scratch,
                                                                 int* copies = nullptr) {
    using vesk_lib::db::Connection;
    using vesk_lib::db::OpenMode;
    auto direct = Connection::open(db.string(), OpenMode::ReadOnly);
    if (direct) {
        // The journal is looked at on the first read, not at the open.
        auto probe = direct->prepare("SELECT count(*) FROM sqlite_master");
        auto row = probe ? probe->step() : vesk_lib::db::DbResult<bool>(std::unexpected(probe.error()));
        if (row || row.error().code != SQLITE_READONLY_ROLLBACK) return direct;
    } else if (direct.error().code != SQLITE_READONLY_ROLLBACK) {
        return direct;
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch, ec);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const fs::path from(db.string() + suffix);
        if (fs::exists(from)) fs::copy_file(from, scratch / (db.filename().string() + suffix), ec);
    }
    if (copies) ++*copies;
    return Connection::open((scratch / db.filename()).string(), OpenMode::ReadWriteCreate);
}

std::string integrity_of(const fs::path& db, const fs::path& scratch, int* copies) {
    auto conn = open_killed_db(db, scratch, copies);
    if (!conn) return "cannot open: " + conn.error().message;
    auto stmt = conn->prepare("PRAGMA integrity_check");
    if (!stmt) return "cannot check: " + stmt.error().message;
    std::string answer;
    while (true) {
        auto row = stmt->step();
        if (!row) return answer + "check failed: " + row.error().message;
        if (!*row) break;
        auto text = stmt->get_text(0);
        answer += (answer.empty() ? "" : "; ") + (text ? *text : std::string("?"));
    }
    return answer;
}

class KillLoop : public AppSession {
protected:
    fs::path data_dir() const { return dir / "data" / k_app_id; }
    fs::path meetings_dir() const { return data_dir() / "meetings"; }

    KillLoopTakes take_rows() const {
        KillLoopTakes rows;
        auto conn = open_killed_db(db_path(), dir / "db-copy");
        if (!conn) {
            rows.error = conn.error().message;
            return rows;
        }
        (void)conn->set_busy_timeout(5000);
        // One statement, one snapshot: a take moving from the queue to
        // History while the application runs is seen in one place.
        auto stmt = conn->prepare(
            "SELECT 'h', recording FROM history WHERE deleted_at IS NULL "
            "UNION ALL SELECT 'q', path FROM dictation_retries");
        if (!stmt) {
            rows.error = stmt.error().message;
            return rows;
        }
        while (true) {
            auto row = stmt->step();
            if (!row) {
                rows.error = row.error().message;
                break;
            }
            if (!*row) break;
            const auto where = stmt->get_text(0);
            const auto path = stmt->get_opt_text(1);
            if (!where || !path) continue;
            if (!*path)
                ++rows.history_without_take;
            else if (*where == "h")
                ++rows.history[**path];
            else
                rows.queued.insert(**path);
        }
        return rows;
    }

    std::size_t kept_in_history() const {
        std::size_t n = 0;
        for (const auto& [path, count] : take_rows().history) n += static_cast<std::size_t>(count);
        return n;
    }

    // The meeting ids of the lines in this run's log, in order.
    std::vector<std::string> ids_in_log(const std::regex& line) const {
        std::vector<std::string> ids;
        const std::string text = log_text();
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ids.push_back((*it)[1]);
        return ids;
    }

    // ---- Starting ----

    // A start with this run's log alone in the log file; the earlier runs'
    // logs are kept beside it for a person to read.
    void spawn_fresh() {
        std::error_code ec;
        if (fs::exists(log_file())) {
            std::ofstream(dir / "earlier-runs.log", std::ios::app) << "\n===== run " << starts << " =====\n"
                                                                   << log_text();
            fs::remove(log_file(), ec);
        }
        ++starts;
        started_at = std::chrono::steady_clock::now();
        spawn_app();
    }

    // Waits for the start's ready point: the key is listened to, the pages
    // and the meeting window have booted. False when the application ended
    // or the limit passed first.
    bool reach_ready() {
        const std::vector<std::string> lines = {"[setup] hotkey from config: \"LeftControl\"", "Hotkey listener started",
                                                "Vesk UI booting (label=main",
                                                "[overlay] booting in window label=recording-overlay",
                                                "[meetings] meeting window ready (hidden)"};
        const bool ready = eventually(
            [&] {
                if (!app->running()) return true;
                const std::string text = log_text();
                return std::all_of(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return text.find(l) != std::string::npos; });
            },
            k_start_limit);
        const bool alive = app->running();
        EXPECT_TRUE(ready && alive) << "start " << starts << (alive ? " did not reach its ready point in time"
                                                                     : " ended by itself, status " +
                                                                           std::to_string(app->wait_exit(1s)))
                                    << "\n" << log_text();
        if (!ready || !alive) return false;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started_at);
        last_start = took;
        slowest_start = std::max(slowest_start, took);
        // The main window comes to the front as its page boots; the user's
        // editor takes the keyboard back.
        (void)xdotool("windowactivate --sync " + editor_xid + " >/dev/null 2>&1");
        return true;
    }

    // ---- Driving ----

    // Holds the key and waits until the application records, the voice
    // playing from before the press.
    bool press_and_record() {
        voice = start_speaking();
        const std::size_t before = log_count(k_take_started);
        if (!xdotool("keydown Control_L")) return false;
        return eventually([&] { return log_count(k_take_started) > before; }, 60s);
    }

    // A take of `length` from the moment it records, then the release.
    bool speak_a_take(std::chrono::milliseconds length) {
        if (!press_and_record()) return false;
        std::this_thread::sleep_for(length);
        return xdotool("keyup Control_L");
    }

    // A whole dictation: spoken, released, and its text in History.
    void dictate_whole_take() {
        const std::size_t before = kept_in_history();
        const std::size_t acknowledged = log_count(k_acknowledged);
        ASSERT_TRUE(speak_a_take(std::chrono::milliseconds(uniform(1200, 2200)))) << log_text();
        ASSERT_TRUE(eventually([&] { return log_count(k_acknowledged) > acknowledged; }, 60s)) << log_text();
        ASSERT_TRUE(eventually([&] { return kept_in_history() > before; }, 60s)) << log_text();
        voice.reset();
    }

    // Starts a call's notes from the tray, through the introduction when
    // the page shows it (its acceptance may not have outlived a kill);
    // the meeting's id.
    std::string start_meeting() {
        const std::size_t before = ids_in_log(k_meeting_started).size();
        EXPECT_TRUE(eventually([&] { return choose_in_tray("Call"); }, 60s)) << read_all(dir / "tray.txt");
        bool introduced = false;
        EXPECT_TRUE(eventually(
            [&] {
                if (ids_in_log(k_meeting_started).size() > before) return true;
                introduced = shows("Vesk listens with you, not for anyone else.");
                return introduced;
            },
            60s))
            << screen_text() << "\n" << log_text();
        if (introduced) through_the_introduction();
        std::vector<std::string> ids;
        EXPECT_TRUE(eventually(
            [&] {
                ids = ids_in_log(k_meeting_started);
                return ids.size() > before;
            },
            60s))
            << screen_text() << "\n" << log_text();
        return ids.size() > before ? ids.back() : std::string();
    }

    // Drives the application up to the moment and kills it there.
    void drive_to(KillMoment moment) {
        switch (moment) {
            case KillMoment::StartUp:
                break;
            case KillMoment::BeforeRecording:
                voice = start_speaking();
                ASSERT_TRUE(xdotool("keydown Control_L"));
                pause_randomly(0, 300);
                break;
            case KillMoment::WhileRecording:
                ASSERT_TRUE(press_and_record()) << log_text();
                pause_randomly(0, 2500);
                break;
            case KillMoment::RightAfterRelease:
                ASSERT_TRUE(speak_a_take(std::chrono::milliseconds(uniform(1000, 2000)))) << log_text();
                pause_randomly(0, 400);
                break;
            case KillMoment::RequestInFlight: {
                const std::size_t before = log_count(k_requested);
                ASSERT_TRUE(speak_a_take(std::chrono::milliseconds(uniform(1000, 2000)))) << log_text();
                ASSERT_TRUE(eventually([&] { return log_count(k_requested) > before; }, 60s)) << log_text();
                pause_randomly(0, static_cast<int>(k_answer_delay.count()));
                break;
            }
            case KillMoment::AsTheAnswerArrives: {
                const std::size_t before = log_count(k_answered);
                ASSERT_TRUE(speak_a_take(std::chrono::milliseconds(uniform(1000, 2000)))) << log_text();
                ASSERT_TRUE(eventually([&] { return log_count(k_answered) > before; }, 60s)) << log_text();
                pause_randomly(0, 30);
                break;
            }
            case KillMoment::RetrySending: {
                // The queue's first pass comes 30 s after the start.
                const std::size_t before = service.count("/dictate");
                ASSERT_TRUE(eventually([&] { return service.count("/dictate") > before; }, 120s)) << log_text();
                pause_randomly(0, static_cast<int>(k_answer_delay.count()) + 100);
                break;
            }
            case KillMoment::DuringMeeting: {
                const std::string id = start_meeting();
                ASSERT_FALSE(id.empty());
                pause_randomly(0, 5000);
                break;
            }
            case KillMoment::EndingMeeting: {
                const std::string id = start_meeting();
                ASSERT_FALSE(id.empty());
                pause_randomly(500, 3000);
                ASSERT_TRUE(eventually([&] { return press("push button", "End"); }, 60s)) << read_all(dir / "press.txt");
                pause_randomly(0, 600);
                break;
            }
        }
    }

    // SIGKILL, and the application's web processes gone after it.
    void kill_now() {
        std::vector<pid_t> web;
        for (pid_t pid : vesk_test::descendants(app->pid()))
            if (vesk_test::executable_name(pid).starts_with("WebKit")) web.push_back(pid);
        app->signal(SIGKILL);
        ASSERT_NE(app->wait_exit(30s), -1) << "the application outlived SIGKILL";
        ++kills;
        // The key and the voice the killed run was given.
        (void)xdotool("keyup Control_L");
        voice.reset();
        EXPECT_TRUE(eventually(
            [&] {
                return std::all_of(web.begin(), web.end(),
                                   [](pid_t pid) { return vesk_test::executable_name(pid).empty(); });
            },
            60s))
            << "a web process outlived the killed application";
    }

    // ---- Checking, with the application down ----

    void check_databases() {
        for (const fs::path& db : {db_path(), data_dir() / "dictionary.db"}) {
            if (!fs::exists(db)) {
                EXPECT_FALSE(databases_seen.contains(db.filename().string())) << db << " is gone";
                continue;
            }
            databases_seen.insert(db.filename().string());
            EXPECT_EQ(integrity_of(db, dir / "db-copy", &rolled_back_copies), "ok") << db;
        }
    }

    // `acknowledged` takes of the run just ended were acknowledged; none
    // that was acknowledged or kept before may be gone or be there twice.
    void check_takes(std::size_t acknowledged) {
        const KillLoopTakes rows = take_rows();
        ASSERT_EQ(rows.error, "");
        // Every take here is saved, so a row without its take is one whose
        // writing was cut off with the take still queued, to be sent again.
        EXPECT_EQ(rows.history_without_take, 0) << "History rows without their take";
        unlinked_rows = std::max(unlinked_rows, static_cast<std::size_t>(rows.history_without_take));
        std::set<std::string> present;
        for (const auto& [path, count] : rows.history) {
            const int times = count + (rows.queued.contains(path) ? 1 : 0);
            if (times > 1 && duplicated.insert(path).second)
                ADD_FAILURE() << path << " is in History " << count << " time(s) and "
                              << (rows.queued.contains(path) ? "still" : "not") << " in the retry queue";
            present.insert(path);
        }
        present.insert(rows.queued.begin(), rows.queued.end());
        std::size_t fresh = 0;
        for (const auto& path : present) fresh += known_takes.contains(path) ? 0 : 1;
        for (const auto& path : known_takes)
            if (!present.contains(path) && lost_takes.insert(path).second)
                ADD_FAILURE() << path << " was kept and is gone from History and the retry queue";
        if (fresh < acknowledged) {
            ADD_FAILURE() << acknowledged << " take(s) acknowledged and only " << fresh << " kept";
            lost_unseen += acknowledged - fresh;
        }
        known_takes.insert(present.begin(), present.end());
        acknowledged_takes += acknowledged;
    }

    // The journal lines the run just ended reported as written, then every
    // meeting's journal: it still reads back whatever it read back before.
    void check_journals() {
        const std::string text = log_text();
        for (const auto& id : ids_in_log(k_meeting_started)) started_meetings.insert(id);
        for (const auto& id : ids_in_log(k_meeting_ended)) {
            const bool not_written = std::any_of(std::begin(k_stop_not_written), std::end(k_stop_not_written),
                                                 [&](std::string_view l) { return text.find(l) != std::string::npos; });
            if (!not_written) ended_meetings.insert(id);
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(meetings_dir(), ec)) {
            if (!fs::exists(entry.path() / vesk_lib::meetings::store::k_index_file_name)) continue;
            const std::string id = entry.path().filename().string();
            auto read = vesk_lib::meetings::store::read_index(entry.path());
            ASSERT_TRUE(read) << id << ": " << read.error();
            const auto& now = *read;
            auto& before = journals[id];
            EXPECT_TRUE(now.size() >= before.size() && std::equal(before.begin(), before.end(), now.begin()))
                << "the journal of " << id << " no longer reads back what it did (" << before.size()
                << " lines then, " << now.size() << " now)";
            before = now;
        }
        journal_lines_acknowledged = 0;
        for (const auto& id : started_meetings) {
            const auto& lines = journals[id];
            auto has = [&](auto pred) { return std::any_of(lines.begin(), lines.end(), pred); };
            EXPECT_TRUE(has([](const Entry& e) { return std::holds_alternative<Entry::Meta>(e.value); }))
                << "the started meeting " << id << " has no setup line";
            EXPECT_TRUE(has([](const Entry& e) {
                const auto* s = std::get_if<Entry::Start>(&e.value);
                return s && !s->resume;
            })) << "the started meeting " << id << " has no start line";
            journal_lines_acknowledged += 3;
            if (ended_meetings.contains(id)) {
                EXPECT_TRUE(has([](const Entry& e) { return std::holds_alternative<Entry::Stop>(e.value); }))
                    << "the meeting " << id << " ended without its stop line";
                ++journal_lines_acknowledged;
            }
            // A chunk is sent only once its close line is written.
            if (const auto server = service.meeting(id)) {
                for (const auto& chunk : server->chunks) {
                    const auto ch = vesk_lib::meetings::store::channel_from_text(chunk.channel);
                    EXPECT_TRUE(has([&](const Entry& e) {
                        const auto* c = std::get_if<Entry::Close>(&e.value);
                        return c && ch && c->ch == *ch && c->seq == chunk.seq;
                    })) << "the service holds " << chunk.channel << " chunk " << chunk.seq << " of " << id
                        << ", whose close line the journal lacks";
                    journal_lines_acknowledged += 2;
                }
            }
        }
    }

    // ---- The seeded moments ----

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    // The random kill delays are the one wait here that is not for an event.
    void pause_randomly(int low_ms, int high_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(uniform(low_ms, high_ms))); }

    KillMoment draw_moment(bool takes_queued) {
        // Weighted: the take's own steps most, the slow ones (a meeting, the
        // retry queue's first pass 30 s after the start) less.
        static const std::vector<std::pair<KillMoment, int>> weights = {
            {KillMoment::StartUp, 3},           {KillMoment::BeforeRecording, 2},    {KillMoment::WhileRecording, 3},
            {KillMoment::RightAfterRelease, 3}, {KillMoment::RequestInFlight, 3},    {KillMoment::AsTheAnswerArrives, 3},
            {KillMoment::RetrySending, 1},      {KillMoment::DuringMeeting, 1},      {KillMoment::EndingMeeting, 1}};
        int total = 0;
        for (const auto& [m, w] : weights) total += w;
        int pick = uniform(0, total - 1);
        for (const auto& [m, w] : weights) {
            if (pick < w) return m == KillMoment::RetrySending && !takes_queued ? KillMoment::RequestInFlight : m;
            pick -= w;
        }
        return KillMoment::StartUp;
    }

    std::mt19937_64 rng;
    std::unique_ptr<vesk_test::BackgroundTool> voice;
    std::chrono::steady_clock::time_point started_at;
    std::chrono::milliseconds last_start{3000};
    std::chrono::milliseconds slowest_start{0};
    int starts = 0;
    int kills = 0;
    std::set<std::string> databases_seen;
    std::set<std::string> known_takes;
    std::set<std::string> lost_takes;
    std::set<std::string> duplicated;
    std::size_t lost_unseen = 0;
    std::size_t unlinked_rows = 0;
    std::size_t acknowledged_takes = 0;
    std::set<std::string> started_meetings;
    std::set<std::string> ended_meetings;
    std::map<std::string, std::vector<Entry>> journals;
    std::size_t journal_lines_acknowledged = 0;
    // Databases found with a hot journal after a kill, checked on a copy.
    int rolled_back_copies = 0;
};

}  // namespace

TEST_F(KillLoop, EveryAcknowledgedTakeAndJournalLineOutlivesKillsAtRandomMoments) {
    const auto wanted = static_cast<int>(env_number("VESK_KILLS", k_default_kills));
    const std::uint64_t seed = env_number("VESK_KILL_SEED", k_default_seed);
    std::cout << "[kill loop] " << wanted << " kills, seed " << seed << " (VESK_KILLS=" << wanted
              << " VESK_KILL_SEED=" << seed << " repeats them)" << std::endl;
    RecordProperty("kill_seed", std::to_string(seed));
    rng.seed(seed);
    const auto began = std::chrono::steady_clock::now();

    service.set_default("/dictate", vesk_test::Reply{.status = 200,
                                                     .body = R"({"text":"kept through the kill"})",
                                                     .delay = k_answer_delay});
    extra_env.push_back("VESK_FEATURES=meetings");
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    focus_editor();

    for (int cycle = 1; cycle <= wanted && !HasFatalFailure(); ++cycle) {
        const KillMoment moment = draw_moment(!take_rows().queued.empty());
        const bool take_first = moment != KillMoment::StartUp && uniform(0, 1) == 1;
        SCOPED_TRACE("kill " + std::to_string(cycle) + " of " + std::to_string(wanted) + ", seed " +
                     std::to_string(seed) + ", " + kill_moment_name(moment) + (take_first ? " after a whole take" : ""));
        spawn_fresh();
        if (moment == KillMoment::StartUp) {
            pause_randomly(0, static_cast<int>(last_start.count()));
            ASSERT_TRUE(app->running()) << "start " << starts << " ended by itself\n" << log_text();
        } else {
            ASSERT_TRUE(reach_ready());
            if (take_first) {
                ASSERT_NO_FATAL_FAILURE(dictate_whole_take());
            }
            ASSERT_NO_FATAL_FAILURE(drive_to(moment));
            ASSERT_TRUE(app->running()) << "the application ended by itself\n" << log_text();
        }
        ASSERT_NO_FATAL_FAILURE(kill_now());

        std::size_t acknowledged = log_count(k_acknowledged);
        for (const auto line : k_not_kept) acknowledged -= std::min(acknowledged, log_count(line));
        check_databases();
        ASSERT_NO_FATAL_FAILURE(check_takes(acknowledged));
        ASSERT_NO_FATAL_FAILURE(check_journals());
        std::cout << "[kill loop] kill " << cycle << " " << kill_moment_name(moment)
                  << (take_first ? " after a whole take" : "") << ": " << acknowledged << " take(s) acknowledged, "
                  << take_rows().queued.size() << " queued" << std::endl;
    }

    // A last start, answering at once: the retry queue's pass sends what the
    // kills left, and the application quits cleanly.
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"kept through the kill"})"));
    spawn_fresh();
    ASSERT_TRUE(reach_ready());
    EXPECT_TRUE(eventually([&] { return take_rows().queued.empty(); }, 300s))
        << take_rows().queued.size() << " take(s) still queued\n" << log_text();
    app->stop();
    ASSERT_FALSE(app->running());
    check_databases();
    check_takes(log_count(k_acknowledged));
    check_journals();

    const KillLoopTakes rows = take_rows();
    EXPECT_TRUE(rows.queued.empty());
    for (const auto& path : known_takes)
        EXPECT_EQ(rows.history.contains(path) ? rows.history.at(path) : 0, 1) << path << " in History";

    const auto minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;
    std::cout << "[kill loop] seed " << seed << ": " << kills << " kills, " << acknowledged_takes
              << " takes acknowledged (" << known_takes.size() << " kept), "
              << lost_takes.size() + lost_unseen << " lost, " << duplicated.size() + unlinked_rows << " duplicated; "
              << started_meetings.size() << " meetings, " << journal_lines_acknowledged
              << " journal lines acknowledged; " << rolled_back_copies
              << " database(s) left mid-commit, checked rolled back; " << starts << " starts, the slowest "
              << std::chrono::duration<double>(slowest_start).count() << " s; " << minutes << " min" << std::endl;
}
