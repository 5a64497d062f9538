#include "session/session.h"

#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "slots/slots.h"
#include "config/settings.h"
#include "config/history.h"
#include "app/dispatcher.h"
#include "logging.h"
#include "platform/secret_store.h"

namespace vesk_lib::auth {
namespace {

using vesk::shell::Json;

// 0xFF marks a byte outside the base64url alphabet.
constexpr std::array<std::uint8_t, 256> make_base64url_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 0xFF;
    std::uint8_t n = 0;
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = n++;
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = n++;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = n++;
    t['-'] = n++;
    t['_'] = n++;
    return t;
}
constexpr auto k_base64url = make_base64url_table();

// Strict unpadded base64url: no stray characters, no impossible length and
// no set bits below the last whole byte.
std::optional<std::string> decode_base64url(std::string_view in) {
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        const auto v = k_base64url[static_cast<unsigned char>(ch)];
        if (v == 0xFF) return std::nullopt;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// A failing secret store is logged once per distinct cause until a read
// succeeds again, so that a locked keyring does not flood the log on every
// request.
struct UnreadableNote {
    std::mutex mutex;
    std::string last;
};
UnreadableNote& unreadable_note() {
    static UnreadableNote n;
    return n;
}
void note_unreadable_secret(const std::string& cause) {
    {
        std::lock_guard lock(unreadable_note().mutex);
        if (cause == unreadable_note().last) return;
        unreadable_note().last = cause;
    }
    log::warn(k_log_target, "{}{}", k_secret_unreadable_prefix, cause);
}
void note_readable_secret() {
    std::lock_guard lock(unreadable_note().mutex);
    unreadable_note().last.clear();
}

std::string secret_error(std::string_view cause) { return fmt::format(fmt::runtime(k_secret_error), cause); }

// Counts the writes of the token to the secret store, so that a check made
// with the config.db lock released can tell that the secret changed before
// the lock was taken again. Raised after each write has been tried.
std::atomic<std::uint64_t>& secret_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return serial;
}

// SESSION_WRITE: held by every operation that writes the token to the
// secret store or a session into the api_key row, across its keyring call
// and its config.db writes, so that no other writer lands between its check
// and its write. Taken before the config.db lock, never while holding it.
std::mutex& session_write_mutex() {
    static std::mutex m;
    return m;
}

// What this process knows of the token in the secret store, so that the
// readers (every request, every history write) need not ask the keyring
// over D-Bus each time: it is asked at the start, after a write that
// failed, and on the first read from a store newly installed. A read that
// fails later leaves what was known.
struct KnownSecret {
    std::mutex mutex;
    // The store the knowledge is about; another store knows nothing yet.
    std::weak_ptr<vesk::platform::SecretStore> store;
    // The store needs no asking: it was asked or written since the last failed write.
    bool fresh = false;
    // `token` is the store's value as last read or written.
    bool known = false;
    std::optional<std::string> token;
    // Why the store could not be read, while nothing is known.
    std::string unreadable;
    // Raised by every write, so that a read that overlapped one is not kept.
    std::uint64_t changes = 0;
    // clear_session emptied the row; the token is still to be removed.
    bool removal_pending = false;

    // Caller holds `mutex`. Nothing is known any more.
    void reset() {
        fresh = known = removal_pending = false;
        token.reset();
        unreadable.clear();
        ++changes;
    }
    // Caller holds `mutex`. Starts afresh when another store was installed.
    void adopt(const std::shared_ptr<vesk::platform::SecretStore>& now) {
        if (store.lock() == now) return;
        reset();
        store = now;
    }
};
KnownSecret& known_secret() {
    static KnownSecret k;
    return k;
}

// The token as far as the secret store lets us know it: nothing when it
// vouches for none, an error when it cannot tell and nothing was known.
Result<std::optional<std::string>> read_secret_token() {
    auto store = vesk::platform::secret_store();
    if (!store) return fail(secret_error(k_no_secret_store));
    auto& k = known_secret();
    std::uint64_t changes = 0;
    {
        std::lock_guard lock(k.mutex);
        k.adopt(store);
        if (k.fresh) {
            if (k.known) return k.token;
            return fail(secret_error(k.unreadable));
        }
        changes = k.changes;
    }
    auto got = store->get(k_session_secret_key);
    std::lock_guard lock(k.mutex);
    k.adopt(store);
    if (k.changes == changes) {
        k.fresh = true;
        if (got) {
            k.known = true;
            k.token = *got;
        } else if (!k.known) {
            k.unreadable = got.error();
        }
    }
    if (k.known) return k.token;
    if (!got) return fail(secret_error(got.error()));
    return *got;
}

// Forgets what was known, so that the next read asks the store.
void forget_known_secret() {
    auto& k = known_secret();
    std::lock_guard lock(k.mutex);
    k.reset();
}

// Notes the outcome of a write of the token (nothing for a removal).
void note_secret_written(const std::shared_ptr<vesk::platform::SecretStore>& store, bool ok,
                         std::optional<std::string_view> token) {
    ++secret_serial();
    auto& k = known_secret();
    std::lock_guard lock(k.mutex);
    k.adopt(store);
    ++k.changes;
    if (!ok) {
        // The store may hold either value now: ask it on the next read, and
        // keep what was known for when it cannot answer.
        k.fresh = false;
        return;
    }
    k.fresh = k.known = true;
    k.token = token ? std::optional<std::string>(std::string(*token)) : std::nullopt;
    k.removal_pending = false;
}

vesk::platform::SecretKeeping keeping_of_store() {
    auto store = vesk::platform::secret_store();
    return store ? store->keeping() : vesk::platform::SecretKeeping::Keyring;
}

// Caller holds SESSION_WRITE, never the config.db lock.
Status write_secret_token(std::string_view token) {
    auto store = vesk::platform::secret_store();
    if (!store) return fail(secret_error(k_no_secret_store));
    {
        // Settings saves pass through here too; an unchanged token costs no write.
        auto& k = known_secret();
        std::lock_guard lock(k.mutex);
        k.adopt(store);
        if (k.fresh && k.known && k.token == token) {
            k.removal_pending = false;
            return {};
        }
    }
    auto set = store->set(k_session_secret_key, token);
    note_secret_written(store, set.has_value(), token);
    if (!set) return fail(secret_error(set.error()));
    return {};
}

// Caller holds SESSION_WRITE, never the config.db lock.
Status remove_secret_token() {
    auto store = vesk::platform::secret_store();
    if (!store) return fail(secret_error(k_no_secret_store));
    auto removed = store->remove(k_session_secret_key);
    note_secret_written(store, removed.has_value(), std::nullopt);
    if (!removed) return fail(secret_error(removed.error()));
    return {};
}

// Caller holds SESSION_WRITE, never the config.db lock.
Status finish_clearing_locked() {
    auto store = vesk::platform::secret_store();
    {
        auto& k = known_secret();
        std::lock_guard lock(k.mutex);
        k.adopt(store);
        if (!k.removal_pending) return {};
        // Without a keyring the session was in config.db alone.
        if (store && store->keeping() == vesk::platform::SecretKeeping::Nowhere) {
            k.removal_pending = false;
            return {};
        }
    }
    return remove_secret_token();
}

constexpr std::string_view k_session_left_in_log_line =
    "[auth] the replaced session stays in the write-ahead log until its next checkpoint";

// config::save_app_config with SQLite's secure_delete on, for a save that
// replaces a row holding a whole session: without it the old row's bytes,
// token included, would stay readable in the page's free space. The
// write-ahead log keeps the page as it was too, until it is checkpointed
// and emptied here.
Status save_erasing(db::Connection& conn, const config::AppConfig& cfg) {
    const auto secure_before = config::query_count(conn, "PRAGMA secure_delete");
    (void)conn.execute_batch("PRAGMA secure_delete = ON");
    auto saved = config::save_app_config(conn, cfg);
    if (secure_before && *secure_before == 0) (void)conn.execute_batch("PRAGMA secure_delete = OFF");
    // The first column is 1 when a reader kept the log from being emptied.
    if (saved)
        if (auto busy = config::query_count(conn, "PRAGMA wal_checkpoint(TRUNCATE)"); !busy || *busy != 0)
            log::warn(k_log_target, "{}", k_session_left_in_log_line);
    return saved;
}

// The api_key row as config.db holds it (the tag alone for a session kept
// in the secret store). Caller holds the config.db lock.
std::string stored_api_key(db::Connection& conn) { return config::load_app_config(conn).api_key; }

bool same_account_as(std::string_view api_key, std::string_view token) {
    const auto stored = session_token_of(api_key);
    if (!stored) return false;
    if (*stored == token) return true;
    auto a = jwt_subject(*stored);
    auto b = jwt_subject(token);
    return a && b && *a == *b;
}

enum class OwnerWrite { FromToken, None };

// Keeps `token` as the session: owner_user_id takes its subject (with
// OwnerWrite::FromToken), the secret store the token and the api_key row the
// tag; on a desktop without a keyring the row takes the whole session.
// `edit` fills the rest of the record under the lock. With `expected`, each
// write happens only while the api_key row still reads that value, checked
// in the same hold of the lock, and the answer is false once it does not.
// Caller holds SESSION_WRITE, so no other writer of the token can land
// between the check and the write; a clearing (which needs only the
// config.db lock) that lands after the token was written takes it out again.
Result<bool> keep_session(lib::AppState& state, std::string_view token,
                          const std::function<void(config::AppConfig&)>& edit,
                          const std::optional<std::string>& expected, OwnerWrite owner) {
    const bool keyring = keeping_of_store() == vesk::platform::SecretKeeping::Keyring;
    const auto subject = owner == OwnerWrite::FromToken ? jwt_subject(token) : std::nullopt;
    if (subject) {
        auto owned = state.with_db([&](db::Connection& c) -> Result<bool> {
            if (expected && stored_api_key(c) != *expected) return false;
            if (auto kept = config::set_value(c, config::k_key_owner_user_id, *subject); !kept)
                return fail(std::move(kept.error()));
            return true;
        });
        if (!owned || !*owned) return owned;
    }
    // The token goes to the secret store with the lock released; the tag
    // then marks the session in config.db.
    if (keyring) {
        if (auto kept = write_secret_token(token); !kept) return fail(std::move(kept.error()));
    }
    auto stored = state.with_db([&](db::Connection& c) -> Result<bool> {
        auto cfg = config::load_app_config(c);
        if (expected && cfg.api_key != *expected) return false;
        const bool replaces_whole_session = in_session_form(cfg.api_key);
        edit(cfg);
        cfg.api_key = std::string(k_provider_tag);
        if (!keyring) cfg.api_key += token;
        auto saved = replaces_whole_session ? save_erasing(c, cfg) : config::save_app_config(c, cfg);
        if (!saved) return fail(std::move(saved.error()));
        return true;
    });
    if (stored && !*stored && keyring) {
        if (auto removed = remove_secret_token(); !removed) note_unreadable_secret(removed.error());
    }
    if (stored && *stored && !keyring) log::info(k_log_target, "{}", k_no_keyring_line);
    return stored;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

struct HookSlot {
    std::mutex mutex;
    std::function<void()> hook;
};
HookSlot& session_stored_slot() {
    static HookSlot s;
    return s;
}

void run_session_stored_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(session_stored_slot().mutex);
        hook = session_stored_slot().hook;
    }
    if (hook) hook();
}

// Called under the config.db lock once the api_key row says signed out:
// the readers know at once that there is no token, and the removal from
// the secret store waits for finish_clearing_session.
void mark_secret_for_removal() {
    auto store = vesk::platform::secret_store();
    auto& k = known_secret();
    std::lock_guard lock(k.mutex);
    k.adopt(store);
    ++k.changes;
    k.fresh = k.known = true;
    k.token.reset();
    k.removal_pending = true;
}

}  // namespace

bool in_session_form(std::string_view api_key) {
    return api_key.size() > k_provider_tag.size() && api_key.substr(0, k_provider_tag.size()) == k_provider_tag;
}

std::optional<std::string_view> session_token_of(std::string_view api_key) {
    if (!in_session_form(api_key)) return std::nullopt;
    return api_key.substr(k_provider_tag.size());
}

std::optional<std::string> jwt_subject(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto payload = token.substr(first + 1);
    if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

    auto bytes = decode_base64url(payload);
    if (!bytes) return std::nullopt;
    auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto sub = doc.find("sub");
    if (sub == doc.end() || !sub->is_string()) return std::nullopt;
    auto text = sub->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

std::string reveal_api_key(std::string_view stored) {
    if (stored != k_provider_tag) return std::string(stored);
    auto token = read_secret_token();
    if (!token) {
        note_unreadable_secret(token.error());
        return std::string(stored);
    }
    note_readable_secret();
    if (!*token || (*token)->empty()) return std::string(stored);
    return std::string(k_provider_tag) + **token;
}

config::AppConfig load_session_config(lib::AppState& state) {
    auto cfg = state.with_db([](db::Connection& c) { return config::load_app_config(c); });
    cfg.api_key = reveal_api_key(cfg.api_key);
    return cfg;
}

Status save_session_config(lib::AppState& state, const config::AppConfig& cfg) {
    if (auto token = session_token_of(cfg.api_key)) {
        std::lock_guard write(session_write_mutex());
        auto kept = keep_session(
            state, *token, [&](config::AppConfig& on_disk) { on_disk = cfg; }, std::nullopt, OwnerWrite::None);
        if (!kept) return fail(std::move(kept.error()));
        return {};
    }
    if (cfg.api_key == k_provider_tag) return state.with_db([&](db::Connection& c) { return config::save_app_config(c, cfg); });
    auto saved = state.with_db([&](db::Connection& c) -> Status {
        const bool held_session = in_session_form(stored_api_key(c));
        if (auto done = held_session ? save_erasing(c, cfg) : config::save_app_config(c, cfg); !done) return done;
        mark_secret_for_removal();
        return {};
    });
    if (!saved) return saved;
    return finish_clearing_session();
}

lib::Guarded<SignInState>& sign_in_state() {
    static lib::Guarded<SignInState> state;
    return state;
}

Json auth_state_json(const AuthState& s) {
    Json j = Json::object();
    j["signed_in"] = s.signed_in;
    j["email"] = optional_json(s.email);
    j["name"] = optional_json(s.name);
    j["plan"] = optional_json(s.plan);
    j["words_left"] = s.words_left ? Json(*s.words_left) : Json(nullptr);
    return j;
}

AuthState build_auth_state(std::string_view api_key, std::string_view email, const AccountProfile& profile) {
    if (!in_session_form(api_key)) return AuthState{};
    AuthState s;
    s.signed_in = true;
    if (!email.empty()) s.email = std::string(email);
    s.name = profile.name;
    s.plan = profile.plan;
    s.words_left = profile.words_left;
    return s;
}

Result<std::string> require_session_token(lib::AppState& state) {
    // The secret store is asked after the lock is released: it is another process.
    auto stored = state.with_db([](db::Connection& c) { return config::load_app_config(c).api_key; });
    auto api_key = reveal_api_key(stored);
    auto token = session_token_of(api_key);
    if (!token) return fail(std::string(k_auth_required));
    return std::string(*token);
}

AccountCheck check_account(lib::AppState& state, std::string_view token) {
    AccountCheck check;
    state.with_db([&](db::Connection& c) {
        check.serial = secret_serial().load();
        check.stored = stored_api_key(c);
    });
    check.same = same_account_as(reveal_api_key(check.stored), token);
    return check;
}

bool same_account(lib::AppState& state, std::string_view token) { return check_account(state, token).same; }

bool account_check_holds(db::Connection& conn, const AccountCheck& check) {
    return secret_serial().load() == check.serial && stored_api_key(conn) == check.stored;
}

bool another_account(lib::AppState& state, std::string_view token) {
    const auto subject = jwt_subject(token);
    if (!subject) return false;
    const auto owner =
        state.with_db([](db::Connection& c) { return config::get_value(c, config::k_key_owner_user_id); });
    return owner && *owner != *subject;
}

Status save_session(lib::AppState& state, std::string_view token, const std::optional<std::string>& email) {
    {
        std::lock_guard write(session_write_mutex());
        auto kept = keep_session(
            state, token,
            [&](config::AppConfig& cfg) {
                if (email) cfg.groq_api_key = *email;
            },
            std::nullopt, OwnerWrite::FromToken);
        if (!kept) return fail(std::move(kept.error()));
    }
    run_session_stored_hook();
    return {};
}

Result<bool> save_session_if_current(lib::AppState& state, std::string_view sent, std::string_view token,
                                     const std::optional<std::string>& email) {
    {
        std::lock_guard write(session_write_mutex());
        const std::string row = state.with_db([](db::Connection& c) { return stored_api_key(c); });
        // The token is a view into the revealed text, which must outlive it.
        const std::string api_key = reveal_api_key(row);
        const auto current = session_token_of(api_key);
        if (!current || *current != sent) return false;
        auto kept = keep_session(
            state, token,
            [&](config::AppConfig& cfg) {
                if (email) cfg.groq_api_key = *email;
            },
            row, OwnerWrite::FromToken);
        if (!kept || !*kept) return kept;
    }
    run_session_stored_hook();
    return true;
}

Status clear_session(db::Connection& conn) {
    auto cfg = config::load_app_config(conn);
    const bool held_session = in_session_form(cfg.api_key);
    cfg.api_key.clear();
    cfg.groq_api_key.clear();
    if (auto saved = held_session ? save_erasing(conn, cfg) : config::save_app_config(conn, cfg); !saved) return saved;
    mark_secret_for_removal();
    return {};
}

Status finish_clearing_session() {
    std::lock_guard write(session_write_mutex());
    return finish_clearing_locked();
}

Status clear_session(lib::AppState& state) {
    if (auto cleared = state.with_db([](db::Connection& c) { return clear_session(c); }); !cleared) return cleared;
    return finish_clearing_session();
}

Result<bool> clear_session_if_current(lib::AppState& state, std::optional<std::string_view> sent) {
    // A session that keeps changing while we look is not the refused one.
    constexpr int k_checks = 3;
    for (int n = 0; n < k_checks; ++n) {
        AccountCheck check;
        state.with_db([&](db::Connection& c) {
            check.serial = secret_serial().load();
            check.stored = stored_api_key(c);
        });
        const std::string api_key = reveal_api_key(check.stored);
        const auto current = session_token_of(api_key);
        const bool is_sent = current.has_value() == sent.has_value() && (!current || *current == *sent);
        {
            std::lock_guard lock(state.config_mutex);
            if (!account_check_holds(state.config.conn, check)) continue;
            if (!is_sent) return false;
            if (auto cleared = clear_session(state.config.conn); !cleared) return fail(std::move(cleared.error()));
        }
        if (auto removed = finish_clearing_session(); !removed) return fail(std::move(removed.error()));
        return true;
    }
    return false;
}

AuthState auth_state(lib::AppState& state) {
    auto [stored, email] = state.with_db([](db::Connection& c) {
        auto cfg = config::load_app_config(c);
        return std::pair{cfg.api_key, cfg.groq_api_key};
    });
    const auto api_key = reveal_api_key(stored);
    auto profile = sign_in_state().with([](SignInState& s) { return s.profile; });
    return build_auth_state(api_key, email, profile);
}

void emit_auth_changed(const vesk::shell::AppHandle& app) {
    auto state = app.try_state<lib::AppState>();
    const auto current = state ? auth_state(*state) : AuthState{};
    app.emit(std::string(k_auth_changed_event), auth_state_json(current));
}

bool had_account(lib::AppState& state) {
    // None when a flag or row already answers; else the api_key row, whose
    // session the secret store is asked about once the lock is released.
    const auto stored = state.with_db([](db::Connection& c) -> std::optional<std::string> {
        if (config::get_flag(c, config::k_key_had_account)) return std::nullopt;
        if (config::get_value(c, config::k_key_owner_user_id)) return std::nullopt;
        return stored_api_key(c);
    });
    return !stored || in_session_form(reveal_api_key(*stored));
}

void apply_session_at_start(lib::AppState& state) {
    std::lock_guard write(session_write_mutex());
    // The start asks the secret store afresh.
    forget_known_secret();
    const bool keyring = keeping_of_store() == vesk::platform::SecretKeeping::Keyring;
    // Each write re-reads the row under the lock and leaves it alone when it
    // is no longer the value the decision was made on.
    const std::string first = state.with_db([](db::Connection& c) { return stored_api_key(c); });
    std::string token;

    if (first.empty()) {
        // A token without a session row was left by a wipe that bypassed the
        // accessors. Only a store that could be read tells of one.
        if (auto stray = read_secret_token(); stray && *stray) {
            if (auto removed = remove_secret_token(); !removed) note_unreadable_secret(removed.error());
        }
        return;
    }
    if (in_session_form(first)) {
        // An older version, or a run on a desktop without a keyring, kept the
        // whole session in config.db.
        token = std::string(*session_token_of(first));
        if (!keyring) {
            log::info(k_log_target, "{}", k_no_keyring_line);
        } else if (auto kept = write_secret_token(token); !kept) {
            log::warn(k_log_target, "{}{}", k_session_not_moved_prefix, kept.error());
        } else {
            state.with_db([&](db::Connection& c) {
                auto cfg = config::load_app_config(c);
                if (cfg.api_key != first) return;
                cfg.api_key = std::string(k_provider_tag);
                if (auto saved = save_erasing(c, cfg); !saved) {
                    log::warn(k_log_target, "{}{}", k_session_not_moved_prefix, saved.error());
                } else {
                    log::info(k_log_target, "{}", k_session_moved_line);
                }
            });
        }
    } else {
        if (first == k_provider_tag) {
            // Only a store that vouches for holding no token ends the session:
            // one that cannot be read now (no keyring this run, a locked or
            // silent one) leaves it for a start that can.
            auto kept = read_secret_token();
            if (!kept) {
                log::warn(k_log_target, "{}{}", k_secret_unreadable_prefix, kept.error());
                return;
            }
            if (*kept && !(*kept)->empty()) token = **kept;
        }
        if (token.empty()) {
            log::info(k_log_target, "{}", k_old_activation_cleared_line);
            // None: the row changed meanwhile and belongs to whoever wrote it.
            auto cleared = state.with_db([&](db::Connection& c) -> std::optional<Status> {
                auto cfg = config::load_app_config(c);
                if (cfg.api_key != first) return std::nullopt;
                cfg.api_key.clear();
                cfg.groq_api_key.clear();
                return config::save_app_config(c, cfg);
            });
            if (cleared && !*cleared) log::error(k_log_target, "{}{}", k_clearing_failed_prefix, cleared->error());
            return;
        }
    }

    sign_in_state().with([](SignInState& s) { s.phase = SignInPhase::Completed; });

    const auto subject = jwt_subject(token);
    if (!subject) return;
    state.with_db([&](db::Connection& c) {
        if (config::get_value(c, config::k_key_owner_user_id)) return;
        if (auto kept = config::set_value(c, config::k_key_owner_user_id, *subject); !kept)
            log::warn(k_log_target, "{}{}", k_owner_not_kept_prefix, kept.error());
    });
}

std::function<void()> install_session_stored_hook(std::function<void()> hook) {
    std::lock_guard lock(session_stored_slot().mutex);
    std::swap(session_stored_slot().hook, hook);
    return hook;
}

void register_auth_commands() {
    using vesk::shell::Answer;
    lib::register_command("auth_state", [](lib::CommandCall& call) {
        return Answer::ok(auth_state_json(auth_state(call.state<lib::AppState>())));
    });
    lib::register_command("had_account", [](lib::CommandCall& call) {
        return Answer::ok(had_account(call.state<lib::AppState>()));
    });
}

}  // namespace vesk_lib::auth
