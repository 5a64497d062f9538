// The microphone and sound settings addresses as a page asks for them:
// which program of the desktop is started with which arguments, or the log
// line that says why none was, and the answer the front end gets.
#include "commands/sound_settings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "commands/app_commands.h"
#include "commands/permission_commands.h"
#include "platform/fake/fake_program_starter.h"
#include "platform/programs.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using Start = vesk::platform::FakeProgramStarter::Start;

namespace {

// Checks which settings program is started when a page asks for the microphone or sound settings,
// with XDG_CURRENT_DESKTOP and the installed programs set by each test. A fake starter stands in
// for the real one: it knows what is installed and records every start. ask_for() sends the
// address through the command that serves it and splits the reply into an ok flag and a value. The
// starter is installed for the whole process, so the fixture takes it out again after stopping the
// harness.
constexpr const char* k_gnome_panel = "gnome-control-center";
constexpr const char* k_plasma_settings = "systemsettings";
constexpr const char* k_plasma5_settings = "systemsettings5";
// With every program installed, the desktop's name alone has to decide; a wrong choice would start
// something and show up in the record.
const std::vector<std::string> k_every_program = {k_gnome_panel, k_plasma_settings, k_plasma5_settings};

const Start k_gnome_sound{k_gnome_panel, {"sound"}};
const Start k_plasma_audio{k_plasma_settings, {"kcm_pulseaudio"}};
const Start k_plasma5_audio{k_plasma5_settings, {"kcm_pulseaudio"}};

constexpr const char* k_mic_address = "ms-settings:privacy-microphone";
constexpr const char* k_sound_address = "ms-settings:sound";

struct SoundReply {
    bool ok = false;
    Json value;
};

class SoundSettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        h.builder.invoke_handler(lib::invoke_handler);
        // Both groups are needed, as ask_for() reaches the microphone page by its own command and
        // other addresses through open_url.
        lib::register_app_commands();
        lib::register_permission_commands();
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        h.stop();
        // Without this the last test's fake would stay in place for whatever runs next in the
        // process.
        vesk::platform::install_program_starter(nullptr);
        lib::reset_command_registry_for_tests();
        lib::reset_permission_state_for_tests();
    }

    // The microphone command for the microphone address, open_url for any other.
    SoundReply ask_for(const std::string& address) {
        // The page sends no address for the microphone, so both ways must end in the same choice
        // of program and the same refusal text.
        const std::string message = address == k_mic_address
                                        ? h.call("main", "open_microphone_settings")
                                        : h.call("main", "open_url", Json{{"url", address}}.dump());
        // A reply that cannot be read fails the test and comes back as not ok with a null value.
        const Json parsed = Json::parse(message, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("ok")) {
            ADD_FAILURE() << message;
            return {};
        }
        const bool ok = parsed["ok"].get<bool>();
        return SoundReply{ok, parsed[ok ? "value" : "error"]};
    }

    vesk_test::ShellHarness h;
};

// The page gets this one text whether the desktop is unknown, its program is missing or the
// address is not served. Only the log tells these apart.
std::string refusal(const std::string& address) {
    return "Failed to open: this desktop has no settings page for " + address;
}

}  // namespace

TEST_F(SoundSettingsCommands, EachDesktopGetsItsOwnSoundSettingsOrALineThatSaysWhyNot) {
    struct Case {
        const char* desktop;  // XDG_CURRENT_DESKTOP; null: unset
        std::string address;
        std::vector<std::string> installed;
        std::optional<Start> started;  // none: nothing started, the refusal answered
        std::string log;
    };
    const std::string started_gnome = "[cmd] sound settings \u2192 gnome-control-center sound";
    const std::string started_plasma = "[cmd] sound settings \u2192 systemsettings kcm_pulseaudio";
    // The variable is a list split at colons, and entries match whole and in any case:
    // "Budgie:gnome" finds GNOME, "GNOME-Flashback" does not. In "KDE:GNOME" the first known entry
    // wins. On KDE, systemsettings is preferred and systemsettings5 is taken when the first is not
    // installed. A program of another desktop is no substitute, so GNOME with only systemsettings
    // installed starts nothing. An empty variable and an unset one get different log lines.
    const std::vector<Case> cases = {
        {"GNOME", k_mic_address, k_every_program, k_gnome_sound, started_gnome},
        {"GNOME", k_sound_address, {k_gnome_panel}, k_gnome_sound, started_gnome},
        {"ubuntu:GNOME", k_mic_address, k_every_program, k_gnome_sound, started_gnome},
        {"ubuntu:GNOME", k_sound_address, k_every_program, k_gnome_sound, started_gnome},
        {"Budgie:gnome", k_sound_address, k_every_program, k_gnome_sound, started_gnome},
        {"KDE", k_mic_address, k_every_program, k_plasma_audio, started_plasma},
        {"kde", k_sound_address, k_every_program, k_plasma_audio, started_plasma},
        // Plasma 5 names its settings program with the version.
        {"KDE", k_sound_address, {k_plasma5_settings},
         k_plasma5_audio, "[cmd] sound settings \u2192 systemsettings5 kcm_pulseaudio"},
        // The first desktop of the list that we know decides.
        {"KDE:GNOME", k_sound_address, k_every_program, k_plasma_audio, started_plasma},
        {"XFCE", k_mic_address, k_every_program, std::nullopt,
         R"([cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP="XFCE"))"},
        {"XFCE", k_sound_address, k_every_program, std::nullopt,
         R"([cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP="XFCE"))"},
        // Only whole entries count.
        {"GNOME-Flashback", k_sound_address, k_every_program, std::nullopt,
         R"([cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP="GNOME-Flashback"))"},
        {"", k_mic_address, k_every_program, std::nullopt,
         R"([cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP=""))"},
        {nullptr, k_sound_address, k_every_program, std::nullopt,
         "[cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP is not set)"},
        // The desktop is known but its settings program is not installed.
        {"GNOME", k_mic_address, {k_plasma_settings}, std::nullopt,
         R"([cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP="GNOME"): )"
         "gnome-control-center not found on the search path"},
        {"KDE", k_sound_address, {}, std::nullopt,
         R"([cmd] no sound settings are known for this desktop (XDG_CURRENT_DESKTOP="KDE"): )"
         "systemsettings, systemsettings5 not found on the search path"},
    };
    for (const auto& c : cases) {
        // A null desktop must be replaced before it reaches std::string, which cannot be built
        // from a null pointer.
        SCOPED_TRACE(std::string(c.desktop ? c.desktop : "(unset)") + " " + c.address);
        vesk_test::ScopedEnv desktop(lib::k_current_desktop_variable, c.desktop);
        // A new starter for each case, so started() holds the starts of this case alone.
        auto starter = std::make_shared<vesk::platform::FakeProgramStarter>();
        for (const auto& program : c.installed) starter->install(program);
        vesk::platform::install_program_starter(starter);
        vesk_test::LogCapture logs;

        const SoundReply reply = ask_for(c.address);

        if (c.started) {
            EXPECT_TRUE(reply.ok) << reply.value;
            EXPECT_EQ(reply.value, nullptr);
            // Compares the whole list, so a second start or a wrong argument fails too.
            EXPECT_EQ(starter->started(), std::vector<Start>{*c.started});
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, refusal(c.address));
            EXPECT_TRUE(starter->started().empty());
        }
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        EXPECT_TRUE(h.desktop->opened().empty()) << "a settings address never goes to the system opener";
    }
}

TEST_F(SoundSettingsCommands, OtherSettingsAddressesKeepTheirRefusalAndStartNothing) {
    // The desktop is known and all its programs are installed, which leaves the address as the
    // only reason for a refusal.
    vesk_test::ScopedEnv desktop(lib::k_current_desktop_variable, "GNOME");
    auto starter = std::make_shared<vesk::platform::FakeProgramStarter>();
    for (const auto& program : k_every_program) starter->install(program);
    vesk::platform::install_program_starter(starter);

    // Addresses are compared exactly: a query, a capital letter or a blank at the end is enough to
    // make "ms-settings:sound" a different address.
    for (const std::string address : {"ms-settings:privacy-webcam", "ms-settings:sound?device=1",
                                      "ms-settings:Sound", "ms-settings:", "ms-settings:sound "}) {
        SCOPED_TRACE(address);
        vesk_test::LogCapture logs;
        const SoundReply reply = ask_for(address);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, refusal(address));
        // These addresses are turned down before a desktop is looked up, so neither the line for a
        // start nor the one for an unknown desktop may appear.
        EXPECT_TRUE(logs.matching("sound settings").empty());
    }
    EXPECT_TRUE(starter->started().empty());
}

TEST_F(SoundSettingsCommands, AProgramThatIsThereButCannotStartIsReported) {
    vesk_test::ScopedEnv desktop(lib::k_current_desktop_variable, "KDE");
    auto starter = std::make_shared<vesk::platform::FakeProgramStarter>();
    starter->install(k_plasma_settings);
    starter->install(k_plasma5_settings);
    // The program is found, but starting it fails. This is a different path from "not found on the
    // search path" in the table above.
    starter->refuse_starts("cannot start /usr/bin/systemsettings: Permission denied");
    vesk::platform::install_program_starter(starter);

    const SoundReply reply = ask_for(k_mic_address);
    EXPECT_FALSE(reply.ok);
    // The starter's own reason reaches the page here in place of the usual refusal, so a broken
    // program can be told from a desktop without a settings page.
    EXPECT_EQ(reply.value, "Failed to open: cannot start /usr/bin/systemsettings: Permission denied");
    EXPECT_TRUE(starter->started().empty());
}
