// The pipeline's pure rules: the peak level that decides silence, the
// fallback to the raw transcript, the own-window test, the order in which
// waiting runs get the permit, and the retry rows' translation pairs.
#include "dictation/pipeline.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/retry_worker.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib::hotkey;

// A take whose loudest 320-sample window has the given RMS: a square wave
// of that amplitude inside one window, silence elsewhere.
std::vector<float> take_with_loudest_window(float rms, std::size_t length = 3200) {
    // The signs alternate but each square is rms², so the root mean square over the 320 samples is
    // exactly the given level. The block starts at 1600, a multiple of 320, so it fills one whole
    // window; shifted, it would be split over two and measure lower. The length must be at least
    // 1920 for the block to fit.
    std::vector<float> samples(length, 0.0f);
    for (std::size_t i = 0; i < 320; ++i) samples[1600 + i] = (i % 2 == 0) ? rms : -rms;
    return samples;
}

TEST(PeakLevel, MeasuresTheLoudestWindowOfTheTake) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float expected;
    };
    // Half of this take is silent, so its mean square is 0.25 * 100 / 200 = 0.125 and the expected
    // level about 0.354. Measuring only the loud half would give 0.5.
    std::vector<float> short_take(200, 0.0f);
    for (std::size_t i = 100; i < 200; ++i) short_take[i] = 0.5f;
    std::vector<float> tail_only(1000, 0.0f);
    // The last window that fits starts at 640 and ends at 960: the final 40 samples are never measured alone.
    for (std::size_t i = 960; i < 1000; ++i) tail_only[i] = 1.0f;
    const Case cases[] = {
        {"no samples", {}, 0.0f},
        {"one sample", {0.25f}, 0.25f},
        {"a take of 200 samples is one window of 200", short_take, std::sqrt(0.25f * 100 / 200)},
        {"a window in the middle", take_with_loudest_window(0.3f), 0.3f},
        {"samples after the last whole window", tail_only, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The level comes from summed squares and a root, so float rounding needs a small
        // tolerance.
        EXPECT_NEAR(peak_level(c.samples), c.expected, 1e-6f);
    }
}

TEST(PeakLevel, SilenceEndsJustBelowTheThreshold) {
    // The two levels hold the constant between 0.0049 and 0.0051: moving the threshold past either
    // one fails here.
    EXPECT_LT(peak_level(take_with_loudest_window(0.0049f)), k_silence_threshold);
    EXPECT_GE(peak_level(take_with_loudest_window(0.0051f)), k_silence_threshold);
}

TEST(NonBlankOr, FallsBackToTheTrimmedRawTranscript) {
    struct Case {
        const char* text;
        const char* fallback;
        const char* expected;
    };
    // Only the fallback is trimmed. When both are empty the result is an empty string, which
    // callers must expect.
    const Case cases[] = {
        {"Hello.", "hello", "Hello."},
        {"  spaced  ", "raw", "  spaced  "},  // a text with content stays as it is
        {"", "  raw words \n", "raw words"},
        {"\u00a0\u3000", "\u2003raw\u2003", "raw"},  // Unicode white space on both sides
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fallback);
        EXPECT_EQ(non_blank_or(c.text, c.fallback), c.expected);
    }
}

TEST(OwnWindowHasFocus, OnlyTheMainOrMeetingWindowAfterOnboarding) {
    struct Case {
        std::vector<std::string> labels;
        bool onboarded;
        bool expected;
    };
    // One matching label anywhere in the list is enough, the comparison is case-sensitive, and an
    // empty list counts as no focus.
    const Case cases[] = {
        {{"main"}, true, true},
        {{"meeting"}, true, true},
        {{"main"}, false, false},
        {{"recording-overlay"}, true, false},
        {{"Main"}, true, false},
        {{}, true, false},
        {{"translate-menu", "main"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.labels) + (c.onboarded ? " onboarded" : ""));
        EXPECT_EQ(own_window_has_focus(c.labels, c.onboarded), c.expected);
    }
}

TEST(FifoPermit, WaitersGetThePermitInTheOrderTheyAsked) {
    FifoPermit permit;
    // Holding the permit from the start forces the five threads to queue up instead of passing
    // straight through.
    auto first = permit.acquire();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            // The number is recorded while the permit is held, so the list shows the order of the
            // grants. The lock is declared after the hold and is therefore released before the
            // permit moves on.
            auto hold = permit.acquire();
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        // The next waiter asks only once this one waits.
        while (permit.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    first.release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(permit.waiting(), 0u);
}

TEST(FifoPermit, PlacesKeepTheOrderTheyWereTakenInAndThoseGivenUpAreSkipped) {
    FifoPermit permit;
    auto first = permit.acquire();
    // Reserving takes a place in the line without blocking, so one thread can fix the order of
    // four places before anyone waits.
    auto given_up = permit.reserve();
    auto second = permit.reserve();
    auto stopped = permit.reserve();
    auto third = permit.reserve();
    std::stop_source quitting;
    std::mutex mutex;
    std::vector<std::string> order;
    // The thread keeps a reference to the ticket, so the ticket must outlive it. The name and the
    // stop token are copied into the thread, because the parameters are gone once this lambda
    // returns.
    auto wait_as = [&](FifoPermit::Ticket& place, std::string name, std::stop_token stop) {
        return std::thread([&, name = std::move(name), stop] {
            auto hold = place.wait(stop);
            std::lock_guard lock(mutex);
            order.push_back(hold ? name : name + " gave up");
        });
    };
    // The later places start waiting first: the order is the one they were taken in.
    auto t3 = wait_as(third, "third", {});
    auto ts = wait_as(stopped, "quitting", quitting.get_token());
    auto t2 = wait_as(second, "second", {});
    // Overwriting the ticket with an empty one gives up its place, although nobody ever waited on
    // it.
    given_up = FifoPermit::Ticket();
    quitting.request_stop();
    // Joining here, before the permit is released, makes the entry of the stopped waiter come
    // first in the list.
    ts.join();
    EXPECT_EQ(permit.waiting(), 2u);

    first.release();
    t2.join();
    t3.join();
    EXPECT_EQ(order, (std::vector<std::string>{"quitting gave up", "second", "third"}));
    EXPECT_EQ(permit.waiting(), 0u);
    // Nothing is left holding the line.
    auto next = permit.reserve().wait();
    // A place left behind by a dropped or stopped ticket would make this wait block for good.
    EXPECT_TRUE(next.has_value());
}

TEST(FifoPermit, OnlyOneHolderAtATime) {
    FifoPermit permit;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i) {
        runs.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                auto hold = permit.acquire();
                // The counter includes this thread, so a second holder inside at the same time
                // would read 2. It is lowered before the hold ends with the iteration, so the next
                // holder starts from 0 again.
                const int now = ++inside;
                most = std::max(most.load(), now);
                --inside;
            }
        });
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST(RetryTranslationPair, SplitsAtTheFirstArrow) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::optional<std::string> translate;
        Pair expected;
    };
    // A single hyphen does not split, so "pt-br" survives as a language code. Whatever follows the
    // first arrow stays whole, and an empty left side is still a pair.
    const Case cases[] = {
        {"de->en", Pair{{"de", "en"}}},
        {"pt-br->en->x", Pair{{"pt-br", "en->x"}}},
        {"->en", Pair{{"", "en"}}},
        {"de", std::nullopt},
        {"de-en", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.translate.value_or("<null>"));
        EXPECT_EQ(retry_translation_pair(c.translate), c.expected);
    }
}

TEST(FirstCharacters, CutsByCharactersNotBytes) {
    EXPECT_EQ(first_characters("abcdef", 3), "abc");
    EXPECT_EQ(first_characters("ab", 80), "ab");
    // The three umlauts take two bytes each and the euro sign three, so four characters are nine
    // bytes here. A cut after four bytes would keep only the first two letters.
    EXPECT_EQ(first_characters("äöü€x", 4), "äöü€");
    EXPECT_EQ(first_characters("", 5), "");
}

}  // namespace
