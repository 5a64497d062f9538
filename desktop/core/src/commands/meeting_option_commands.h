#pragma once
// The meeting settings the meetings screens and the meeting window change:
// the meeting language (which also reaches a live recording, the uploader,
// every window and the tray), the language of the written notes, the
// meeting options and the calendar events never to offer.
//
//   register_meeting_option_commands();   // meeting_set_language, meeting_set_notes_language,
//                                         // meeting_set_option, meeting_calendar_never
//   slots::slots().set_meeting_language = ...set_meeting_language...;   // the tray's language rows
//
// Threading: the commands and the tray's language rows run on the main
// thread, one after the other. Each takes the config.db mutex for one read
// or write at a time, except meeting_calendar_never, which holds it across
// its read, change and write so that two calls cannot lose an id. The live
// slot of MeetingsState is taken after the language is stored and held only
// while the recorder is told. Nothing here waits for the uploader or call
// detection: starting them returns at once.

#include <string>
#include <string_view>

#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::meetings::commands {

inline constexpr std::string_view k_meeting_language_event = "meeting-language";
inline constexpr std::string_view k_language_changed_line = "[meetings] language changed to {}";
inline constexpr std::string_view k_unknown_option = "unknown_option";
inline constexpr std::string_view k_invalid_value = "invalid_value";
inline constexpr std::string_view k_invalid_event_id = "invalid_event_id";

// Stores the meeting language (normalised), hands it to a live recording
// and logs that, wakes the uploader, emits "meeting-language" and rebuilds
// the tray's language rows; answers the stored language. Does not test the
// switch: the tray's rows call it as they are. Errors: "invalid_language",
// "set_value meeting_language: {}", and the recorder's "recorder_gone"
// (the language then stays stored).
Result<std::string> set_meeting_language(const vesk::shell::AppHandle& app, std::string_view language);

// The body of meeting_set_language: "meetings_disabled" while the switch is
// off, else set_meeting_language.
Result<std::string> meeting_set_language(const vesk::shell::AppHandle& app, std::string_view language);

// Stores the notes language: "auto" as the empty text, one code as it
// normalises. Errors: "meetings_disabled", "invalid_language" (also for a
// pair such as "hi+en"), "set_value meeting_notes_language: {}".
Status meeting_set_notes_language(const vesk::shell::AppHandle& app, std::string_view language);

// Stores one meeting option as it was given, after the value test of its
// key (keys and booleans compared exactly). Every key but "enabled" needs
// the switch on; "enabled" set to "true" also starts the uploader and call
// detection. Errors, in this order: "unknown_option", "invalid_value",
// "meetings_disabled", "set_value {row}: {}".
Status meeting_set_option(const vesk::shell::AppHandle& app, std::string_view key, std::string_view value);

// Moves the calendar event id to the end of the stored list of ids never
// offered, keeping the last 200. Errors: "meetings_disabled",
// "invalid_event_id" (empty or longer than 512 bytes),
// "set_value meeting_calendar_never: {}".
Status meeting_calendar_never(const vesk::shell::AppHandle& app, std::string_view event_id);

// Attaches the four commands to the dispatcher.
void register_meeting_option_commands();

}  // namespace vesk_lib::meetings::commands
