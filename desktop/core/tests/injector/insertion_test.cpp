// Text insertion on the fake clipboard, keyboard and windows: what reaches
// the clipboard and the keyboard, in which order and with which waits, what
// the user's clipboard holds afterwards, and what the callers are told.
//
// The clock of these tests returns from every sleep at once and writes it
// to one timeline with the clipboard writes and the key strokes, so a case
// can state the whole sequence. Sleeps of a held length wait until the test
// lets them go, which keeps a restore pending while another insertion runs.

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "injector/hook_state.h"
#include "injector/insertion.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_window_system.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"
#include "util/json.h"
#include "windows/desktop_functions.h"

namespace {

namespace inj = vesk_lib::injector::linux;
namespace hotkey = vesk_lib::hotkey;
using namespace std::chrono_literals;
using inj::ClipboardSnapshot;
using vesk::platform::ClipboardImage;
using vesk::platform::FakeClipboard;
using vesk::platform::FakeClipboardContent;
using vesk::platform::FakeKeyboard;
using vesk::platform::FakeWindowSystem;
using vesk::platform::Key;
using vesk::platform::KeyDirection;
using vesk::platform::TopLevelWindow;
using vesk_lib::Json;
using Entries = std::vector<std::string>;

// Window ids turn into app keys when written in decimal. The correction snapshot further down
// spells this one out as "4242", while the paste_text cases derive it with std::to_string, so a
// new number here has to be carried over to the literal by hand.
constexpr std::int64_t k_notes_window = 4242;
constexpr std::int64_t k_terminal = 5151;
constexpr std::int64_t k_own_window = 900;
constexpr std::uint32_t k_own_pid = 1000;
// This is the id the fixture asks for. The tests compare against own_key, which SetUp reads back
// from own_app_id() after setting it, so they follow whatever form the window functions report.
constexpr const char* k_own_key_wanted = "com.plinox.vesk.test";

// Entries come from the test thread and from the thread that waits out a restore delay, so every
// access takes the mutex. The order of entries is the order in which the calls reached add().
class Timeline {
public:
    void add(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so a caller can compare it while a pending restore still
    // appends. Two calls in a row may therefore differ unless wait_for_insertions() came first.
    Entries entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // The entries that begin with the prefix.
    Entries with_prefix(const std::string& prefix) const {
        Entries out;
        // The loop runs over the copy that entries() returned, so m_mutex is not held while the
        // prefixes are compared and entries() can lock it without a deadlock.
        for (auto& e : entries())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    Entries m_entries;
};

// Time moves only through sleep_for(), by exactly the length asked for. A timeout of 2 s is thus a
// fixed number of entries instead of a real wait, and the time read inside a test depends on
// nothing but the sleeps before it.
class TimelineClock final : public vesk_lib::clock::Clock {
public:
    explicit TimelineClock(Timeline& timeline) : m_timeline(timeline) {}

    // Wall time is a fixed base plus the slept time: after a single sleep of 500 ms it reads
    // 1'700'000'000'500. In nanoseconds that is about 1.7e18, which still fits a signed 64-bit
    // integer.
    std::int64_t now_ms() override { return 1'700'000'000'000 + monotonic_ms(); }
    std::int64_t now_ns() override { return now_ms() * 1'000'000; }
    std::int64_t monotonic_ms() override {
        std::lock_guard lock(m_mutex);
        return m_mono_ms;
    }
    // The entry is written and the time advanced before the sleep can be held, so a held sleep
    // shows on the timeline when it starts and adds nothing when it is let go. The timeline's
    // mutex is taken inside this one; Timeline calls nothing back, so the two locks cannot cross.
    void sleep_for(std::chrono::milliseconds duration) override {
        std::function<void(std::chrono::milliseconds)> hook;
        {
            std::unique_lock lock(m_mutex);
            m_timeline.add(fmt::format("sleep {}", duration.count()));
            m_mono_ms += duration.count();
            // The hook is copied under the lock and called after it is dropped, so it may use the
            // clock itself. A sleep that is being held keeps the hook that was set when it began.
            hook = m_on_sleep;
            // The predicate is tested before the first wait, so a length that is not held passes
            // straight through. Holding goes by length alone: two sleeps of 500 ms on different
            // threads are both stopped by one hold(500ms).
            m_released.wait(lock, [&] { return !m_held.contains(duration.count()); });
        }
        if (hook) hook(duration);
    }

    // Sleeps of this length wait until release_all().
    void hold(std::chrono::milliseconds duration) {
        // Has to be called before the operation whose sleep it should stop. A sleep that has
        // already passed its check is not called back.
        std::lock_guard lock(m_mutex);
        m_held.insert(duration.count());
    }
    void release_all() {
        {
            std::lock_guard lock(m_mutex);
            m_held.clear();
        }
        // Several threads may be waiting on different lengths, and since the whole set was cleared
        // they can all go on. Sleeps that start later run through at once until hold() is called
        // again.
        m_released.notify_all();
    }
    // Runs after every sleep, on the sleeping thread.
    void on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
        std::lock_guard lock(m_mutex);
        m_on_sleep = std::move(hook);
    }

private:
    Timeline& m_timeline;
    // Guards the time, the held lengths and the hook. The timeline reference is fixed at
    // construction and has its own lock.
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::int64_t m_mono_ms = 0;
    std::set<std::int64_t> m_held;
    std::function<void(std::chrono::milliseconds)> m_on_sleep;
};

// The fake clipboard (or PRIMARY), with every write of ours on the timeline.
class TimelineClipboard final : public vesk::platform::Clipboard {
public:
    // `name` begins each entry: "clipboard", or "primary" for PRIMARY.
    TimelineClipboard(Timeline& timeline, std::shared_ptr<FakeClipboard> inner, std::string name = "clipboard")
        : m_timeline(timeline), m_inner(std::move(inner)), m_name(std::move(name)) {}

    // Reads pass through without an entry, so the expected sequences list writes only. Tests that
    // play another program set the content on the inner fake directly, which keeps those changes
    // off the timeline too.
    vesk::platform::ClipboardResult<std::vector<std::string>> read_files() override { return m_inner->read_files(); }
    vesk::platform::ClipboardResult<std::string> read_text() override { return m_inner->read_text(); }
    vesk::platform::ClipboardResult<ClipboardImage> read_image() override { return m_inner->read_image(); }
    vesk::platform::ClipboardResult<void> write_files(const std::vector<std::string>& paths) override {
        return logged(m_inner->write_files(paths), fmt::format("clipboard files {}", fmt::join(paths, ",")));
    }
    vesk::platform::ClipboardResult<void> write_text(const std::string& text) override {
        // The inner fake gets the write first, because its result decides whether the entry ends
        // in " refused". An empty text is recorded as "clipboard text " with the trailing space,
        // and the expected lists below rely on that space.
        return logged(m_inner->write_text(text), "clipboard text " + text);
    }
    vesk::platform::ClipboardResult<void> write_image(const ClipboardImage& image) override {
        return logged(m_inner->write_image(image), fmt::format("clipboard image {}x{}", image.width, image.height));
    }
    // A put-back shows as the write it is, or as kept when it skipped.
    vesk::platform::ClipboardResult<vesk::platform::PutBackOutcome> put_back(
        const std::optional<vesk::platform::ClipboardContent>& content, vesk::platform::PutBack when) override {
        using Format = vesk::platform::ClipboardContent::Format;
        // The entry has to tell four outcomes apart: content written back, "none" when there was
        // no content to give back, "kept" when the fake skipped the write, and the intended write
        // with " refused" when it failed. The result is needed first because the last two depend
        // on it.
        auto result = m_inner->put_back(content, when);
        std::string entry = m_name + " none";
        if (content && content->format == Format::Text) entry = m_name + " text " + content->text;
        if (content && content->format == Format::Files)
            entry = fmt::format("{} files {}", m_name, fmt::join(content->files, ","));
        if (content && content->format == Format::Image)
            entry = fmt::format("{} image {}x{}", m_name, content->image.width, content->image.height);
        // Skipped replaces the description of the content, since nothing was written. A skipped
        // text on PRIMARY reads "primary kept", whatever text was offered.
        if (result && *result == vesk::platform::PutBackOutcome::Skipped) entry = m_name + " kept";
        m_timeline.add(result ? entry : entry + " refused");
        return result;
    }
    void hand_over() override {
        m_inner->hand_over();
        // Begins with "hand over" instead of the clipboard's name, so filters on the prefix
        // "clipboard" count writes and put-backs but not the hand-over at exit.
        m_timeline.add("hand over " + m_name);
    }

private:
    vesk::platform::ClipboardResult<void> logged(vesk::platform::ClipboardResult<void> result, std::string entry) {
        // The callers build their entries with a leading "clipboard", and this swaps just those
        // nine characters. For PRIMARY "clipboard text ls -l" becomes "primary text ls -l", and
        // the word "clipboard" inside the text itself is left alone.
        if (m_name != "clipboard") entry.replace(0, std::string_view("clipboard").size(), m_name);
        m_timeline.add(result ? entry : entry + " refused");
        return result;
    }
    Timeline& m_timeline;
    std::shared_ptr<FakeClipboard> m_inner;
    std::string m_name;
};

// The fake keyboard, with every stroke on the timeline. One stroke can be
// refused on its own (the strokes after it are accepted again), and the
// focused program can react to strokes.
class TimelineKeyboard final : public vesk::platform::Keyboard {
public:
    TimelineKeyboard(Timeline& timeline, std::shared_ptr<FakeKeyboard> inner)
        : m_timeline(timeline), m_inner(std::move(inner)) {}

    vesk::platform::KeyboardResult<void> run_hook(vesk::platform::KeyCallback callback) override {
        return m_inner->run_hook(std::move(callback));
    }
    void stop_hook() override { m_inner->stop_hook(); }
    vesk::platform::KeyboardResult<void> set_swallowed_chords(std::vector<vesk::platform::KeyChord> chords) override {
        return m_inner->set_swallowed_chords(std::move(chords));
    }
    // A stroke counts as announced only if the full window still lies ahead of the hook's clock.
    // With a window of 300 ms and a mark of 1300, a stroke at 1000 is announced and one at 1001 is
    // not, so an old announcement does not cover later strokes once that clock has moved.
    vesk::platform::KeyboardResult<void> send_key(Key key, KeyDirection direction) override {
        // Announced means: the hook ignores presses for 300 ms from now.
        const bool announced = hotkey::synthetic_until().load() >= hotkey::hook_clock_ms() + hotkey::k_synthetic_window_ms;
        std::function<void(Key, KeyDirection)> react;
        bool refuse = false;
        {
            std::lock_guard lock(m_mutex);
            // The index is compared before the counter goes up, and a refused stroke is counted as
            // well. When stroke 3 is refused, a second try of the same key is stroke 4 and goes
            // through, which is how the tests see a release being repeated.
            refuse = m_refuse_at && *m_refuse_at == m_attempts;
            ++m_attempts;
            if (!announced) ++m_unannounced;
            react = m_react;
        }
        // A refusal made here does not reach the inner fake. The inner fake can also fail by
        // itself through fail_send_after(), and both ways end in the same " refused" entry.
        auto result = refuse ? std::unexpected(std::string("refused")) : m_inner->send_key(key, direction);
        m_timeline.add(fmt::format("{} {}{}", vesk::platform::key_name(key), direction == KeyDirection::Down ? "down" : "up",
                                   result ? "" : " refused"));
        // The reaction runs on the sending thread before send_key() returns and outside the lock.
        // Whatever the focused program does in it is therefore finished before the next stroke is
        // sent. A refused stroke causes no reaction.
        if (result && react) react(key, direction);
        return result;
    }

    // Refuses the stroke with this index (0 = the first one sent).
    void refuse_stroke(std::size_t index) {
        // Counts from the construction of this keyboard and stays set. Table tests build a new
        // TimelineKeyboard for each case, so that index 0 is that case's first stroke and no
        // refusal carries over.
        std::lock_guard lock(m_mutex);
        m_refuse_at = index;
    }
    void on_stroke(std::function<void(Key, KeyDirection)> react) {
        std::lock_guard lock(m_mutex);
        m_react = std::move(react);
    }
    int unannounced() const {
        std::lock_guard lock(m_mutex);
        return m_unannounced;
    }

private:
    Timeline& m_timeline;
    std::shared_ptr<FakeKeyboard> m_inner;
    mutable std::mutex m_mutex;
    std::optional<std::size_t> m_refuse_at;
    std::size_t m_attempts = 0;
    int m_unannounced = 0;
    std::function<void(Key, KeyDirection)> m_react;
};

// The strokes with the pause that follows each.
Entries strokes(std::initializer_list<const char*> keys) {
    // Each key yields two entries, so the four strokes of Ctrl+C become eight, ending in a "sleep
    // 6" after the last release. A refused stroke has no pause after it, which is why the failure
    // cases write their lists out by hand.
    Entries out;
    for (const char* k : keys) {
        out.push_back(k);
        out.push_back("sleep 6");
    }
    return out;
}

// A paste's strokes go one after another: each is through the server before
// the next is sent, and the server hands them on in that order.
Entries paste_strokes(std::initializer_list<const char*> keys) { return Entries(keys.begin(), keys.end()); }

// Flattens the parts in the order given, so an expected sequence can be put together from
// clipboard entries, a shortcut and a delay without nesting.
Entries join(std::initializer_list<Entries> parts) {
    Entries out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The two paste shortcuts have no pauses, while copy and undo have one after every stroke.
// Changing the pacing of either group in the injector changes these constants and with them most
// expected sequences below. In each shortcut the modifier goes down first and comes up last.
const Entries k_ctrl_v = paste_strokes({"ControlLeft down", "KeyV down", "KeyV up", "ControlLeft up"});
const Entries k_shift_insert = paste_strokes({"ShiftLeft down", "Insert down", "Insert up", "ShiftLeft up"});
const Entries k_ctrl_c = strokes({"ControlLeft down", "KeyC down", "KeyC up", "ControlLeft up"});
const Entries k_ctrl_z = strokes({"ControlLeft down", "KeyZ down", "KeyZ up", "ControlLeft up"});

// Sets the text and leaves files, image and the other-format flag at their defaults. Comparing
// whole contents with it thus also checks that no other format was left on the clipboard.
FakeClipboardContent text_content(std::string text) {
    FakeClipboardContent c;
    c.text = std::move(text);
    return c;
}

// Two pixels in one row with eight bytes of data, all different, so a snapshot that mixed up or
// cut the bytes would not compare equal. The timeline shows just the size, "2x1".
const ClipboardImage k_image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::string k_old_selection = "rm -rf build\n";

enum class Front { None, Editor, Terminal, Own };

class Insertion : public ::testing::Test {
protected:
    // The fakes go in before any state is reset, and the starting contents are set on the inner
    // fakes at the end, so they leave no entries. The injector and hotkey state is shared by the
    // whole process, so it has to be cleared here or an earlier test's modifier flags and last
    // insertion would leak in.
    void SetUp() override {
        // install_clock() hands back the clock it replaces. It is kept so that TearDown can put it
        // in place again for tests that do not use this fixture.
        previous_clock = vesk_lib::clock::install_clock(clock);
        vesk::platform::install_clipboard(std::make_shared<TimelineClipboard>(timeline, fake_clipboard));
        vesk::platform::install_primary_selection(
            std::make_shared<TimelineClipboard>(timeline, fake_primary, "primary"));
        vesk::platform::install_keyboard(keyboard);
        vesk::platform::install_window_system(windows);
        windows->set_current_process_id(k_own_pid);
        windows->open_window(TopLevelWindow{k_notes_window, 77, "notes.txt", "Gedit"});
        windows->open_window(TopLevelWindow{k_terminal, 78, "bash", "XTerm"});
        windows->open_window(TopLevelWindow{k_own_window, k_own_pid, "Vesk", "Vesk"});
        windows->set_process_path(77, "/usr/bin/gedit");
        windows->set_process_path(78, "/usr/bin/xterm");
        windows->set_process_path(k_own_pid, "/usr/bin/vesk");
        vesk_lib::win::set_own_app_id(k_own_key_wanted);
        own_key = vesk_lib::win::own_app_id();
        inj::reset_for_tests();
        hotkey::clear_last_insertion();
        hotkey::synthetic_until().store(0);
        for (auto& flag : hotkey::modifier_flags()) flag.store(false);
        fake_clipboard->set_content(text_content("user's words"));
        fake_primary->set_content(text_content(k_old_selection));
        front(Front::Editor);
    }
    void TearDown() override {
        // Held sleeps are let go first, because a test that stopped at a failed ASSERT may leave a
        // restore waiting and wait_for_insertions() would then not return. The fakes are taken
        // away only after the pending restores have run on them, and the clock goes last.
        clock->release_all();
        inj::wait_for_insertions();
        for (auto& flag : hotkey::modifier_flags()) flag.store(false);
        hotkey::clear_last_insertion();
        inj::reset_for_tests();
        vesk::platform::install_clipboard(nullptr);
        vesk::platform::install_primary_selection(nullptr);
        vesk::platform::install_keyboard(nullptr);
        vesk::platform::install_window_system(nullptr);
        vesk_lib::clock::install_clock(previous_clock);
    }

    void front(Front f) {
        switch (f) {
            case Front::None: windows->clear_foreground(); break;
            case Front::Editor: windows->set_foreground(k_notes_window); break;
            case Front::Terminal: windows->set_foreground(k_terminal); break;
            case Front::Own: windows->set_foreground(k_own_window); break;
        }
    }

    // The focused program copies its selection when it sees Ctrl+C (or
    // Ctrl+Shift+C) go down; nothing selected copies nothing.
    void select_in_program(std::optional<std::string> selection) {
        // The handler takes the selection by value because it outlives this call, and it replaces
        // the handler set before. It writes to the inner fake, so the program's copy leaves no
        // timeline entry and is on the clipboard before "KeyC up" is sent.
        keyboard->on_stroke([this, selection](Key key, KeyDirection direction) {
            if (key == Key::C && direction == KeyDirection::Down && selection)
                fake_clipboard->set_content(text_content(*selection));
        });
    }

    // Runs the operation to its end, restore included.
    template <class F>
    auto settled(F&& op) {
        // The operation answers while its restore may still be waiting, so the result is taken
        // first and the wait follows. Without the wait, checks of the timeline or of the final
        // clipboard would race with the restoring thread.
        auto result = op();
        inj::wait_for_insertions();
        return result;
    }

    // Declared ahead of the clock, clipboards and keyboard because they hold a reference to it:
    // members are built in this order and destroyed in reverse. In the same way fake_keyboard has
    // to stand before the keyboard that wraps it.
    Timeline timeline;
    std::shared_ptr<TimelineClock> clock = std::make_shared<TimelineClock>(timeline);
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
    std::shared_ptr<FakeClipboard> fake_clipboard = std::make_shared<FakeClipboard>();
    // PRIMARY: an old mouse selection whose line feed would run it in a shell.
    std::shared_ptr<FakeClipboard> fake_primary = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeKeyboard> fake_keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<TimelineKeyboard> keyboard = std::make_shared<TimelineKeyboard>(timeline, fake_keyboard);
    std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
    std::string own_key;
    vesk_test::LogCapture logs;
};

// ---- snapshot and restore ----------------------------------------------------------

TEST_F(Insertion, SnapshotKeepsTheFirstFormatThatQualifiesAndRestoreWritesItBack) {
    // Each content lists files, text, image and the other-format flag in that order. The expected
    // snapshot holds one format at most, so a clipboard with files and text comes back with the
    // files alone, and one with nothing usable comes back as an empty text.
    struct Case {
        const char* label;
        FakeClipboardContent content;
        bool reads_fail;
        ClipboardSnapshot expected;
        const char* restored_entry;
        const char* kind;
    };
    const std::vector<std::string> files = {"/home/u/a.txt", "/home/u/b c.pdf"};
    const Case cases[] = {
        {"files beat text and image", {files, "text", k_image, false}, false, ClipboardSnapshot::of_files(files),
         "clipboard files /home/u/a.txt,/home/u/b c.pdf", "file list"},
        {"text beats image", {std::nullopt, "text", k_image, false}, false, ClipboardSnapshot::of_text("text"),
         "clipboard text text", "text"},
        {"an empty file list is no file list", {std::vector<std::string>{}, "text", std::nullopt, false}, false,
         ClipboardSnapshot::of_text("text"), "clipboard text text", "text"},
        {"an empty text is no text", {std::nullopt, "", k_image, false}, false, ClipboardSnapshot::of_image(k_image),
         "clipboard image 2x1", "image"},
        {"only an image", {std::nullopt, std::nullopt, k_image, false}, false, ClipboardSnapshot::of_image(k_image),
         "clipboard image 2x1", "image"},
        {"only other formats", {std::nullopt, std::nullopt, std::nullopt, true}, false, ClipboardSnapshot{},
         "clipboard text ", "empty clipboard"},
        {"nothing at all", {}, false, ClipboardSnapshot{}, "clipboard text ", "empty clipboard"},
        {"reads that fail", {files, "text", k_image, false}, true, ClipboardSnapshot{}, "clipboard text ",
         "empty clipboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake_clipboard->set_content(c.content);
        // The failure is switched on after the content is set, so the formats are there but cannot
        // be read. It is lifted again right after the snapshot because the restore below needs a
        // working clipboard.
        if (c.reads_fail) fake_clipboard->fail_reads("busy");
        const ClipboardSnapshot snapshot = inj::snapshot_clipboard();
        fake_clipboard->heal();
        EXPECT_EQ(snapshot, c.expected);

        timeline.clear();
        // Something else is put on the clipboard so that the restore has to replace it. This
        // content does not come from our own write, and the restore still goes through: called
        // directly, restore_clipboard() does not skip as the delayed restore of a paste does.
        fake_clipboard->set_content(text_content("inserted"));
        inj::restore_clipboard(snapshot);
        EXPECT_EQ(timeline.entries(), Entries{c.restored_entry});
        EXPECT_TRUE(logs.contains(fmt::format("[injector] clipboard restored ({})", c.kind)));
    }
}

TEST_F(Insertion, AFailedRestoreIsOnlyLogged) {
    fake_clipboard->fail_writes("The native clipboard is not accessible due to being held by another party.");
    // There is no status to look at, since the operation the restore belongs to has already been
    // answered by then. The log line with the format and the facility's error is the whole report.
    inj::restore_clipboard(ClipboardSnapshot::of_text("mine"));
    EXPECT_TRUE(logs.contains("[injector] clipboard restore (text) failed: The native clipboard is not accessible "
                              "due to being held by another party."));
}

TEST_F(Insertion, AReleasedClipboardRefusesWritesAndReadsAsEmpty) {
    // A release lasts until the state is reset. Writes answer with an error, reads give an empty
    // snapshot, and a restore does nothing at all, not even logging that it restored.
    inj::release_clipboard();
    EXPECT_EQ(inj::set_clipboard_text("x"), vesk_lib::fail("clipboard unavailable"));
    EXPECT_EQ(inj::snapshot_clipboard(), ClipboardSnapshot{});
    inj::restore_clipboard(ClipboardSnapshot::of_text("mine"));
    EXPECT_EQ(settled([] { return inj::paste_text_into_focus("hello"); }), vesk_lib::fail("clipboard unavailable"));
    // The program would answer Ctrl+C with a selection, so an empty result here comes from the
    // released clipboard and not from a lack of selected text.
    select_in_program("selected words");
    EXPECT_EQ(settled([] { return inj::copy_selection(); }), std::nullopt);
    EXPECT_TRUE(timeline.with_prefix("clipboard").empty());
    EXPECT_TRUE(logs.matching("clipboard restored").empty());
}

TEST_F(Insertion, TheExitHandsOnTheUsersClipboardOnceAPendingRestoreHasRun) {
    front(Front::Terminal);
    // Keeps the restore of the paste waiting, so the paste returns while our text is still on both
    // the clipboard and PRIMARY. A terminal is in front because only then does PRIMARY take part.
    clock->hold(inj::k_paste_restore_delay);
    ASSERT_EQ(inj::paste_text_into_focus("ls -l"), vesk_lib::Status{});
    // The release runs on its own thread because it is expected to block until the restore is
    // done, and the test thread has to stay free to let that restore go.
    auto released = std::async(std::launch::async, [] { inj::release_clipboard(); });
    // Handing on now would hand on our text instead of the user's.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake_clipboard->hand_overs(), 0);
    clock->release_all();
    released.get();
    const Entries entries = timeline.entries();
    // Guards the iterator arithmetic below, which would step in front of the first entry if fewer
    // than four were recorded. Only the tail matters here: both put-backs come before either
    // hand-over.
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(Entries(entries.end() - 4, entries.end()),
              (Entries{"clipboard text user's words", "primary text " + k_old_selection, "hand over clipboard",
                       "hand over primary"}));
    EXPECT_EQ(fake_clipboard->hand_overs(), 1);
    EXPECT_EQ(fake_primary->hand_overs(), 1);
    EXPECT_EQ(inj::set_clipboard_text("x"), vesk_lib::fail("clipboard unavailable"));
}

TEST_F(Insertion, AFailedWriteNamesTheFacilitysError) {
    // The error a caller sees is a fixed prefix followed by the facility's own words, unchanged.
    // Other tests build on this form, for example "clipboard set failed: busy".
    fake_clipboard->fail_writes("Unknown error while interacting with the clipboard: no display");
    EXPECT_EQ(inj::set_clipboard_text("x"),
              vesk_lib::fail("clipboard set failed: Unknown error while interacting with the clipboard: no display"));
}

// ---- pasting -----------------------------------------------------------------------

TEST_F(Insertion, APastePutsTheUsersClipboardBack500msAfterTheKeys) {
    // before and after differ in one case only: a format that cannot be saved is lost, and the
    // user ends up with an empty text instead of the inserted one.
    struct Case {
        const char* label;
        Front window;
        FakeClipboardContent before;
        Entries keys;
        Entries restore;
        FakeClipboardContent after;
    };
    FakeClipboardContent files;
    files.files = std::vector<std::string>{"/home/u/a.txt"};
    FakeClipboardContent rich;
    rich.other_format = true;
    const Case cases[] = {
        {"an editor gets Ctrl+V", Front::Editor, text_content("user's words"), k_ctrl_v,
         {"clipboard text user's words"}, text_content("user's words")},
        {"a file list comes back as a file list", Front::Editor, files, k_ctrl_v,
         {"clipboard files /home/u/a.txt"}, files},
        {"other formats end as an empty text", Front::Editor, rich, k_ctrl_v, {"clipboard text "}, text_content("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        front(c.window);
        fake_clipboard->set_content(c.before);
        timeline.clear();
        ASSERT_EQ(settled([] { return inj::paste_text_into_focus("Grüße, café"); }), vesk_lib::Status{});
        // Compares the complete sequence, so an additional write, stroke or wait fails as well.
        // The text has to be on the clipboard before the first stroke, and the delay has to lie
        // between the last stroke and the restore, since the program reads the clipboard on its
        // own time.
        EXPECT_EQ(timeline.entries(), join({{"clipboard text Grüße, café"}, c.keys, {"sleep 500"}, c.restore}));
        EXPECT_EQ(fake_clipboard->content(), c.after);
        EXPECT_EQ(inj::last_paste(), "Grüße, café");
    }
    EXPECT_EQ(keyboard->unannounced(), 0) << "every stroke is announced to the key hook before it is sent";
}

TEST_F(Insertion, APasteThatFailsLeavesTheTextOnTheClipboardWithoutARestore) {
    // After a failure the text stays on the clipboard as the user's way to paste it by hand, so
    // nothing is put back. The text is also remembered for a re-paste even when the clipboard
    // write itself failed; only an empty text is not.
    struct Case {
        const char* label;
        std::string text;
        Front window;
        std::optional<std::string> write_error;
        std::optional<std::size_t> refused_stroke;
        std::string error;
        Entries entries;
        std::optional<std::string> remembered;
    };
    const Case cases[] = {
        {"no window in front", "hello", Front::None, std::nullopt, std::nullopt,
         "Could not tell which window is focused, so nothing was typed. The text is on the clipboard — paste it "
         "yourself.",
         {"clipboard text hello"}, "hello"},
        {"the write fails", "hello", Front::Editor, "busy", std::nullopt, "clipboard set failed: busy",
         {"clipboard text hello refused"}, "hello"},
        {"a stroke fails", "hello", Front::Editor, std::nullopt, 1, "failed to simulate key event",
         {"clipboard text hello", "ControlLeft down", "KeyV down refused", "ControlLeft up"},
         "hello"},
        {"an empty text", "", Front::Editor, std::nullopt, std::nullopt, "Nothing to paste", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Forgets the text remembered by the case before. Otherwise the empty text, which is
        // expected to leave last_paste() unset, would still find "hello" there.
        inj::reset_for_tests();
        front(c.window);
        fake_clipboard->set_content(text_content("user's words"));
        if (c.write_error) fake_clipboard->fail_writes(*c.write_error);
        keyboard = std::make_shared<TimelineKeyboard>(timeline, fake_keyboard);
        if (c.refused_stroke) keyboard->refuse_stroke(*c.refused_stroke);
        vesk::platform::install_keyboard(keyboard);
        timeline.clear();
        EXPECT_EQ(settled([&] { return inj::paste_text_into_focus(c.text); }), vesk_lib::fail(c.error));
        fake_clipboard->heal();
        EXPECT_EQ(timeline.entries(), c.entries);
        // The two cases left out never got the text onto the clipboard: one had its write refused,
        // and the other stopped before writing.
        if (!c.write_error && !c.text.empty()) {
            EXPECT_EQ(fake_clipboard->content(), text_content(c.text));
        }
        EXPECT_EQ(inj::last_paste(), c.remembered);
    }
}

TEST_F(Insertion, ATerminalPasteLendsPrimaryTheTextAndGivesItBack) {
    // A terminal gets Shift+Insert, and the text goes to the clipboard and then to PRIMARY before
    // any key. The restore runs in the same order, clipboard first. The two can end differently:
    // after a failure PRIMARY gets its old selection back while the clipboard keeps the text.
    struct Case {
        const char* label;
        FakeClipboardContent primary_before;
        std::optional<std::string> primary_error;
        std::optional<std::size_t> refused_stroke;
        vesk_lib::Status expected;
        Entries entries;
        FakeClipboardContent primary_after;
        FakeClipboardContent clipboard_after;
    };
    const FakeClipboardContent old = text_content(k_old_selection);
    const Case cases[] = {
        {"an old selection comes back", old, std::nullopt, std::nullopt, {},
         join({{"clipboard text ls -l", "primary text ls -l"}, k_shift_insert,
               {"sleep 500", "clipboard text user's words", "primary text " + k_old_selection}}),
         old, text_content("user's words")},
        {"an empty selection is left empty", {}, std::nullopt, std::nullopt, {},
         join({{"clipboard text ls -l", "primary text ls -l"}, k_shift_insert,
               {"sleep 500", "clipboard text user's words", "primary none"}}),
         {}, text_content("user's words")},
        {"no key while PRIMARY lacks the text", old, "busy", std::nullopt, vesk_lib::fail("clipboard set failed: busy"),
         {"clipboard text ls -l", "primary text ls -l refused"}, old, text_content("ls -l")},
        // Insert went down before its release failed, so the terminal may
        // still ask for PRIMARY: it comes back after the usual delay.
        {"a failed stroke gives PRIMARY back later and leaves the text on the clipboard", old, std::nullopt, 2,
         vesk_lib::fail("failed to simulate key event"),
         join({{"clipboard text ls -l", "primary text ls -l"}, paste_strokes({"ShiftLeft down", "Insert down"}),
               {"Insert up refused", "ShiftLeft up", "sleep 500", "primary text " + k_old_selection}}),
         old, text_content("ls -l")},
    };
    front(Front::Terminal);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake_clipboard->set_content(text_content("user's words"));
        fake_primary->set_content(c.primary_before);
        // The error is set on PRIMARY alone, so the clipboard write before it succeeds. Sending
        // Shift+Insert now could insert the old selection, whose line feed would run it, so the
        // expected entries end at the refused write without a stroke.
        if (c.primary_error) fake_primary->fail_writes(*c.primary_error);
        keyboard = std::make_shared<TimelineKeyboard>(timeline, fake_keyboard);
        if (c.refused_stroke) keyboard->refuse_stroke(*c.refused_stroke);
        vesk::platform::install_keyboard(keyboard);
        timeline.clear();
        EXPECT_EQ(settled([] { return inj::paste_text_into_focus("ls -l"); }), c.expected);
        fake_primary->heal();
        EXPECT_EQ(timeline.entries(), c.entries);
        EXPECT_EQ(fake_primary->content(), c.primary_after);
        EXPECT_EQ(fake_clipboard->content(), c.clipboard_after);
    }
}

TEST_F(Insertion, ACopyTheUserMakesBeforeTheRestoreStaysOnTheClipboard) {
    struct Case {
        const char* label;
        bool repaste;
        Front window;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {"a paste", false, Front::Editor, inj::k_paste_restore_delay},
        {"a re-paste", true, Front::Editor, inj::k_repaste_restore_delay},
        {"a terminal paste, with a new mouse selection too", false, Front::Terminal, inj::k_paste_restore_delay},
    };
    // Gives repaste_last() a text to paste in the second case, and runs to its end so that its
    // restore does not mix with the held ones below.
    ASSERT_EQ(settled([] { return inj::paste_text_into_focus("hello"); }), vesk_lib::Status{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        front(c.window);
        fake_clipboard->set_content(text_content("user's words"));
        fake_primary->set_content(text_content(k_old_selection));
        // Paste and re-paste wait for different lengths, so each case holds its own. With the
        // wrong length the restore would run at once and there would be no time in which to make
        // the newer copy.
        clock->hold(c.delay);
        ASSERT_EQ(c.repaste ? inj::repaste_last() : inj::paste_text_into_focus("hello"), vesk_lib::Status{});
        // Another program copies (and selects) while the restore waits.
        fake_clipboard->set_content(text_content("newer copy"));
        fake_primary->set_content(text_content("newer selection"));
        // Drops the paste's own writes, so what follows is the restore alone. The start of the
        // held sleep may fall before or after this line, which is why the check further down looks
        // at clipboard entries only.
        timeline.clear();
        clock->release_all();
        inj::wait_for_insertions();
        EXPECT_EQ(fake_clipboard->content(), text_content("newer copy"));
        EXPECT_EQ(fake_primary->content(), text_content("newer selection"));
        EXPECT_EQ(timeline.with_prefix("clipboard"), Entries{"clipboard kept"});
    }
    EXPECT_TRUE(logs.contains(
        "[injector] clipboard restore (text) skipped: another program took the clipboard since the paste"));
    EXPECT_TRUE(logs.contains(
        "[injector] primary selection restore (text) skipped: another program took it since the paste"));
}

// The program in front would go on seeing Ctrl or Shift as pressed if a failed shortcut simply
// stopped, and the user's next key would become another shortcut. The modifier is therefore
// released after a failure at any stroke, while the main key is not tried again.
TEST_F(Insertion, AShortcutThatFailsPartWayLetsGoOfItsModifiers) {
    enum class Op { Paste, Undo, Copy };
    struct Case {
        const char* label;
        Op op;
        Front window;
        std::size_t refused;  // index of the refused stroke
        Entries keys;
    };
    // Pastes have no pauses between strokes, undo and copy have 6 ms after each accepted one. In
    // the third paste case the release is itself the refused stroke, so the release on failure
    // shows up as a second "ControlLeft up".
    const Case cases[] = {
        {"paste, V down refused", Op::Paste, Front::Editor, 1, {"ControlLeft down", "KeyV down refused", "ControlLeft up"}},
        {"paste, V up refused", Op::Paste, Front::Editor, 2,
         {"ControlLeft down", "KeyV down", "KeyV up refused", "ControlLeft up"}},
        {"paste, Ctrl up refused is tried once more", Op::Paste, Front::Editor, 3,
         {"ControlLeft down", "KeyV down", "KeyV up", "ControlLeft up refused", "ControlLeft up"}},
        {"terminal paste, Insert down refused", Op::Paste, Front::Terminal, 1,
         {"ShiftLeft down", "Insert down refused", "ShiftLeft up"}},
        {"undo, Z down refused", Op::Undo, Front::Editor, 1,
         {"ControlLeft down", "sleep 6", "KeyZ down refused", "ControlLeft up"}},
        {"copy, C down refused", Op::Copy, Front::Editor, 1,
         {"ControlLeft down", "sleep 6", "KeyC down refused", "ControlLeft up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        front(c.window);
        keyboard = std::make_shared<TimelineKeyboard>(timeline, fake_keyboard);
        keyboard->refuse_stroke(c.refused);
        vesk::platform::install_keyboard(keyboard);
        timeline.clear();
        switch (c.op) {
            case Op::Paste:
                EXPECT_EQ(settled([] { return inj::paste_text_into_focus("x"); }),
                          vesk_lib::fail("failed to simulate key event"));
                break;
            case Op::Undo: EXPECT_EQ(inj::undo_last_paste(), vesk_lib::fail("failed to simulate key event")); break;
            case Op::Copy:
                EXPECT_EQ(settled([] { return inj::copy_selection(); }), std::nullopt);
                EXPECT_TRUE(logs.contains("[rewrite] simulate Ctrl+C failed: failed to simulate key event"));
                break;
        }
        inj::wait_for_insertions();
        Entries keys;
        // Leaves out the clipboard writes, the 50 ms pause before a copy and the 500 ms restore
        // delay. The 200 ms wait for the program's copy is not filtered, so the copy case also
        // shows that a failed Ctrl+C is not waited for.
        for (auto& e : timeline.entries())
            if (e.rfind("clipboard", 0) != 0 && e.rfind("primary", 0) != 0 &&
                (e != "sleep 50" && e != "sleep 500"))
                keys.push_back(e);
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(Insertion, AKeyboardThatRefusesEverythingStillAnswersTheStrokeError) {
    // One stroke is accepted and all later ones fail: Ctrl goes down, V is refused, and so is the
    // release. That release is tried a single time, so a dead keyboard cannot keep the paste in a
    // loop. The caller gets the general message, and the facility's reason goes to the log.
    fake_keyboard->fail_send_after(1, "XTest is gone");
    EXPECT_EQ(settled([] { return inj::paste_text_into_focus("x"); }), vesk_lib::fail("failed to simulate key event"));
    // The release of Ctrl is tried although it fails too.
    EXPECT_EQ(timeline.with_prefix("ControlLeft"), (Entries{"ControlLeft down", "ControlLeft up refused"}));
    EXPECT_TRUE(logs.contains("[injector] key stroke KeyV down failed: XTest is gone"));
}

// ---- the serialisation of insertions ----------------------------------------------

TEST_F(Insertion, AnInsertionWaitsForTheEarlierOnesRestoreBeforeItSavesTheClipboard) {
    // The three operations that save the user's clipboard and write over it. Each has to wait for
    // the earlier restore, or it would save the inserted text as if it were the user's.
    enum class Second { Paste, Repaste, Copy };
    struct Case {
        const char* label;
        Second second;
        Entries second_writes;
    };
    const Case cases[] = {
        {"a second paste", Second::Paste, {"clipboard text second", "clipboard text user's words"}},
        {"a re-paste", Second::Repaste, {"clipboard text first", "clipboard text user's words"}},
        {"a copy of the selection", Second::Copy, {"clipboard text ", "clipboard text user's words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake_clipboard->set_content(text_content("user's words"));
        timeline.clear();
        // Holds the first paste's restore only until release_all(). The second paste sleeps for
        // the same length, but by then the set is empty and it runs through.
        clock->hold(inj::k_paste_restore_delay);
        ASSERT_EQ(inj::paste_text_into_focus("first"), vesk_lib::Status{});
        // The second operation blocks inside the injector, so it needs a thread of its own. Its
        // captures by reference stay valid because get() is called before the case ends.
        auto second = std::async(std::launch::async, [&] {
            switch (c.second) {
                case Second::Paste: (void)inj::paste_text_into_focus("second"); break;
                case Second::Repaste: (void)inj::repaste_last(); break;
                case Second::Copy: (void)inj::copy_selection(); break;
            }
        });
        // Were the second one not held back, it would save "first" as the
        // user's clipboard within this pause.
        std::this_thread::sleep_for(100ms);
        clock->release_all();
        second.get();
        inj::wait_for_insertions();
        // The user's words have to appear between the two operations as well as at the end. For a
        // second paste the full order is "first", user's words, "second", user's words.
        EXPECT_EQ(timeline.with_prefix("clipboard"),
                  join({{"clipboard text first", "clipboard text user's words"}, c.second_writes}));
        EXPECT_EQ(fake_clipboard->content(), text_content("user's words"));
    }
}

// ---- re-paste -------------------------------------------------------------------------

TEST_F(Insertion, RepasteWithoutAnEarlierPasteHasNothingToPaste) {
    // The check for a remembered text comes before everything else: an empty timeline means no
    // polling of the keys, no clipboard write and no stroke.
    EXPECT_EQ(inj::repaste_last(), vesk_lib::fail("No transcript to paste"));
    EXPECT_TRUE(timeline.entries().empty());
}

TEST_F(Insertion, RepastePastesTheLastTextAgainAfterTheModifiersAreUpAndRestoresAfterASecond) {
    // held_polls is the poll after which the keys are let go. The counter starts at 0 and goes up
    // before the comparison, so 3 clears the flags during the third wait and -1 is not reached.
    // The last case ends after 100 polls of 20 ms, which is 2000 ms on this clock, and the paste
    // goes ahead with the key still marked as down.
    struct Case {
        const char* label;
        int held_polls;  // -1: never let go
        int expected_polls;
    };
    const Case cases[] = {{"keys already up", 0, 0}, {"let go after three polls", 3, 3}, {"held for 3 s", -1, 100}};
    ASSERT_EQ(settled([] { return inj::paste_text_into_focus("once more"); }), vesk_lib::Status{});
    {
        // Plants a value that no paste would produce. If it is still there at the end, the
        // re-pastes neither replaced nor cleared the last insertion.
        std::lock_guard lock(hotkey::last_insertion().mutex);
        hotkey::last_insertion().value = hotkey::LastInsertion{"sentinel", U'x'};
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        hotkey::modifier_flags()[static_cast<std::size_t>(hotkey::Modifier::ControlRight)].store(c.held_polls != 0);
        int polls = 0;
        // The hook also runs on the thread that waits for the restore, but there the length is
        // 1000 ms and the comparison stops before polls is touched. The counter is therefore used
        // by the polling thread alone and needs no lock.
        clock->on_sleep([&, held = c.held_polls](std::chrono::milliseconds d) {
            if (d == 20ms && ++polls == held) for (auto& flag : hotkey::modifier_flags()) flag.store(false);
        });
        timeline.clear();
        ASSERT_EQ(settled([] { return inj::repaste_last(); }), vesk_lib::Status{});
        // The hook refers to the local counter of this case, so it has to go before the case ends.
        clock->on_sleep(nullptr);
        const Entries waits(static_cast<std::size_t>(c.expected_polls), "sleep 20");
        EXPECT_EQ(timeline.entries(),
                  join({waits, {"clipboard text once more"}, k_ctrl_v, {"sleep 1000", "clipboard text user's words"}}));
        for (auto& flag : hotkey::modifier_flags()) flag.store(false);
    }
    EXPECT_EQ(inj::last_paste(), "once more");
    // A re-paste neither adds spacing nor touches the last insertion.
    std::lock_guard lock(hotkey::last_insertion().mutex);
    EXPECT_EQ(hotkey::last_insertion().value, (hotkey::LastInsertion{"sentinel", U'x'}));
}

// ---- undo -------------------------------------------------------------------------------

TEST_F(Insertion, UndoSendsCtrlZOnlyOutsideTerminals) {
    // In a terminal Ctrl+Z suspends the running job instead of undoing, so no key is sent and the
    // user is told to do it. An unknown window is treated in the same way, because it might be a
    // terminal.
    struct Case {
        const char* label;
        Front window;
        vesk_lib::Status expected;
        Entries keys;
    };
    const Case cases[] = {
        {"an editor", Front::Editor, {}, k_ctrl_z},
        {"a terminal", Front::Terminal, vesk_lib::fail("Press Ctrl+Z in the app to undo the rewrite."), {}},
        {"no window", Front::None, vesk_lib::fail("Press Ctrl+Z in the app to undo the rewrite."), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        front(c.window);
        timeline.clear();
        // An undo writes nothing to the clipboard and leaves no restore behind, so its strokes can
        // be compared as soon as it returns.
        EXPECT_EQ(inj::undo_last_paste(), c.expected);
        EXPECT_EQ(timeline.entries(), c.keys);
    }
}

// ---- copying the selection ---------------------------------------------------------

TEST_F(Insertion, CopyingTheSelectionGivesTheUsersClipboardBackAtOnce) {
    // The clipboard is emptied before Ctrl+C so that a copy by the program can be told from what
    // was there already. If it is still empty after 200 ms, nothing was selected; without that
    // step the user's own words would come back as the selection.
    struct Case {
        const char* label;
        Front window;
        std::optional<std::string> selection;
        std::optional<std::string> expected;
        Entries entries;
        FakeClipboardContent primary;  // the terminal's selection
    };
    // This is the whole log line expected when there is no window in front. It is counted once at
    // the end, so none of the other cases may log it.
    const std::string no_window =
        "[rewrite] simulate Ctrl+C failed: Could not tell which window is focused, so nothing was typed. The text is "
        "on the clipboard — paste it yourself.";
    const Case cases[] = {
        {"an editor", Front::Editor, "selected words", "selected words",
         join({{"sleep 50", "clipboard text "}, k_ctrl_c, {"sleep 200", "clipboard text user's words"}})},
        // A terminal's selection is read from PRIMARY: no key, no clipboard write.
        {"a terminal", Front::Terminal, std::nullopt, "ls -la", {"sleep 50"}, text_content("ls -la")},
        {"a terminal with nothing selected", Front::Terminal, std::nullopt, std::nullopt, {"sleep 50"}, {}},
        {"nothing selected", Front::Editor, std::nullopt, std::nullopt,
         join({{"sleep 50", "clipboard text "}, k_ctrl_c, {"sleep 200", "clipboard text user's words"}})},
        {"no window in front", Front::None, "selected words", std::nullopt,
         {"sleep 50", "clipboard text ", "clipboard text user's words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        front(c.window);
        // A terminal case passes no selection here, because its text has to come from PRIMARY. The
        // clipboard checks below then show that it was left alone.
        select_in_program(c.selection);
        fake_clipboard->set_content(text_content("user's words"));
        fake_primary->set_content(c.primary);
        timeline.clear();
        EXPECT_EQ(settled([] { return inj::copy_selection(); }), c.expected);
        EXPECT_EQ(timeline.entries(), c.entries);
        // The restore takes place although the program's copy has replaced our empty text. This
        // differs from a paste, where a change by another program means the restore is skipped.
        EXPECT_EQ(fake_clipboard->content(), text_content("user's words"));
        EXPECT_EQ(fake_primary->content(), c.primary);
    }
    EXPECT_EQ(logs.matching(no_window).size(), 1u);
}

TEST_F(Insertion, CopyingWaitsForTheShortcutKeysAndCopiesAnywayAfterTwoSeconds) {
    select_in_program("selected words");
    // The flag is set and nobody clears it, which stands for a shortcut key that stays down. 100
    // polls of 20 ms make up the 2 s after which the copy goes ahead.
    hotkey::modifier_flags()[static_cast<std::size_t>(hotkey::Modifier::AltLeft)].store(true);
    EXPECT_EQ(settled([] { return inj::copy_selection(); }), "selected words");
    const auto entries = timeline.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "sleep 20"), 100);
    EXPECT_TRUE(logs.contains("[rewrite] shortcut keys still held after 2 s, copying anyway"));
    // The 100 polls come between the first pause and the snapshot.
    ASSERT_GT(entries.size(), 101u);
    EXPECT_EQ(entries.front(), "sleep 50");
    EXPECT_EQ(entries[101], "clipboard text ");
}

// ---- spacing and the last insertion ---------------------------------------------------

TEST(InsertionSpacing, ALeadingSpaceOnlyWhereATextContinuesAWord) {
    // previous is the last character inserted, or nothing if it is not known. A space is put in
    // front only if neither side speaks against it: previous is no white space, opening bracket,
    // quote, slash or hyphen, and the text does not begin with white space or closing punctuation.
    struct Case {
        std::optional<char32_t> previous;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {U'd', "world", " world"},
        {U'.', "Next", " Next"},
        {U'é', "東京", " 東京"},
        {std::nullopt, "world", "world"},
        {U' ', "world", "world"},
        {U'\n', "world", "world"},
        {U'\u3000', "world", "world"},  // ideographic space
        {U'\u00A0', "world", "world"},  // no-break space
        {U'(', "world", "world"},
        {U'[', "world", "world"},
        {U'{', "world", "world"},
        {U'"', "world", "world"},
        {U'\'', "world", "world"},
        {U'\u201C', "world", "world"},
        {U'\u2018', "world", "world"},
        {U'\u00AB', "world", "world"},
        {U'/', "world", "world"},
        {U'-', "world", "world"},
        {U'd', "", ""},
        {U'd', " world", " world"},
        {U'd', "\tworld", "\tworld"},
        {U'd', "\u2003world", "\u2003world"},  // em space
        {U'd', ", then", ", then"},
        {U'd', ". Then", ". Then"},
        {U'd', ";", ";"},
        {U'd', ":", ":"},
        {U'd', "!", "!"},
        {U'd', "?", "?"},
        {U'd', ")", ")"},
        {U'd', "]", "]"},
        {U'd', "}", "}"},
        {U'd', "\u201D", "\u201D"},
        {U'd', "\u2019s", "\u2019s"},
        {U'd', "\u00BB", "\u00BB"},
        // Only the first character counts; nothing else changes.
        {U'd', "hello world ", " hello world "},
        {U')', "(aside)", " (aside)"},
    };
    for (const auto& c : cases) {
        // An unknown previous character is printed as U+0000, so a failure with that code belongs
        // to one of the rows without a previous character.
        SCOPED_TRACE(fmt::format("previous U+{:04X}, text '{}'", c.previous ? static_cast<std::uint32_t>(*c.previous) : 0,
                                 c.text));
        EXPECT_EQ(inj::apply_insertion_spacing(c.previous, c.text), c.expected);
    }
}

TEST_F(Insertion, TheLastInsertionCountsOnlyInTheWindowThatReceivedIt) {
    // The insertion is stored together with the window that is in front at this moment. The
    // character kept is the last code point, not the last byte: the text ends in a letter of three
    // UTF-8 bytes and comes back whole.
    inj::remember_last_insertion("Grüße aus 東京");
    EXPECT_EQ(inj::last_insertion_char(), U'京');
    front(Front::Terminal);
    EXPECT_EQ(inj::last_insertion_char(), std::nullopt);
    front(Front::None);
    EXPECT_EQ(inj::last_insertion_char(), std::nullopt);
    front(Front::Editor);
    EXPECT_EQ(inj::last_insertion_char(), U'京');

    // The key hook forgets it when the caret may have moved.
    hotkey::clear_last_insertion();
    EXPECT_EQ(inj::last_insertion_char(), std::nullopt);

    inj::remember_last_insertion("ok.");
    EXPECT_EQ(inj::last_insertion_char(), U'.');
    // An empty text clears the memory instead of leaving the "." of the insertion before it in
    // place.
    inj::remember_last_insertion("");
    EXPECT_EQ(inj::last_insertion_char(), std::nullopt);
    // Remembering while no window is in front has to drop the older entry too. Had "ok" survived,
    // the editor would report U'k' here although a later text went somewhere unknown.
    inj::remember_last_insertion("ok");
    front(Front::None);
    inj::remember_last_insertion("again");
    front(Front::Editor);
    EXPECT_EQ(inj::last_insertion_char(), std::nullopt);
}

// ---- the paste target ---------------------------------------------------------------------

TEST(PasteTarget, PastesInPlaceInAnotherProgramElseGoesBackToTheLastOne) {
    using Kind = inj::PasteTarget::Kind;
    // The strings are app keys, and the function works on them alone, without any window. Text
    // stays in place only when the key in front is known and not ours; in the other cases the
    // remembered key is used, unless it is missing or is our own.
    struct Case {
        const char* label;
        std::optional<std::string> front;
        std::optional<std::string> remembered;
        inj::PasteTarget expected;
    };
    const std::string own = "own";
    const Case cases[] = {
        {"another program in front", "4242", "777", {Kind::InPlace, {}}},
        {"ours in front, another remembered", "own", "777", {Kind::Refocus, "777"}},
        {"ours in front, nothing remembered", "own", std::nullopt, {Kind::Nowhere, {}}},
        {"ours in front, ours remembered", "own", "own", {Kind::Nowhere, {}}},
        {"no window in front", std::nullopt, "777", {Kind::Refocus, "777"}},
        {"no window, nothing remembered", std::nullopt, std::nullopt, {Kind::Nowhere, {}}},
        {"an empty key in front", "", "777", {Kind::Refocus, "777"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(inj::choose_paste_target(own, c.front, c.remembered), c.expected);
    }
}

// ---- events and the paste_text command ---------------------------------------------------

class InsertionWithApp : public Insertion {
protected:
    void SetUp() override {
        // The fakes have to be in place before the app starts, because the app uses the same
        // process-wide clipboard, keyboard and windows. Commands are registered before start() as
        // well.
        Insertion::SetUp();
        inj::register_injector_commands();
        h.builder.invoke_handler(vesk_lib::lib::invoke_handler);
        // A fatal failure in SetUp makes the framework skip the test body but still run TearDown,
        // so the fakes are taken away in that case too.
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // The reverse of SetUp: the app stops while the fakes are still installed, then the
        // registry is emptied so that the next test can register the same commands, and the base
        // fixture goes last.
        h.stop();
        vesk_lib::lib::reset_command_registry_for_tests();
        Insertion::TearDown();
    }

    // The payloads of the "paste-result" events the main window has received.
    std::vector<Json> paste_results() {
        // An empty task is passed through the desktop before the inbox is read, so events that
        // were queued earlier have arrived by then.
        h.desktop->sync([] {});
        std::vector<Json> out;
        for (const auto& m : h.desktop->inbox("main")) {
            // Parsing is told not to throw. Text that is not JSON gives a discarded value, which
            // is no object and is passed over like any other message.
            auto msg = Json::parse(m, nullptr, false);
            if (msg.is_object() && msg.value("event", "") == "paste-result") out.push_back(msg["payload"]);
        }
        // The list covers everything since the app started and is not emptied by reading. Tests
        // therefore look at its last element or compare its size with a count taken before.
        return out;
    }

    // The answer of one paste_text call: null or the error text.
    Json call_paste_text(const std::string& text) {
        Json args = {{"text", text}};
        auto answer = Json::parse(h.call("main", "paste_text", args.dump()), nullptr, false);
        // A reply that cannot be read becomes a text of its own, so it is not mistaken for null,
        // which is the answer of a successful call.
        if (!answer.is_object()) return "<no answer>";
        return answer.value("ok", false) ? answer["value"] : answer["error"];
    }

    vesk_test::ShellHarness h;
};

TEST_F(InsertionWithApp, AResultThatWentNowhereLeavesTheTextAndCountsItsWords) {
    // Words are runs between white space, so double spaces and a line feed at the end add nothing.
    // The ideographic space separates too, while the two characters after it count as one word
    // because there is no space between them.
    struct Case {
        std::string text;
        std::size_t words;
    };
    const Case cases[] = {
        {"one two three", 3}, {"one  two three\n", 3}, {"Grüße  aus\u3000東京", 3}, {"", 0}, {" \n ", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(inj::emit_paste_result(*h.handle, c.text), vesk_lib::Status{});
        EXPECT_EQ(fake_clipboard->content(), text_content(c.text));
        auto results = paste_results();
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), (Json{{"outcome", "nowhere"}, {"words", c.words}}));
    }

    // The event tells the user that the text is on the clipboard, so it may not be sent when the
    // write failed. The number of events is compared, since older ones are still in the inbox.
    const auto before = paste_results().size();
    fake_clipboard->fail_writes("busy");
    EXPECT_EQ(inj::emit_paste_result(*h.handle, "lost"), vesk_lib::fail("clipboard set failed: busy"));
    EXPECT_EQ(paste_results().size(), before);
}

TEST_F(InsertionWithApp, ThePasteCheckReportsSentAndForgetsTheCorrectionSnapshot) {
    // Shared and guarded because the check receives the holder, not a copy. Emptying it inside the
    // check is visible to the other owners, which is what the last expectation on it looks at.
    auto correction = std::make_shared<vesk_lib::lib::Guarded<std::optional<vesk_lib::lib::CorrectionSnapshot>>>();
    correction->set(vesk_lib::lib::CorrectionSnapshot{"hello there", "", "4242", 0});
    // Called directly on the test thread, so its single wait of 300 ms and its event are complete
    // on return. The field cannot be read here, and the outcome is then "sent", which claims no
    // more than that the keys went out.
    inj::paste_result_check(*h.handle, "hello there", correction);
    EXPECT_EQ(timeline.entries(), Entries{"sleep 300"});
    EXPECT_EQ(paste_results(), (std::vector<Json>{Json{{"outcome", "sent"}, {"words", 2}}}));
    EXPECT_FALSE(correction->get().has_value());
    EXPECT_TRUE(logs.contains("[ax_bg] field not readable — paste not verifiable"));
    EXPECT_TRUE(logs.contains("[ax_bg] couldn't read focused field"));
}

TEST_F(InsertionWithApp, PasteTextGoesWhereTheUserWorks) {
    // A null answer means the text was taken care of, not that it was typed. When it went nowhere
    // the command still answers null, and the event together with the text on the clipboard tells
    // the rest. Only the blank text is an error here, and it leaves the clipboard as it was.
    struct Case {
        const char* label;
        Front window;
        std::optional<std::string> remembered;  // the last external window's key
        bool activation_works;
        std::string text;
        Json answer;
        std::vector<std::int64_t> activations;
        Entries entries;
        std::size_t nowhere_events;
    };
    // The app key of the editor is its window id in decimal. "31337" in the last case belongs to
    // no window opened by the fixture, so there is nothing to activate and that list stays empty.
    const std::string editor_key = std::to_string(k_notes_window);
    const Case cases[] = {
        {"blank text", Front::Editor, std::nullopt, true, " \t\n", "nothing to paste", {}, {}, 0},
        {"another program in front", Front::Editor, std::nullopt, true, "hello", nullptr, {},
         join({{"clipboard text hello"}, k_ctrl_v, {"sleep 500", "clipboard text user's words"}}), 0},
        {"ours in front, the editor was last", Front::Own, editor_key, true, "hello", nullptr, {k_notes_window},
         join({{"sleep 100", "clipboard text hello"}, k_ctrl_v,
               {"sleep 500", "clipboard text user's words"}}),
         0},
        {"ours in front, nothing else ever was", Front::Own, std::nullopt, true, "hello", nullptr, {},
         {"clipboard text hello"}, 1},
        {"ours in front, the editor will not come back", Front::Own, editor_key, false, "hello", nullptr, {k_notes_window},
         {"clipboard text hello"}, 1},
        {"ours in front, the last window is gone", Front::Own, "31337", true, "hello", nullptr, {},
         {"clipboard text hello"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        front(c.window);
        // If no external window is remembered, our own key is stored, which the choice of target
        // treats as having nowhere to go back to. It also overwrites the key left by the case
        // before.
        vesk_lib::win::set_last_external_app(c.remembered.value_or(own_key));
        windows->set_activation_works(c.activation_works);
        // Several cases paste into the editor. Without this, the second "hello" would follow the
        // first one and go out as " hello".
        hotkey::clear_last_insertion();
        fake_clipboard->set_content(text_content("user's words"));
        // Both lists keep growing over the whole test, so their sizes are noted here and only what
        // was added is compared. An activation that fails is recorded too: the window that will
        // not come back still shows one attempt.
        const auto activations_before = windows->activations().size();
        const auto nowhere_before = paste_results().size();
        timeline.clear();
        EXPECT_EQ(call_paste_text(c.text), c.answer);
        // The command answers before the clipboard is restored, and the expected entries include
        // that restore.
        inj::wait_for_insertions();
        // The waits of bringing a window back belong to the window functions.
        Entries entries;
        for (auto& e : timeline.entries())
            if (e != "sleep 25" && e != "sleep 50") entries.push_back(e);
        EXPECT_EQ(entries, c.entries);
        const auto activations = windows->activations();
        EXPECT_EQ(std::vector<std::int64_t>(activations.begin() + static_cast<std::ptrdiff_t>(activations_before),
                                            activations.end()),
                  c.activations);
        const auto results = paste_results();
        EXPECT_EQ(results.size() - nowhere_before, c.nowhere_events);
        if (c.nowhere_events > 0) {
            EXPECT_EQ(results.back(), (Json{{"outcome", "nowhere"}, {"words", 1}}));
            EXPECT_EQ(fake_clipboard->content(), text_content(c.text));
        }
    }
    EXPECT_TRUE(logs.contains("[focus] paste goes to " + editor_key));
    EXPECT_TRUE(logs.contains("[cmd] paste_text"));
}

TEST_F(InsertionWithApp, PasteTextSpacesAContinuationInTheSameWindowOnly) {
    // The user's clipboard is restored after every call without a wait in between, because each
    // insertion first waits for the restore of the one before. The entry for "world" has two
    // spaces, one from the entry's own form and one added as spacing; ", again" gets none because
    // it begins with a comma.
    front(Front::Editor);
    ASSERT_EQ(call_paste_text("Hello"), nullptr);
    ASSERT_EQ(call_paste_text("world"), nullptr);
    ASSERT_EQ(call_paste_text(", again"), nullptr);
    // The last insertion belongs to the editor, so the text in the terminal is treated as a fresh
    // start and gets no space, although the character before it was a letter.
    front(Front::Terminal);
    ASSERT_EQ(call_paste_text("ls"), nullptr);
    inj::wait_for_insertions();
    EXPECT_EQ(timeline.with_prefix("clipboard text "),
              (Entries{"clipboard text Hello", "clipboard text user's words", "clipboard text  world",
                       "clipboard text user's words", "clipboard text , again", "clipboard text user's words",
                       "clipboard text ls", "clipboard text user's words"}));
    EXPECT_EQ(inj::last_paste(), "ls");
    EXPECT_EQ(inj::last_insertion_char(), U's');
}

TEST_F(InsertionWithApp, PasteTextPassesItsErrorThroughTheFailureMessages) {
    struct Case {
        const char* label;
        std::optional<std::size_t> refused_stroke;
        std::optional<std::string> write_error;
        std::string answer;
    };
    // The release has to stay the last case, since the clipboard remains unavailable after it for
    // the rest of the test. The timeout reaches the messages as "clipboard set failed: operation
    // timed out" and is recognised despite the prefix; the mapped text then replaces the whole
    // error.
    const Case cases[] = {
        {"a refused stroke stays as it is", 0, std::nullopt, "failed to simulate key event"},
        {"a write error the messages know is mapped", std::nullopt, "operation timed out",
         "Connection timed out. The recording is saved and is sent again shortly; the text then appears in History."},
        {"released", std::nullopt, std::nullopt, "clipboard unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        keyboard = std::make_shared<TimelineKeyboard>(timeline, fake_keyboard);
        if (c.refused_stroke) keyboard->refuse_stroke(*c.refused_stroke);
        vesk::platform::install_keyboard(keyboard);
        if (c.write_error) fake_clipboard->fail_writes(*c.write_error);
        // A case with neither kind of failure is the released one. There the error comes from the
        // injector's own state, and the fake clipboard itself would still accept a write.
        if (!c.refused_stroke && !c.write_error) inj::release_clipboard();
        EXPECT_EQ(call_paste_text("hello"), c.answer);
        fake_clipboard->heal();
        hotkey::clear_last_insertion();
    }
    // A failed paste remembers no insertion.
    EXPECT_EQ(inj::last_insertion_char(), std::nullopt);
}

}  // namespace
