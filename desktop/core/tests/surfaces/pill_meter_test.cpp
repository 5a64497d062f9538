// The pill's meter as the desktop draws it: the bar heights from the take's
// levels (the same as the page's own meter draws), the row's place as the
// page sends it, and the commands that hand the meter over and take it back.
#include <gtest/gtest.h>

#include <cmath>

#include "app/dispatcher.h"
#include "app/state.h"
#include "surfaces/pill.h"
#include "surfaces/pill_meter.h"
#include "support/app_state_fixture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using vesk::shell::Json;

namespace {

constexpr const char* k_place = R"({"x":84.5,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[183,82,47,1]})";

lib::PillMeterPlace place_of(const char* text) { return lib::pill_meter_place(Json::parse(text)).value(); }

}  // namespace

TEST(LevelRing, HeightsFollowThePagesMeter) {
    lib::LevelRing ring;
    // Silent: every bar breathes between 4 and 7 px, each half a radian behind the one before.
    auto silent = ring.heights(0);
    ASSERT_EQ(silent.size(), lib::k_pill_meter_bars);
    EXPECT_EQ(silent[0], 5.5);
    EXPECT_EQ(silent[1], 398.0 / 64) << "4 + (sin 0.5 / 2 + 0.5) * 3, in 1/64 px";
    EXPECT_NE(ring.heights(300)[0], silent[0]) << "a quarter of the breath later";

    // A level enters at the right, smoothed from the last one: 0.45 of it at first.
    ring.push(0.01);
    auto quiet = ring.heights(0);
    EXPECT_EQ(quiet[10], std::round((3 + std::sqrt(0.0045) * 50) * 64) / 64);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(quiet[k], 3) << "an empty bar rests at its least, no breath";

    ring.push(1.0);
    auto loud = ring.heights(0);
    EXPECT_EQ(loud[10], 16) << "the loudest bar is capped at the row's height";
    EXPECT_EQ(loud[9], quiet[10]) << "the ring moves left by one";

    ring.clear();
    EXPECT_EQ(ring.heights(0), silent);
}

TEST(PillMeterPlace, TheRowAsThePageSendsItOrAClearError) {
    auto place = lib::pill_meter_place(Json::parse(k_place));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->origin, (vesk::platform::LogicalPosition{84.5, 17}));
    EXPECT_EQ(place->row_height, 16);
    EXPECT_NEAR(place->red, 183.0 / 255, 1e-12);
    EXPECT_EQ(place->alpha, 1);

    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"([1, 2])", "the meter's place is no object"},
        {R"({"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[1,2,3,1]})", "the meter's place needs x and y"},
        {R"({"x":"84","y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[1,2,3,1]})", "the meter's place needs x and y"},
        {R"({"x":1e9,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[1,2,3,1]})", "the meter's place needs x and y"},
        {R"({"x":1,"y":17,"height":0,"barWidth":2,"gap":2,"radius":1,"color":[1,2,3,1]})", "the meter's bars do not fit a pill"},
        {R"({"x":1,"y":17,"height":16,"barWidth":2,"gap":-1,"radius":1,"color":[1,2,3,1]})", "the meter's bars do not fit a pill"},
        {R"({"x":1,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[1,2,3]})", "the meter's color is no [r, g, b, a]"},
        {R"({"x":1,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[1,2,300,1]})", "the meter's color is no [r, g, b, a]"},
        {R"({"x":1,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[1,2,3,1.5]})", "the meter's color is no [r, g, b, a]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(lib::pill_meter_place(Json::parse(c.json)), fail(std::string(c.error)));
    }
}

TEST(PillMeter, HandsOutABarChangeOnlyWhileShown) {
    lib::PillMeter meter;
    meter.start_take();
    EXPECT_FALSE(meter.level(0.2, 0)) << "not shown: the page draws";
    meter.show(place_of(k_place));
    // The levels before the showing are in the ring all the same.
    auto first = meter.level(0.2, 33);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->origin, (vesk::platform::LogicalPosition{84.5, 17}));
    EXPECT_EQ(first->heights.size(), lib::k_pill_meter_bars);
    EXPECT_EQ(first->heights[9], 16);

    // Loud levels that fill the ring: once every bar is capped nothing moves and nothing is drawn.
    for (int i = 0; i < 11; ++i) meter.level(1.0, 66);
    EXPECT_FALSE(meter.level(1.0, 99));
    // The same heights at a new place are drawn there.
    meter.show(place_of(R"({"x":90,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[183,82,47,1]})"));
    auto moved = meter.level(1.0, 132);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->origin.x, 90);

    meter.hide();
    EXPECT_FALSE(meter.shown());
    EXPECT_FALSE(meter.level(1.0, 165));
}

class PillMeterCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        lib::reset_command_registry_for_tests();
        lib::register_pill_commands();
        h.builder.invoke_handler(lib::invoke_handler);
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
    }
    std::string show(const std::string& label, const std::string& place) {
        return h.call(label, "show_pill_meter", R"({"place":)" + place + "}");
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

TEST_F(PillMeterCommands, OnlyThePillsPageHandsItsMeterOverAndTakesItBack) {
    ASSERT_TRUE(h.handle->create_window({.label = lib::k_recording_overlay_label}));
    EXPECT_NE(show("main", k_place).find(R"("error":"only the pill's page hands its meter over")"), std::string::npos);
    EXPECT_NE(h.call(lib::k_recording_overlay_label, "show_pill_meter", "{}").find(R"("error":"the meter's place is missing")"),
              std::string::npos);
    EXPECT_NE(show(lib::k_recording_overlay_label, R"({"x":1})").find(R"("error":"the meter's place needs x and y")"),
              std::string::npos);
    EXPECT_FALSE(state->pill_meter.shown());

    EXPECT_NE(show(lib::k_recording_overlay_label, k_place).find(R"("ok":true)"), std::string::npos);
    EXPECT_TRUE(state->pill_meter.shown());
    // The desktop draws it from the next level on.
    lib::draw_pill_meter(*h.handle, state->pill_meter.level(0.5, 0));
    h.desktop->sync([] {});
    ASSERT_TRUE(h.desktop->window_model(lib::k_recording_overlay_label)->level_meter);

    EXPECT_NE(h.call(lib::k_recording_overlay_label, "hide_pill_meter").find(R"("ok":true)"), std::string::npos);
    h.desktop->sync([] {});
    EXPECT_FALSE(state->pill_meter.shown());
    EXPECT_FALSE(h.desktop->window_model(lib::k_recording_overlay_label)->level_meter);
}
