// The text of a "panic" event: its own backtrace lines, where it happened and
// the thread it names.
#include "feedback/panic_hook.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/thread_entry.h"
#include "util/thread_name.h"

using namespace vesk_lib::diagnostics;

namespace {

std::vector<Frame> frames_of(int own, int foreign) {
    std::vector<Frame> frames;
    for (int i = 0; i < own; ++i) {
        frames.push_back({"vesk_lib::step" + std::to_string(i) + "()", "vesk", 0x100u + static_cast<unsigned>(i)});
        frames.push_back({"std::__invoke_impl()", "libstdc++.so.6", 0x40});
    }
    for (int i = 0; i < foreign; ++i) frames.push_back({"", "libc.so.6", 0x29d90});
    return frames;
}

}  // namespace

TEST(PanicText, MessagesNameTheThreadPlaceAndOwnLines) {
    struct Case {
        const char* name;
        std::string thread;
        std::string payload;
        std::vector<Frame> frames;
        std::string message;
    };
    const Case cases[] = {
        {"own frames only, past the runtime's",
         "hotkey",
         "SIGSEGV",
         frames_of(2, 1),
         "thread 'hotkey' panicked at vesk_lib::step0(): SIGSEGV\n"
         "#0 vesk_lib::step0() in vesk+0x100\n"
         "#2 vesk_lib::step1() in vesk+0x101"},
        {"unnamed thread, no frame of ours: the top frame, unknown symbol by module",
         "unnamed",
         "panic",
         frames_of(0, 2),
         "thread 'unnamed' panicked at libc.so.6+0x29d90: panic\n"},
        {"no frames at all", "main", "panic", {}, "thread 'main' panicked at unknown: panic\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backtrace = render_backtrace(c.frames);
        EXPECT_EQ(panic_message(c.thread, crash_location(c.frames), c.payload, backtrace), c.message);
    }
}

TEST(PanicText, OwnLinesKeepTheFirstTwelveWithoutCarriageReturns) {
    const std::string twenty_own = render_backtrace(frames_of(20, 3));
    const std::string kept = own_lines(twenty_own);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= kept.size();) {
        const auto end = std::min(kept.find('\n', start), kept.size());
        lines.push_back(kept.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 12u) << kept;
    EXPECT_EQ(lines.front(), "#0 vesk_lib::step0() in vesk+0x100");
    EXPECT_EQ(lines.back(), "#22 vesk_lib::step11() in vesk+0x10b");

    EXPECT_EQ(own_lines("#0 vesk::a()\r\n#1 libc\r\n   at src/vesk/a.cpp:3\r\n"), "#0 vesk::a()\n   at src/vesk/a.cpp:3");
    EXPECT_EQ(own_lines("#0 Vesk::upper()\n#1 libc"), "");
}

TEST(PanicText, AThreadIsUnnamedUntilItNamesItself) {
    std::string before;
    std::string after;
    std::thread(vesk_lib::threads::guarded_entry([&] {
        before = current_thread_name();
        vesk_lib::threads::name_this_thread("writer");
        after = current_thread_name();
    })).join();
    EXPECT_EQ(before, "unnamed");
    EXPECT_EQ(after, "writer");
}

TEST(PanicText, CapturedFramesStartAtTheCaller) {
    const auto frames = capture_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().symbol.find("CapturedFramesStartAtTheCaller"), std::string::npos)
        << render_backtrace(frames);
}
