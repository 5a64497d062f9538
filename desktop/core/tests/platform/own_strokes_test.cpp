// The ledger of our own simulated strokes: which key events it claims as
// the copies of strokes we sent, and what it forgets so that it never takes
// a later stroke of the user's for ours.
#include "platform/own_strokes.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

using D = KeyDirection;
using R = KeyReader;

// One step on a fresh ledger: a stroke we send, one we could not send, or
// an event a reader sees (with the origin it must get).
struct Step {
    // Decides which fields count: a Record uses the time, key and direction, a Withdraw only the
    // key and direction, and a Claim also the reader and the expected origin.
    enum class Kind { Record, Withdraw, Claim } kind;
    std::int64_t at_ms;
    Key key;
    KeyDirection direction;
    KeyReader reader = R::Hook;
    KeyOrigin expected = KeyOrigin::Desktop;
};

Step sent(std::int64_t at, Key key, D direction) { return {Step::Kind::Record, at, key, direction}; }
// The time is a filler, since withdrawing takes none.
Step refused(Key key, D direction) { return {Step::Kind::Withdraw, 0, key, direction}; }
// An event that the ledger must claim as a copy of a stroke recorded earlier in the same case.
Step ours(std::int64_t at, Key key, D direction, R reader = R::Hook) {
    return {Step::Kind::Claim, at, key, direction, reader, KeyOrigin::Own};
}
// An event that must be left to the desktop, either because no stroke awaits it or because this
// reader has had its copy.
Step users(std::int64_t at, Key key, D direction, R reader = R::Hook) {
    return {Step::Kind::Claim, at, key, direction, reader, KeyOrigin::Desktop};
}

TEST(OwnStrokes, ClaimsEachCopyOfOurStrokesOnceAndNothingElse) {
    const Key CL = Key::ControlLeft, V = Key::V;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Matching the oldest first matters because a claim also drops earlier strokes of that key.
    // With presses at 0 and 2 and a release at 1, taking the press of 2 first would lose the
    // release, and the claim at 4 would fail. In the dropped press case the user's press at 500 is
    // still within the wait, since another case claims a copy 900 ms after its stroke; so it is
    // the returned release that clears the old press, not time. A refusal removes the press of 2
    // and leaves that of 0, so the claims at 3 and 4 still succeed.
    const Case cases[] = {
        {"the paste's Ctrl+V comes back as ours",
         {sent(0, CL, D::Down), sent(6, V, D::Down), sent(12, V, D::Up), sent(18, CL, D::Up), ours(1, CL, D::Down),
          ours(7, V, D::Down), ours(13, V, D::Up), ours(19, CL, D::Up)}},
        {"a stroke never sent is the user's", {users(0, CL, D::Down)}},
        {"each stroke is claimed once: a second press of the same key is the user's",
         {sent(0, CL, D::Down), ours(1, CL, D::Down), users(2, CL, D::Down)}},
        {"key and direction must both match",
         {sent(0, CL, D::Down), users(1, CL, D::Up), users(1, Key::ControlRight, D::Down), ours(2, CL, D::Down)}},
        {"copies of the same stroke are matched oldest first",
         {sent(0, CL, D::Down), sent(1, CL, D::Up), sent(2, CL, D::Down), ours(3, CL, D::Down), ours(4, CL, D::Up),
          ours(5, CL, D::Down), users(6, CL, D::Up)}},
        {"the hook and a page each claim their own copy",
         {sent(0, CL, D::Down), ours(1, CL, D::Down, R::Page), users(2, CL, D::Down, R::Page), ours(3, CL, D::Down),
          users(4, CL, D::Down)}},
        {"a press the desktop dropped (the key was held already) is forgotten once our release comes back",
         {sent(0, CL, D::Down), sent(18, CL, D::Up), ours(19, CL, D::Up), users(500, CL, D::Down)}},
        {"forgetting a dropped press leaves the other keys' strokes awaited",
         {sent(0, V, D::Down), sent(1, CL, D::Down), sent(2, CL, D::Up), ours(3, CL, D::Up), ours(4, V, D::Down)}},
        {"a page that never saw a stroke forgets it on the next copy of that key, not the hook",
         {sent(0, CL, D::Down), sent(1, CL, D::Up), ours(2, CL, D::Up, R::Page), ours(3, CL, D::Down),
          ours(4, CL, D::Up), users(5, CL, D::Down, R::Page)}},
        {"a copy within the wait is ours", {sent(0, CL, D::Down), ours(k_own_stroke_wait_ms - 1, CL, D::Down)}},
        {"a stroke whose copy never came takes nothing of the user's after the wait",
         {sent(0, CL, D::Down), users(k_own_stroke_wait_ms, CL, D::Down)}},
        {"the wait counts from each stroke",
         {sent(0, V, D::Down), sent(600, CL, D::Down), users(1000, V, D::Down), ours(1500, CL, D::Down)}},
        {"a refused stroke is not awaited",
         {sent(0, CL, D::Down), refused(CL, D::Down), users(1, CL, D::Down)}},
        {"a refusal takes back only the latest such stroke",
         {sent(0, CL, D::Down), sent(1, CL, D::Up), sent(2, CL, D::Down), refused(CL, D::Down), ours(3, CL, D::Down),
          ours(4, CL, D::Up), users(5, CL, D::Down)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own ledger, while its steps share one: what a step records, withdraws
        // or claims decides the answers to the later ones.
        OwnStrokes ledger;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.kind) {
                case Step::Kind::Record: ledger.record(step.key, step.direction, step.at_ms); break;
                // Withdrawing follows the record of the same stroke, so a stroke is noted first
                // and taken back if it could not be sent.
                case Step::Kind::Withdraw: ledger.withdraw(step.key, step.direction); break;
                case Step::Kind::Claim:
                    // The claim is a change as well as a question: a match uses up this reader's
                    // copy, so it must run exactly once per step.
                    EXPECT_EQ(ledger.claim(step.reader, step.key, step.direction, step.at_ms), step.expected);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace vesk::platform
