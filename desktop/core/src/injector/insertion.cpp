#include "injector/insertion.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "failures/failure_messages.h"
#include "injector/hook_state.h"
#include "app/dispatcher.h"
#include "logging.h"
#include "platform/keyboard.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/json.h"
#include "util/text.h"
#include "util/trace.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::injector::linux {
namespace {

using vesk::platform::Clipboard;
using vesk::platform::Key;
using vesk::platform::KeyDirection;
using vesk::platform::PutBack;
using vesk::platform::PutBackOutcome;

// ---- the clipboard handles -----------------------------------------------------

struct ClipboardSlot {
    std::mutex mutex;
    std::shared_ptr<Clipboard> handle;
    bool released = false;
    // Where the handle comes from on first use.
    std::shared_ptr<Clipboard> (*source)();
};

ClipboardSlot& clipboard_slot() {
    static ClipboardSlot slot{.source = vesk::platform::clipboard};
    return slot;
}

// PRIMARY, which X11 terminals paste on Shift+Insert; it follows the
// clipboard's handle rules.
ClipboardSlot& primary_slot() {
    static ClipboardSlot slot{.source = vesk::platform::primary_selection};
    return slot;
}

// Runs f on the slot's selection under the handle's lock; nothing without a handle.
template <class F>
auto with_selection(ClipboardSlot& slot, F&& f) -> std::optional<decltype(f(std::declval<Clipboard&>()))> {
    std::lock_guard lock(slot.mutex);
    if (!slot.handle && !slot.released) slot.handle = slot.source();
    if (!slot.handle) return std::nullopt;
    return f(*slot.handle);
}

template <class F>
auto with_clipboard(F&& f) {
    return with_selection(clipboard_slot(), std::forward<F>(f));
}

template <class F>
auto with_primary(F&& f) {
    return with_selection(primary_slot(), std::forward<F>(f));
}

// Takes the handle out for good; later operations find none.
std::shared_ptr<Clipboard> release_slot(ClipboardSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.handle && !slot.released) slot.handle = slot.source();
    slot.released = true;
    return std::exchange(slot.handle, nullptr);
}

void reset_slot(ClipboardSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.handle.reset();
    slot.released = false;
}

// ---- the insertion serialisation ----------------------------------------------

// Held from an insertion's snapshot until its restore has run. The restore
// runs on another thread, so this is a flag with a condition rather than a
// mutex: the hold moves to the thread that releases it.
class InsertionGate {
public:
    class Hold {
    public:
        Hold() = default;
        explicit Hold(InsertionGate* gate) : m_gate(gate) {}
        Hold(Hold&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                m_gate = std::exchange(other.m_gate, nullptr);
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

    private:
        void release() {
            if (auto* gate = std::exchange(m_gate, nullptr)) gate->release();
        }
        InsertionGate* m_gate = nullptr;
    };

    Hold acquire() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_busy; });
        m_busy = true;
        return Hold(this);
    }

    void wait_idle() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_busy; });
    }

private:
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_busy = false;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_busy = false;
};

InsertionGate& insertion_gate() {
    static InsertionGate gate;
    return gate;
}

// ---- the last paste --------------------------------------------------------------

struct LastPasteSlot {
    std::mutex mutex;
    std::optional<std::string> text;
};

LastPasteSlot& last_paste_slot() {
    static LastPasteSlot slot;
    return slot;
}

// ---- key strokes -------------------------------------------------------------------

struct Stroke {
    Key key;
    KeyDirection direction;
};

constexpr Stroke down(Key key) { return {key, KeyDirection::Down}; }
constexpr Stroke up(Key key) { return {key, KeyDirection::Up}; }

constexpr std::array k_paste_terminal = {down(Key::ShiftLeft), down(Key::Insert), up(Key::Insert), up(Key::ShiftLeft)};
constexpr std::array k_paste_other = {down(Key::ControlLeft), down(Key::V), up(Key::V), up(Key::ControlLeft)};
constexpr std::array k_copy_other = {down(Key::ControlLeft), down(Key::C), up(Key::C), up(Key::ControlLeft)};
constexpr std::array k_undo = {down(Key::ControlLeft), down(Key::Z), up(Key::Z), up(Key::ControlLeft)};

bool is_modifier(Key key) {
    switch (key) {
        case Key::ControlLeft:
        case Key::ControlRight:
        case Key::ShiftLeft:
        case Key::ShiftRight:
        case Key::AltLeft:
        case Key::AltGr:
        case Key::MetaLeft:
        case Key::MetaRight: return true;
        default: return false;
    }
}

std::string_view direction_name(KeyDirection direction) { return direction == KeyDirection::Down ? "down" : "up"; }

vesk::platform::KeyboardResult<void> send_one(vesk::platform::Keyboard* keyboard, const Stroke& stroke) {
    hotkey::announce_synthetic_stroke();
    if (!keyboard) return std::unexpected(std::string("no keyboard facility"));
    return keyboard->send_key(stroke.key, stroke.direction);
}

// Simulates the strokes one by one, with the pause after each when there
// is one. A failed stroke ends the shortcut; the modifiers it had pressed
// are let go again, whatever those strokes answer, so no key stays down for
// the user.
Status send_shortcut(std::span<const Stroke> strokes,
                     std::chrono::milliseconds pause = k_stroke_pause) {
    const auto keyboard = vesk::platform::keyboard();
    std::vector<Key> held;
    for (const Stroke& stroke : strokes) {
        auto sent = send_one(keyboard.get(), stroke);
        if (!sent) {
            log::warn(k_log_target, fmt::runtime(k_stroke_failed_log), vesk::platform::key_name(stroke.key),
                      direction_name(stroke.direction), sent.error());
            for (auto it = held.rbegin(); it != held.rend(); ++it) (void)send_one(keyboard.get(), up(*it));
            return fail(std::string(k_key_event_failed));
        }
        if (is_modifier(stroke.key)) {
            if (stroke.direction == KeyDirection::Down)
                held.push_back(stroke.key);
            else
                std::erase(held, stroke.key);
        }
        if (pause.count() > 0) clock::sleep_for(pause);
    }
    return {};
}

// Waits, in polls, for the user to let go of the combination's modifiers;
// true when one is still held after the last poll.
bool wait_for_modifiers_released() {
    for (int poll = 0; poll < k_modifier_polls && hotkey::any_modifier_held(); ++poll) clock::sleep_for(k_modifier_poll);
    return hotkey::any_modifier_held();
}

// ---- PRIMARY around a terminal paste ---------------------------------------------

// The log lines of one selection's put-back: done, skipped, failed.
struct PutBackLog {
    std::string_view restored;
    std::string_view skipped;
    std::string_view failed;
};
constexpr PutBackLog k_clipboard_put_back_log{k_restored_log, k_restore_skipped_log, k_restore_failed_log};
constexpr PutBackLog k_primary_put_back_log{k_primary_restored_log, k_primary_restore_skipped_log,
                                            k_primary_restore_failed_log};

// Logs what a put-back came to; nothing without a handle.
void log_put_back(const std::optional<vesk::platform::ClipboardResult<PutBackOutcome>>& written,
                  std::string_view kind, const PutBackLog& lines) {
    if (!written) return;
    if (!*written)
        log::warn(k_log_target, fmt::runtime(lines.failed), kind, written->error());
    else if (**written == PutBackOutcome::Skipped)
        log::info(k_log_target, fmt::runtime(lines.skipped), kind);
    else
        log::info(k_log_target, fmt::runtime(lines.restored), kind);
}

// What PRIMARY held before a terminal paste: its text, or none when it held
// no text (no owner, or formats we do not read).
struct PrimarySnapshot {
    std::optional<std::string> text;
};

// Nothing without a PRIMARY facility: then there is nothing to protect.
std::optional<PrimarySnapshot> snapshot_primary() {
    auto read = with_primary([](Clipboard& c) { return c.read_text(); });
    if (!read) return std::nullopt;
    PrimarySnapshot snapshot;
    if (*read && !(*read)->empty()) snapshot.text = std::move(**read);
    return snapshot;
}

Status set_primary_text(const std::string& text) {
    auto written = with_primary([&](Clipboard& c) { return c.write_text(text); });
    if (!written) return fail(std::string(k_clipboard_unavailable));
    if (!*written) return fail(fmt::format(fmt::runtime(k_clipboard_set_failed), written->error()));
    return {};
}

// Gives PRIMARY its text back, or leaves it without an owner as it was,
// unless the user has selected something since.
void restore_primary(const PrimarySnapshot& snapshot) {
    std::optional<vesk::platform::ClipboardContent> content;
    if (snapshot.text) content = vesk::platform::ClipboardContent{.text = *snapshot.text};
    const auto written = with_primary([&](Clipboard& c) { return c.put_back(content, PutBack::UnlessTaken); });
    log_put_back(written, snapshot.text ? "text" : "empty selection", k_primary_put_back_log);
}

// Puts the snapshots back after the delay on a thread of its own, which
// then lets the next insertion go. The clipboard is put back only where
// the user has copied nothing since our write.
void spawn_restore(std::optional<ClipboardSnapshot> snapshot, std::optional<PrimarySnapshot> primary,
                   InsertionGate::Hold hold, std::chrono::milliseconds delay) {
    threads::spawn_detached(
        [snapshot = std::move(snapshot), primary = std::move(primary), hold = std::move(hold), delay]() mutable {
            clock::sleep_for(delay);
            if (snapshot) restore_clipboard(*snapshot, PutBack::UnlessTaken);
            if (primary) restore_primary(*primary);
            InsertionGate::Hold done = std::move(hold);
        },
        [](const std::system_error& e) {
            log::error(k_log_target, "{}: {}", k_spawn_failed, e.what());
            std::fprintf(stderr, "%s\n", std::string(k_spawn_failed).c_str());
            std::abort();
        });
}

// ---- characters ------------------------------------------------------------------

constexpr char32_t k_replacement = 0xFFFD;

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// The code point of the sequence at the start of `s`; U+FFFD for a
// malformed one.
char32_t decode_at(std::string_view s) {
    std::size_t pos = 0;
    return text::decode_lenient(s, pos);
}

char32_t first_char(std::string_view s) { return decode_at(s); }

char32_t last_char(std::string_view s) {
    // Back over at most three continuation bytes to the sequence's lead.
    std::size_t start = s.size() - 1;
    for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) --start;
    const std::string_view tail = s.substr(start);
    if (sequence_length(static_cast<unsigned char>(tail[0])) != tail.size()) return k_replacement;
    return decode_at(tail);
}

constexpr std::array<char32_t, 10> k_opening = {U'(', U'[', U'{', U'"', U'\'', U'\u201C', U'\u2018', U'\u00AB', U'/', U'-'};
constexpr std::array<char32_t, 12> k_closing = {U'.', U',', U';', U':', U'!', U'?', U')', U']', U'}',
                                                U'\u201D', U'\u2019', U'\u00BB'};

template <std::size_t N>
bool one_of(const std::array<char32_t, N>& set, char32_t c) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

Json paste_result_payload(PasteOutcome outcome, std::string_view text) {
    Json payload = Json::object();
    payload["outcome"] = std::string(paste_outcome_name(outcome));
    payload["words"] = text::word_count(text);
    return payload;
}

}  // namespace

// ---- snapshots -------------------------------------------------------------------

ClipboardSnapshot ClipboardSnapshot::of_files(std::vector<std::string> paths) {
    ClipboardSnapshot s;
    s.kind = Kind::Files;
    s.files = std::move(paths);
    return s;
}

ClipboardSnapshot ClipboardSnapshot::of_text(std::string text) {
    ClipboardSnapshot s;
    s.kind = Kind::Text;
    s.text = std::move(text);
    return s;
}

ClipboardSnapshot ClipboardSnapshot::of_image(vesk::platform::ClipboardImage image) {
    ClipboardSnapshot s;
    s.kind = Kind::Image;
    s.image = std::move(image);
    return s;
}

std::string_view snapshot_kind_name(ClipboardSnapshot::Kind kind) {
    switch (kind) {
        case ClipboardSnapshot::Kind::Files: return "file list";
        case ClipboardSnapshot::Kind::Text: return "text";
        case ClipboardSnapshot::Kind::Image: return "image";
        case ClipboardSnapshot::Kind::Empty: break;
    }
    return "empty clipboard";
}

void release_clipboard() {
    // A restore still pending comes first: the user's content, not our
    // inserted text, is what must outlive the process.
    auto hold = insertion_gate().acquire();
    for (ClipboardSlot* slot : {&clipboard_slot(), &primary_slot()})
        if (auto handle = release_slot(*slot)) handle->hand_over();
}

Status set_clipboard_text(const std::string& text) {
    auto written = with_clipboard([&](Clipboard& c) { return c.write_text(text); });
    if (!written) return fail(std::string(k_clipboard_unavailable));
    if (!*written) return fail(fmt::format(fmt::runtime(k_clipboard_set_failed), written->error()));
    return {};
}

ClipboardSnapshot snapshot_clipboard() {
    auto taken = with_clipboard([](Clipboard& c) {
        // A read that fails only means the format is absent.
        if (auto files = c.read_files(); files && !files->empty()) return ClipboardSnapshot::of_files(std::move(*files));
        if (auto text = c.read_text(); text && !text->empty()) return ClipboardSnapshot::of_text(std::move(*text));
        if (auto image = c.read_image()) return ClipboardSnapshot::of_image(std::move(*image));
        return ClipboardSnapshot{};
    });
    return taken ? std::move(*taken) : ClipboardSnapshot{};
}

void restore_clipboard(const ClipboardSnapshot& snapshot, PutBack when) {
    using vesk::platform::ClipboardContent;
    ClipboardContent content;  // Empty: an empty text
    switch (snapshot.kind) {
        case ClipboardSnapshot::Kind::Files:
            content = {.format = ClipboardContent::Format::Files, .files = snapshot.files};
            break;
        case ClipboardSnapshot::Kind::Text:
            content = {.format = ClipboardContent::Format::Text, .text = snapshot.text};
            break;
        case ClipboardSnapshot::Kind::Image:
            content = {.format = ClipboardContent::Format::Image, .image = snapshot.image};
            break;
        case ClipboardSnapshot::Kind::Empty: break;
    }
    const auto written = with_clipboard([&](Clipboard& c) { return c.put_back(content, when); });
    log_put_back(written, snapshot_kind_name(snapshot.kind), k_clipboard_put_back_log);
}

// ---- insertion ---------------------------------------------------------------------

namespace {

// A paste's strokes follow each other at once (see k_stroke_pause).
constexpr std::chrono::milliseconds k_no_pause{0};

Status paste_keys_for(win::TerminalAnswer front) {
    switch (front) {
        case win::TerminalAnswer::NoForegroundWindow: return fail(std::string(k_no_focused_window));
        case win::TerminalAnswer::Terminal: return send_shortcut(k_paste_terminal, k_no_pause);
        case win::TerminalAnswer::OtherWindow: break;
    }
    return send_shortcut(k_paste_other, k_no_pause);
}

// One insertion of the text, its restore `restore_delay` after the keys.
Status insert(const std::string& text, std::chrono::milliseconds restore_delay) {
    auto hold = insertion_gate().acquire();
    log::trace(k_log_target, "insertion's turn");
    const win::TerminalAnswer front = win::is_terminal_window();
    log::trace(k_log_target, "window in front read");
    ClipboardSnapshot snapshot = snapshot_clipboard();
    log::trace(k_log_target, "clipboard saved");
    // On a failure the snapshot is dropped: the text stays on the clipboard
    // for the user to paste by hand.
    if (auto written = set_clipboard_text(text); !written) return written;
    // X11 terminals paste PRIMARY on Shift+Insert, most of them: it holds
    // the text for the paste too, so an old mouse selection never reaches
    // the shell. Without the text there, no key is sent.
    std::optional<PrimarySnapshot> primary;
    if (front == win::TerminalAnswer::Terminal) {
        primary = snapshot_primary();
        if (primary)
            if (auto written = set_primary_text(text); !written) return written;
    }
    log::trace(k_log_target, "text on the clipboard");
    if (auto pasted = paste_keys_for(front); !pasted) {
        // A key that went through may still make the terminal read PRIMARY,
        // so it comes back only after the usual delay.
        if (primary) spawn_restore(std::nullopt, std::move(primary), std::move(hold), restore_delay);
        return pasted;
    }
    log::trace(k_log_target, "paste keys sent");
    spawn_restore(std::move(snapshot), std::move(primary), std::move(hold), restore_delay);
    return {};
}

}  // namespace

Status send_paste_keys() { return paste_keys_for(win::is_terminal_window()); }

Status paste_text_into_focus(const std::string& text) {
    if (text.empty()) return fail(std::string(k_nothing_to_paste));
    {
        auto& slot = last_paste_slot();
        std::lock_guard lock(slot.mutex);
        slot.text = text;
    }
    return insert(text, k_paste_restore_delay);
}

Status repaste_last() {
    std::optional<std::string> text;
    {
        auto& slot = last_paste_slot();
        std::lock_guard lock(slot.mutex);
        text = slot.text;
    }
    if (!text) return fail(std::string(k_no_transcript));
    (void)wait_for_modifiers_released();
    return insert(*text, k_repaste_restore_delay);
}

Status undo_last_paste() {
    if (win::is_terminal_window() != win::TerminalAnswer::OtherWindow) return fail(std::string(k_undo_refused));
    return send_shortcut(k_undo);
}

std::optional<std::string> copy_selection() {
    clock::sleep_for(k_copy_settle);
    if (wait_for_modifiers_released()) log::warn(k_log_target, "{}", k_keys_still_held_log);

    auto hold = insertion_gate().acquire();
    const win::TerminalAnswer front = win::is_terminal_window();
    if (front == win::TerminalAnswer::Terminal) {
        // A terminal's selection is PRIMARY itself (xterm has no copy key
        // at all): reading it sends no key and leaves the clipboard alone.
        auto read = with_primary([](Clipboard& c) { return c.read_text(); });
        if (!read || !*read || (*read)->empty()) return std::nullopt;
        return std::move(**read);
    }

    ClipboardSnapshot snapshot = snapshot_clipboard();
    // Emptied first, so an application that copies nothing cannot leave the
    // user's own content looking like a selection.
    (void)set_clipboard_text("");

    const Status copied = front == win::TerminalAnswer::NoForegroundWindow
                              ? fail(std::string(k_no_focused_window))
                              : send_shortcut(k_copy_other);
    if (!copied) {
        log::warn(k_log_target, fmt::runtime(k_copy_failed_log), copied.error());
        restore_clipboard(snapshot, PutBack::Anyway);
        return std::nullopt;
    }

    clock::sleep_for(k_copy_read_wait);
    auto read = with_clipboard([](Clipboard& c) { return c.read_text(); });
    // The program that answered the copy owns the clipboard now: the
    // user's content goes back whoever owns it.
    restore_clipboard(snapshot, PutBack::Anyway);
    if (!read || !*read || (*read)->empty()) return std::nullopt;
    return std::move(**read);
}

// ---- spacing and the last insertion -------------------------------------------------

std::string apply_insertion_spacing(std::optional<char32_t> previous, std::string_view text) {
    const bool after_break = !previous || text::is_unicode_space(*previous) || one_of(k_opening, *previous);
    if (after_break || text.empty()) return std::string(text);
    const char32_t first = first_char(text);
    if (text::is_unicode_space(first) || one_of(k_closing, first)) return std::string(text);
    return " " + std::string(text);
}

std::optional<char32_t> last_insertion_char() {
    auto& slot = hotkey::last_insertion();
    std::lock_guard lock(slot.mutex);
    if (!slot.value) return std::nullopt;
    const auto front = win::foreground_window_info();
    if (!front || win::window_key(front->window) != slot.value->window_key) return std::nullopt;
    return slot.value->character;
}

void remember_last_insertion(std::string_view text) {
    std::optional<hotkey::LastInsertion> value;
    if (!text.empty()) {
        if (const auto front = win::foreground_window_info())
            value = hotkey::LastInsertion{win::window_key(front->window), last_char(text)};
    }
    auto& slot = hotkey::last_insertion();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(value);
}

std::optional<std::string> last_external_window_key() { return win::last_external_app(); }

std::optional<std::string> last_paste() {
    auto& slot = last_paste_slot();
    std::lock_guard lock(slot.mutex);
    return slot.text;
}

// ---- results -----------------------------------------------------------------------

std::string_view paste_outcome_name(PasteOutcome outcome) {
    switch (outcome) {
        case PasteOutcome::Pasted: return "pasted";
        case PasteOutcome::Nowhere: return "nowhere";
        case PasteOutcome::Sent: break;
    }
    return "sent";
}

Status emit_paste_result(const vesk::shell::AppHandle& app, const std::string& text) {
    {
        auto hold = insertion_gate().acquire();
        if (auto written = set_clipboard_text(text); !written) return written;
    }
    app.emit(k_paste_result_event, paste_result_payload(PasteOutcome::Nowhere, text));
    return {};
}

PasteOutcome verify_paste(const std::string& inserted) {
    (void)inserted;
    log::info(k_log_target, "{}", k_not_verifiable_log);
    return PasteOutcome::Sent;
}

void paste_result_check(vesk::shell::AppHandle app, std::string text, CorrectionSlot correction) {
    clock::sleep_for(k_paste_check_wait);
    const PasteOutcome outcome = verify_paste(text);
    app.emit(k_paste_result_event, paste_result_payload(outcome, text));
    log::info(k_log_target, "{}", k_field_unreadable_log);
    if (correction) correction->set(std::nullopt);
}

// ---- the paste_text command --------------------------------------------------------

PasteTarget choose_paste_target(const std::string& own_key, const std::optional<std::string>& front,
                                const std::optional<std::string>& remembered) {
    if (front && !front->empty() && *front != own_key) return {PasteTarget::Kind::InPlace, {}};
    if (!remembered || *remembered == own_key) return {PasteTarget::Kind::Nowhere, {}};
    return {PasteTarget::Kind::Refocus, *remembered};
}

Status paste_text(const vesk::shell::AppHandle& app, const std::string& text) {
    log::info(k_log_target, "{}", k_paste_text_cmd_log);
    if (text::trim_unicode(text).empty()) return fail(std::string(k_command_nothing_to_paste));

    const PasteTarget target =
        choose_paste_target(win::own_app_id(), win::frontmost_window_key(), last_external_window_key());
    if (target.kind == PasteTarget::Kind::Nowhere) return emit_paste_result(app, text);
    if (target.kind == PasteTarget::Kind::Refocus) {
        log::info(k_log_target, fmt::runtime(k_paste_goes_to_log), target.window_key);
        if (!win::refocus_previous_window(target.window_key)) return emit_paste_result(app, text);
        clock::sleep_for(k_refocus_paste_wait);
    }

    const std::string spaced = apply_insertion_spacing(last_insertion_char(), text);
    if (auto pasted = paste_text_into_focus(spaced); !pasted)
        return fail(hotkey::transcription_error_message(pasted.error()));
    remember_last_insertion(spaced);
    return {};
}

void register_injector_commands() {
    lib::register_command("paste_text", [](lib::CommandCall& call) {
        auto pasted = paste_text(call.app(), call.text("text"));
        return pasted ? vesk::shell::Answer::ok(nullptr) : vesk::shell::Answer::error(pasted.error());
    });
}

void wait_for_insertions() { insertion_gate().wait_idle(); }

void reset_for_tests() {
    {
        auto& slot = last_paste_slot();
        std::lock_guard lock(slot.mutex);
        slot.text.reset();
    }
    reset_slot(clipboard_slot());
    reset_slot(primary_slot());
    hotkey::clear_last_insertion();
}

}  // namespace vesk_lib::injector::linux
