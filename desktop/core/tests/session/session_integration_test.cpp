// The session record against a real config.db, a fake secret store and a
// headless application (for the handle that store_session takes).

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "auth/session_store.h"
#include "session/expiry.h"
#include "session/session.h"
#include "slots/slots.h"
#include "config/history.h"
#include "config/settings.h"
#include "config/store.h"
#include "auth/account_wipe.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/linux/secret_service.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::auth;
using vesk::platform::FakeSecretStore;
using vesk::platform::SecretKeeping;

// Takes the sign-in session through its life: stored, refreshed, replaced by another account,
// moved between stores, expired and cleared. With a keyring the token sits in the secret store and
// api_key in config.db holds just a tag; without one, tag and token stand together in config.db.
// The fixture swaps the process-wide secret store and wipe routine and puts both back afterwards.
// Tests act through functions such as store_session, apply_session_at_start and clear_session,
// then read both places directly. The signatures made by jwt are what they search for in files and
// logs.
const std::string k_tag(k_provider_tag);
const std::string k_secret_key(k_session_secret_key);

// Encodes without padding and with - and _ as the last two characters, the form a token's parts
// use.
std::string base64url(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        // acc is not cleared between bytes. At most 12 bits are pending at a time, so older bits
        // may fall off the top of the 32, and the mask hides those still there.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(k[(acc >> bits) & 0x3F]);
        }
    }
    // Two or four bits can be left over and are filled up with zeros on the right. For the single
    // byte "a", 01100001, the loop writes 011000 as Y, and the remaining 01 becomes 010000,
    // written as Q.
    if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 0x3F]);
    return out;
}

// A token with the subject and a signature long and distinct enough to be
// found if it leaked anywhere.
std::string jwt(const std::string& sub, const std::string& salt = "1") {
    // An empty subject leaves the sub field out altogether. The salt goes into iat and the
    // signature, so two tokens of one subject can differ as text, as after a refresh.
    std::string payload = sub.empty() ? R"({"iat":1})" : R"({"sub":")" + sub + R"(","iat":)" + salt + "}";
    // With the default salt the signature begins with SIG1x, the text that the log checks look
    // for.
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".SIG" + salt + "xQ7vR2mK9pL4wZ8nB3cT6yH1";
}

// Gives each test a running headless application with its own config.db, a fake secret store and a
// wipe routine that records the state it was called in.
class SessionIntegrationTest : public ::testing::Test {
public:
    void SetUp() override {
        secrets = std::make_shared<FakeSecretStore>();
        previous_secrets = vesk::platform::install_secret_store(secrets);
        // Takes the place of the account wipe. It notes the lock, the token and the owner before
        // it changes anything, so a test can tell what store_session had done by then.
        previous_wipe = slots::install_forget_account_data([this](const vesk::shell::AppHandle&) -> Status {
            WipeSeen seen;
            seen.lock_free = state->config_mutex.try_lock();
            if (seen.lock_free) state->config_mutex.unlock();
            seen.secret = secrets->contents()[k_secret_key];
            seen.owner = state->with_db([](db::Connection& c) { return config::get_value(c, config::k_key_owner_user_id); });
            wipes.push_back(seen);
            if (!wipe_error.empty()) return fail(wipe_error);
            // What the real wipe does to the rows this test looks at.
            auto cleared = state->with_db([](db::Connection& c) -> Status {
                (void)c.execute("DELETE FROM config WHERE key = ?1", std::string(config::k_key_owner_user_id));
                return clear_session(c);
            });
            if (!cleared) return cleared;
            // Clearing has two halves. The rows go first, inside with_db; this second half runs
            // after with_db has returned and only if the rows could be cleared.
            return finish_clearing_session();
        });
        // The sign-in state is shared by the whole process, so a phase or profile from an earlier
        // test has to be dropped.
        sign_in_state().set({});

        // The shell has to be started before the rest: the data directory for config.db and the
        // handle that manages the state come from it.
        ASSERT_EQ(shell.start(), "");
        auto opened = config::open_app_db(db_path().string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<lib::AppState>(shell.paths.data_dir, std::move(*opened));
        ASSERT_TRUE(shell.handle->manage(state));
    }
    // The application stops first, while the wipe routine, which captures this fixture, is still
    // valid. Then the previous routine and store return, and the shared sign-in state is emptied
    // for the next test.
    void TearDown() override {
        shell.stop();
        slots::install_forget_account_data(previous_wipe);
        vesk::platform::install_secret_store(previous_secrets);
        sign_in_state().set({});
    }

    std::filesystem::path db_path() const { return shell.paths.data_dir / "config.db"; }
    const vesk::shell::AppHandle& app() const { return *shell.handle; }

    template <class F>
    auto on_db(F&& f) {
        return state->with_db(std::forward<F>(f));
    }
    // Reads api_key as config.db holds it, without the token that load_session_config would add
    // from the secret store.
    std::string stored_api_key() {
        return on_db([](db::Connection& c) { return config::load_app_config(c).api_key; });
    }
    // The session's e-mail address is kept in the groq_api_key field; save_raw_api_key writes it
    // to the same place.
    std::string email() {
        return on_db([](db::Connection& c) { return config::load_app_config(c).groq_api_key; });
    }
    std::optional<std::string> owner() {
        return on_db([](db::Connection& c) { return config::get_value(c, config::k_key_owner_user_id); });
    }
    void put(std::string_view key, const std::string& value) {
        ASSERT_TRUE(on_db([&](db::Connection& c) { return config::set_value(c, key, value); }));
    }
    // Writes past the session functions, which lets a test set up forms that store_session would
    // not leave behind, such as a full token in config.db while a keyring is at hand.
    void save_raw_api_key(const std::string& api_key, const std::string& mail = "") {
        auto saved = on_db([&](db::Connection& c) {
            auto cfg = config::load_app_config(c);
            cfg.api_key = api_key;
            cfg.groq_api_key = mail;
            return config::save_app_config(c, cfg);
        });
        ASSERT_TRUE(saved) << saved.error();
    }
    // Every file SQLite may keep bytes of config.db in.
    std::string raw_db_bytes() {
        // A value that was overwritten or deleted can live on in free pages or in the journal,
        // where a query would not see it. Leaks are therefore searched for in the raw bytes.
        std::string all;
        for (const char* suffix : {"", "-journal", "-wal"}) {
            auto p = db_path().string() + suffix;
            if (std::filesystem::exists(p)) all += vesk_test::read_file(p);
        }
        return all;
    }
    // The window calls reach the main thread a moment later.
    bool main_window_comes_up() {
        // 200 tries with 10 ms between them, so it gives up after about two seconds.
        for (int i = 0; i < 200; ++i) {
            if (shell.desktop->is_visible("main")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // No entry and an empty token are different answers here: the first gives nullopt.
    std::optional<std::string> secret() {
        auto all = secrets->contents();
        auto it = all.find(k_secret_key);
        if (it == all.end()) return std::nullopt;
        return it->second;
    }

    // What the wipe routine found on entry. It proves the order of steps in store_session, which
    // the final state alone would not show.
    struct WipeSeen {
        bool lock_free = false;
        std::string secret;
        std::optional<std::string> owner;
    };

    vesk_test::ShellHarness shell;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    slots::ForgetAccountData previous_wipe;
    std::vector<WipeSeen> wipes;
    // While this is not empty, the wipe routine fails with this text and leaves rows and secret as
    // they are.
    std::string wipe_error;
};

TEST_F(SessionIntegrationTest, StoreKeepsTheTokenInTheSecretStoreOnly) {
    vesk_test::LogCapture log;
    const auto token = jwt("alice");

    ASSERT_TRUE(store_session(app(), token, std::string("alice@example.com")));

    EXPECT_EQ(secret(), token);
    EXPECT_EQ(stored_api_key(), k_tag);
    EXPECT_EQ(email(), "alice@example.com");
    EXPECT_EQ(owner(), "alice");
    EXPECT_EQ(require_session_token(*state), token);
    // The revealed record has the token behind the tag again, while the stored one checked above
    // has the tag alone.
    EXPECT_EQ(load_session_config(*state).api_key, k_tag + token);
    EXPECT_TRUE(auth_state(*state).signed_in);

    const auto bytes = raw_db_bytes();
    // With nothing read, the two searches below would pass without proving anything.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(token.substr(token.rfind('.'))), std::string::npos) << "token signature in config.db";
    // 16 characters encode the first 12 bytes, here {"sub":"alic, and don't depend on what follows
    // them. They would therefore match the start of the payload in the full token.
    EXPECT_EQ(bytes.find(base64url(R"({"sub":"alice")").substr(0, 16)), std::string::npos) << "token in config.db";
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SIG1x"), std::string::npos) << line;
}

TEST_F(SessionIntegrationTest, AnotherSubjectWipesTheLastAccountFirst) {
    struct Case {
        const char* what;
        std::optional<std::string> owner_before;
        std::string new_token;
        bool wipes;
        std::optional<std::string> owner_after;
    };
    // A wipe needs two known subjects that differ. A token whose subject can't be read is no proof
    // of another account, so it is stored without a wipe and the recorded owner stays.
    const Case cases[] = {
        {"another account", "alice", jwt("bob"), true, "bob"},
        {"the same account, refreshed", "alice", jwt("alice", "2"), false, "alice"},
        {"first sign-in on this computer", std::nullopt, jwt("bob"), false, "bob"},
        {"a token without subject", "alice", jwt(""), false, "alice"},
        {"a malformed token", "alice", "not-a-jwt", false, "alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wipes.clear();
        ASSERT_TRUE(clear_session(*state));
        // clear_session leaves the owner in place, so the row has to be deleted separately to
        // start from nothing.
        on_db([](db::Connection& c) { return c.execute("DELETE FROM config WHERE key = 'owner_user_id'"); });
        // A row without an owner still needs an earlier session, so it gets a token that carries
        // no subject.
        const auto before = c.owner_before ? jwt(*c.owner_before) : std::string("old-opaque");
        ASSERT_TRUE(store_session(app(), before, std::string("old@example.com")));
        if (!c.owner_before)
            on_db([](db::Connection& c) { return c.execute("DELETE FROM config WHERE key = 'owner_user_id'"); });
        // Opened after the preparation, so a line about another account must come from the second
        // sign-in.
        vesk_test::LogCapture log;

        ASSERT_TRUE(store_session(app(), c.new_token, std::string("new@example.com")));

        // Stops the test on a wrong count, because wipes[0] is read below.
        ASSERT_EQ(wipes.size(), c.wipes ? 1u : 0u);
        EXPECT_EQ(log.contains(std::string(k_another_account_line)), c.wipes);
        if (c.wipes) {
            EXPECT_TRUE(wipes[0].lock_free) << "config.db lock held across the wipe";
            EXPECT_EQ(wipes[0].secret, before) << "the new session was stored before the wipe";
            EXPECT_EQ(wipes[0].owner, c.owner_before);
        }
        EXPECT_EQ(owner(), c.owner_after);
        EXPECT_EQ(require_session_token(*state), c.new_token);
        EXPECT_EQ(email(), "new@example.com");
    }
}

TEST_F(SessionIntegrationTest, AFailedWipeStoresNothing) {
    const auto alice = jwt("alice");
    ASSERT_TRUE(store_session(app(), alice, std::string("alice@example.com")));
    wipe_error = "removing local data failed: busy";

    auto stored = store_session(app(), jwt("bob"), std::string("bob@example.com"));

    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), wipe_error);
    // Token, owner and e-mail all still belong to Alice: the wipe comes before the first write of
    // the new session, so its failure leaves no mixture of two accounts.
    EXPECT_EQ(require_session_token(*state), alice);
    EXPECT_EQ(owner(), "alice");
    EXPECT_EQ(email(), "alice@example.com");
}

TEST_F(SessionIntegrationTest, WithoutAWatchingRoutineTheRealWipeRunsBeforeAnotherAccountIsStored) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("a@example.com")));
    // An empty slot makes store_session fall back to the real wipe. TearDown installs the previous
    // routine again.
    slots::install_forget_account_data(nullptr);

    auto stored = store_session(app(), jwt("bob"), std::nullopt);

    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(require_session_token(*state), jwt("bob"));
    EXPECT_EQ(owner(), "bob");
    // The wipe ended alice's session, so bob's comes without her e-mail.
    EXPECT_EQ(email(), "");
    // A trace of the real wipe: the fixture's own routine does not write this flag.
    EXPECT_TRUE(on_db([](db::Connection& c) { return config::get_flag(c, config::k_key_had_account); }));
}

TEST_F(SessionIntegrationTest, RefreshKeepsTheEmailAndAnEmptyEmailClearsIt) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("alice@example.com")));

    // No e-mail and an empty e-mail are different orders. The first leaves the stored address
    // alone, the second overwrites it with nothing.
    ASSERT_TRUE(store_session(app(), jwt("alice", "2"), std::nullopt));
    EXPECT_EQ(email(), "alice@example.com");
    EXPECT_EQ(require_session_token(*state), jwt("alice", "2"));

    ASSERT_TRUE(store_session(app(), jwt("alice", "3"), std::string()));
    EXPECT_EQ(email(), "");
    // Compares the whole state with one that has nothing but signed_in set, so an address or
    // profile left over would show.
    EXPECT_EQ(auth_state(*state), AuthState{.signed_in = true});
}

TEST_F(SessionIntegrationTest, StoreStopsAtTheFirstFailingStep) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("a@example.com")));

    // A token that the secret store refuses must not leave half a sign-in: the new e-mail may not
    // be saved next to the old token.
    secrets->fail(FakeSecretStore::Op::Set, "keyring locked");
    auto stored = store_session(app(), jwt("alice", "2"), std::string("b@example.com"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "session secret: keyring locked");
    EXPECT_EQ(require_session_token(*state), jwt("alice"));
    EXPECT_EQ(email(), "a@example.com");
    secrets->heal();

    // The owner row exists already, yet the insert trigger still stops the write, because it fires
    // before SQLite resolves the conflict with the existing row.
    on_db([](db::Connection& c) {
        return c.execute_batch(
            "CREATE TRIGGER fail_owner BEFORE INSERT ON config WHEN NEW.key = 'owner_user_id' "
            "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    });
    // The secret store works again, so the owner write is the step that fails this time. The
    // session must still be that of the first sign-in.
    stored = store_session(app(), jwt("alice", "3"), std::nullopt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "set_value owner_user_id: boom");
    EXPECT_EQ(require_session_token(*state), jwt("alice")) << "api_key written after a failed owner write";
}

TEST_F(SessionIntegrationTest, ClearSessionEmptiesConfigDbAndTheSecretStore) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("alice@example.com")));

    ASSERT_TRUE(clear_session(*state));

    EXPECT_EQ(secret(), std::nullopt);
    EXPECT_EQ(stored_api_key(), "");
    EXPECT_EQ(email(), "");
    // The next sign-in is compared with this row to find out whether another account is taking
    // over, so clearing it here would skip that wipe.
    EXPECT_EQ(owner(), "alice") << "the owner outlives a sign-out";
    EXPECT_EQ(require_session_token(*state).error(), auth::k_auth_required);
    EXPECT_EQ(auth_state(*state), AuthState{});
}

TEST_F(SessionIntegrationTest, ClearSessionAnswersTheFirstFailure) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("a@example.com")));

    // The rows in config.db are cleared before the secret is removed. A keyring that refuses the
    // removal therefore can't keep the user signed in, but its error is still answered.
    secrets->fail(FakeSecretStore::Op::Remove, "no reply");
    auto cleared = clear_session(*state);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "session secret: no reply");
    EXPECT_EQ(require_session_token(*state).error(), auth::k_auth_required) << "config.db already says signed out";
    secrets->heal();

    on_db([](db::Connection& c) {
        return c.execute_batch(
            "CREATE TRIGGER fail_key BEFORE INSERT ON config WHEN NEW.key = 'api_key' "
            "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    });
    // The session is already gone, but api_key is written again all the same, which is how the
    // trigger is reached. With the secret store healed, the error can come from config.db alone.
    cleared = clear_session(*state);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "Config save error: boom");
}

TEST_F(SessionIntegrationTest, SettingsSavesThroughTheAccessorKeepTheTokenOutOfConfigDb) {
    const auto token = jwt("alice");
    ASSERT_TRUE(store_session(app(), token, std::string("a@example.com")));
    // Taken after the sign-in, so a write that a settings change causes will show as a difference.
    const auto writes = secrets->writes();

    // A settings change made on the revealed record.
    auto revealed = load_session_config(*state);
    // This record has the token in api_key. Saving it has to cut the token off again and leave the
    // tag.
    revealed.theme = "dark";
    ASSERT_TRUE(save_session_config(*state, revealed));
    // And one made on the record as config.db holds it.
    auto as_stored = on_db([](db::Connection& c) { return config::load_app_config(c); });
    // Here api_key is the tag alone. Saving must not take that for a token that was removed.
    as_stored.language = "de";
    ASSERT_TRUE(save_session_config(*state, as_stored));

    EXPECT_EQ(secrets->writes(), writes) << "an unchanged token rewritten";
    EXPECT_EQ(stored_api_key(), k_tag);
    EXPECT_EQ(require_session_token(*state), token);
    EXPECT_EQ(raw_db_bytes().find(token.substr(token.rfind('.'))), std::string::npos);
}

TEST_F(SessionIntegrationTest, StartMovesAFullSessionOutOfConfigDb) {
    const auto token = jwt("alice");
    save_raw_api_key(k_tag + token, "alice@example.com");
    // Shows that the search does find a token in the file, which gives its absence after the start
    // a meaning.
    ASSERT_NE(raw_db_bytes().find(token.substr(token.rfind('.'))), std::string::npos);
    vesk_test::LogCapture log;

    apply_session_at_start(*state);

    // The start writes the token to the secret store, reduces api_key to the tag and takes the
    // owner from the token's subject. To the user the session is unchanged.
    EXPECT_EQ(secret(), token);
    EXPECT_EQ(stored_api_key(), k_tag);
    EXPECT_EQ(email(), "alice@example.com");
    EXPECT_EQ(require_session_token(*state), token);
    EXPECT_EQ(owner(), "alice");
    EXPECT_EQ(sign_in_state().get().phase, SignInPhase::Completed);
    EXPECT_TRUE(log.contains(std::string(k_session_moved_line)));
    EXPECT_EQ(raw_db_bytes().find(token.substr(token.rfind('.'))), std::string::npos) << "token left in config.db";
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SIG1x"), std::string::npos) << line;
}

TEST_F(SessionIntegrationTest, StartKeepsAFullSessionTheSecretStoreRefuses) {
    const auto token = jwt("alice");
    save_raw_api_key(k_tag + token);
    secrets->fail(FakeSecretStore::Op::Set, "no keyring");
    vesk_test::LogCapture log;

    apply_session_at_start(*state);

    // The full token leaves config.db only once the secret store has taken it. A refusal costs no
    // session, and a later start can try again.
    EXPECT_EQ(stored_api_key(), k_tag + token);
    EXPECT_EQ(require_session_token(*state), token) << "still signed in";
    EXPECT_TRUE(log.contains(std::string(k_session_not_moved_prefix) + "session secret: no keyring"));
}

TEST_F(SessionIntegrationTest, StartRuleForEachStoredForm) {
    struct Case {
        const char* what;
        std::string api_key;
        std::optional<std::string> secret;
        std::optional<std::string> owner_before;
        bool secret_unreadable;
        std::string api_key_after;
        SignInPhase phase;
        std::optional<std::string> owner_after;
        std::string log_line;
    };
    const auto tok = jwt("alice");
    // The outcome depends on whether api_key has the tag, whether the secret store has a token and
    // whether it could be read at all. A definite answer that there is no token clears the tag; a
    // failed read leaves it alone. A text without the tag, even one shorter than it, is dropped as
    // an old key. The token's subject becomes the owner only if none is recorded.
    const Case cases[] = {
        {"signed out", "", std::nullopt, std::nullopt, false, "", SignInPhase::Idle, std::nullopt, ""},
        {"the tag with its token", k_tag, tok, std::nullopt, false, k_tag, SignInPhase::Completed, "alice", ""},
        {"an existing owner is kept", k_tag, tok, "carol", false, k_tag, SignInPhase::Completed, "carol", ""},
        {"the tag and a keyring that vouches it holds no token", k_tag, std::nullopt, "alice", false, "",
         SignInPhase::Idle, "alice", std::string(k_old_activation_cleared_line)},
        {"an old activation key", "sk-abcdef", std::nullopt, std::nullopt, false, "", SignInPhase::Idle,
         std::nullopt, std::string(k_old_activation_cleared_line)},
        {"shorter than the tag", "vsk", std::nullopt, std::nullopt, false, "", SignInPhase::Idle, std::nullopt,
         std::string(k_old_activation_cleared_line)},
        {"an unreadable secret store leaves it for the next start", k_tag, tok, std::nullopt, true, k_tag,
         SignInPhase::Idle, std::nullopt, std::string(k_secret_unreadable_prefix) + "session secret: locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes a failure set by an earlier row before the secret store is used to prepare this
        // one.
        secrets->heal();
        sign_in_state().set({});
        ASSERT_TRUE(secrets->remove(k_secret_key));
        if (c.secret) {
            ASSERT_TRUE(secrets->set(k_secret_key, *c.secret));
        }
        on_db([](db::Connection& c) { return c.execute("DELETE FROM config WHERE key = 'owner_user_id'"); });
        if (c.owner_before) put(config::k_key_owner_user_id, *c.owner_before);
        // The address is stored with each form, so that a row that clears the key can show that
        // the address goes with it.
        save_raw_api_key(c.api_key, "x@example.com");
        // Set last, so that the failure meets the start and not the preparation.
        if (c.secret_unreadable) secrets->fail(FakeSecretStore::Op::Get, "locked");
        vesk_test::LogCapture log;

        apply_session_at_start(*state);

        EXPECT_EQ(stored_api_key(), c.api_key_after);
        EXPECT_EQ(sign_in_state().get().phase, c.phase);
        EXPECT_EQ(owner(), c.owner_after);
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
        }
        if (c.log_line == k_old_activation_cleared_line) {
            EXPECT_EQ(email(), "");
        }
    }
}

TEST_F(SessionIntegrationTest, SameAccountComparesTextThenSubjects) {
    const auto stored = jwt("alice");
    ASSERT_TRUE(store_session(app(), stored, std::nullopt));
    struct Case {
        const char* what;
        std::string token;
        bool want;
    };
    // The salt 9 changes the iat field and the signature, so that row can match by its subject
    // alone. A missing subject matches nothing but the identical text.
    const Case cases[] = {
        {"the stored text", stored, true},
        {"a refreshed token of the same subject", jwt("alice", "9"), true},
        {"another subject", jwt("bob"), false},
        {"a token without subject", jwt(""), false},
        {"garbage", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(same_account(*state, c.token), c.want);
    }

    // Two different tokens without subjects are never the same account.
    ASSERT_TRUE(store_session(app(), "opaque-one", std::nullopt));
    // Equal text is enough, even where no subject can be read.
    EXPECT_TRUE(same_account(*state, "opaque-one"));
    EXPECT_FALSE(same_account(*state, "opaque-two"));

    ASSERT_TRUE(clear_session(*state));
    // With no session stored there is nothing to be the same as, not even for the token that was
    // just cleared.
    EXPECT_FALSE(same_account(*state, "opaque-one"));
}

// A secret store in front of the fake one that notes every call made while
// config.db's lock is held, as a main-thread command would find it (looked
// at from another thread), and can run something once, between reading an
// answer and giving it.
class WatchedStore final : public vesk::platform::SecretStore {
public:
    WatchedStore(std::shared_ptr<FakeSecretStore> inner, std::mutex& config_lock)
        : m_inner(std::move(inner)), m_config_lock(config_lock) {}

    // Reads the answer first, then runs the waiting function and only then returns. The caller is
    // left with an answer that was true before the change, as with a keyring that takes its time.
    vesk::platform::SecretResult<std::optional<std::string>> get(std::string_view key) override {
        note("get");
        auto answer = m_inner->get(key);
        std::function<void()> meanwhile;
        {
            std::lock_guard lock(m_mutex);
            // Taken out under m_mutex but run after its release, because the function may call
            // back into this store and the mutex is not recursive. The exchange leaves the slot
            // empty, so such a nested get does not start it again.
            meanwhile = std::exchange(m_meanwhile, {});
        }
        if (meanwhile) meanwhile();
        return answer;
    }
    vesk::platform::SecretResult<void> set(std::string_view key, std::string_view value) override {
        note("set");
        return m_inner->set(key, value);
    }
    vesk::platform::SecretResult<void> remove(std::string_view key) override {
        note("remove");
        return m_inner->remove(key);
    }
    // Passed on without being noted, so the number of calls stands for get, set and remove.
    vesk::platform::SecretKeeping keeping() const override { return m_inner->keeping(); }

    // The calls since the last look, and those of them made under the lock.
    std::pair<int, std::vector<std::string>> take() {
        std::lock_guard lock(m_mutex);
        return {std::exchange(m_calls, 0), std::exchange(m_under_lock, {})};
    }
    // Runs once, inside the next get, after the answer was read.
    void meanwhile(std::function<void()> f) {
        std::lock_guard lock(m_mutex);
        m_meanwhile = std::move(f);
    }

private:
    void note(const char* op) {
        // The attempt runs on a thread of its own because try_lock on a std::mutex that the
        // calling thread holds is undefined. Waiting for the result ties it to this call. It tells
        // that somebody holds the lock, not who.
        const bool free = std::async(std::launch::async, [this] {
                              if (!m_config_lock.try_lock()) return false;
                              m_config_lock.unlock();
                              return true;
                          }).get();
        std::lock_guard lock(m_mutex);
        ++m_calls;
        if (!free) m_under_lock.push_back(op);
    }

    std::shared_ptr<FakeSecretStore> m_inner;
    // Refers to the mutex in the application state, which has to outlive this store.
    std::mutex& m_config_lock;
    // Guards the members declared after it, since calls may come from several threads.
    std::mutex m_mutex;
    int m_calls = 0;
    std::vector<std::string> m_under_lock;
    std::function<void()> m_meanwhile;
};

TEST_F(SessionIntegrationTest, NoOperationAsksTheSecretStoreWhileHoldingTheConfigLock) {
    std::shared_ptr<WatchedStore> watch;
    const auto token = jwt("alice");
    const auto signed_in = [&] { ASSERT_TRUE(store_session(app(), token, std::string("a@example.com"))); };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> act;
    };
    // The rows share one database and build on each other: the first signs Alice in, and the next
    // ones need that session. had_account loses its owner row first, as the owner alone could
    // answer without the secret store. The rows that end a session sign in again beforehand. A
    // stray token is one in the secret store while api_key is empty, the state that clearing the
    // tag and refusing the session leave for the rows after them.
    const Case cases[] = {
        {"a sign-in", [] {}, [&] { ASSERT_TRUE(store_session(app(), token, std::string("a@example.com"))); }},
        {"same_account", [] {}, [&] { EXPECT_TRUE(same_account(*state, jwt("alice", "2"))); }},
        {"the history write of a dictation", [] {},
         [&] { EXPECT_TRUE(with_account_of(*state, token, [](db::Connection&, bool same) { return same; })); }},
        {"had_account",
         [&] { (void)on_db([](db::Connection& c) { return c.execute("DELETE FROM config WHERE key = 'owner_user_id'"); }); },
         [&] { EXPECT_TRUE(had_account(*state)); }},
        {"the start with the tag and its token", [] {}, [&] { apply_session_at_start(*state); }},
        {"the start moving a full session", [&] { save_raw_api_key(k_tag + token); },
         [&] { apply_session_at_start(*state); }},
        {"the start clearing the tag without a token", [&] { ASSERT_TRUE(secrets->remove(k_secret_key)); },
         [&] { apply_session_at_start(*state); }},
        {"the start dropping a stray token", [&] { ASSERT_TRUE(secrets->set(k_secret_key, token)); },
         [&] { apply_session_at_start(*state); }},
        {"a sign-out", signed_in, [&] { ASSERT_TRUE(clear_session(*state)); }},
        {"the account wipe", signed_in, [&] { ASSERT_TRUE(forget_account_data(app())); }},
        {"an expired session", signed_in, [&] { end_expired_session(app()); }},
        {"a refusal of the session stored now", signed_in,
         [&] { EXPECT_EQ(clear_session_if_current(*state, std::string_view(token)), true); }},
        {"the start dropping a token a sign-out left", [&] { ASSERT_TRUE(secrets->set(k_secret_key, token)); },
         [&] { apply_session_at_start(*state); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs before this row's store is installed, so the calls it makes are not counted for the
        // row.
        c.arrange();
        // A store of its own for each case, so that a reader asks it rather
        // than answering from what an earlier case read.
        watch = std::make_shared<WatchedStore>(secrets, state->config_mutex);
        vesk::platform::install_secret_store(watch);
        c.act();
        const auto [calls, under_lock] = watch->take();
        // A row that asks nothing would pass the next check without testing anything.
        EXPECT_GT(calls, 0) << "the case asked the secret store nothing";
        EXPECT_TRUE(under_lock.empty()) << ::testing::PrintToString(under_lock);
    }
    // The last row left a token without a tag, and the start removed it.
    EXPECT_EQ(stored_api_key(), "");
    EXPECT_EQ(secret(), std::nullopt) << "the stray token was dropped";
}

TEST_F(SessionIntegrationTest, AWriteForAnAccountSeesTheSessionThatChangedWhileTheKeyringAnswered) {
    auto watch = std::make_shared<WatchedStore>(secrets, state->config_mutex);
    vesk::platform::install_secret_store(watch);
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::nullopt));
    // A store newly installed is asked on the next read.
    watch = std::make_shared<WatchedStore>(secrets, state->config_mutex);
    vesk::platform::install_secret_store(watch);
    // The keyring answers with Alice's token, but Bob signs in before the
    // write for Alice takes the lock again.
    watch->meanwhile([&] { ASSERT_TRUE(store_session(app(), jwt("bob"), std::nullopt)); });
    // The token passed in has Alice's subject, so a comparison with the answer just read would say
    // it is the same account. The false shows that the session is compared again once the lock is
    // held, before the callback writes.
    const bool same = with_account_of(*state, jwt("alice", "2"), [](db::Connection&, bool same) { return same; });
    EXPECT_FALSE(same) << "written for Alice although Bob is signed in";
    EXPECT_TRUE(same_account(*state, jwt("bob")));
}

TEST_F(SessionIntegrationTest, AuthChangedCarriesTheAuthState) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("alice@example.com")));
    sign_in_state().with([](SignInState& s) { s.profile = {.name = "Alice", .plan = "pro", .words_left = 7}; });

    emit_auth_changed(app());

    auto got = shell.desktop->wait_for_message("main", "\"auth-changed\"");
    ASSERT_TRUE(got);
    // The payload is compared as text, so the order of its keys counts as well as their values.
    EXPECT_NE(got->find(R"("payload":{"signed_in":true,"email":"alice@example.com","name":"Alice","plan":"pro","words_left":7})"),
              std::string::npos)
        << *got;
    // The event goes to the front end, which gets the account's details but not the token.
    EXPECT_EQ(got->find("SIG1x"), std::string::npos);
}

TEST_F(SessionIntegrationTest, HadAccountSeesTheFlagTheOwnerOrASession) {
    EXPECT_FALSE(had_account(*state));
    // A token without a subject records no owner, so the session itself is what answers here. The
    // false after signing out confirms that nothing else was left behind.
    ASSERT_TRUE(store_session(app(), "opaque", std::nullopt));
    EXPECT_TRUE(had_account(*state)) << "a session in the secret store";
    ASSERT_TRUE(clear_session(*state));
    EXPECT_FALSE(had_account(*state));
    put(config::k_key_owner_user_id, "");
    EXPECT_TRUE(had_account(*state)) << "an empty owner row";
}

TEST_F(SessionIntegrationTest, AKeyringUnreadableFromTheStartReadsAsSignedOutAsksOnceAndLogsOnce) {
    // Both places are filled without the session functions, so no token is in memory when the
    // first read fails.
    save_raw_api_key(k_tag, "alice@example.com");
    ASSERT_TRUE(secrets->set(k_secret_key, jwt("alice")));
    auto watch = std::make_shared<WatchedStore>(secrets, state->config_mutex);
    vesk::platform::install_secret_store(watch);
    secrets->fail(FakeSecretStore::Op::Get, "dbus timeout");
    vesk_test::LogCapture log;

    EXPECT_EQ(require_session_token(*state).error(), auth::k_auth_required);
    EXPECT_EQ(require_session_token(*state).error(), auth::k_auth_required);
    EXPECT_FALSE(auth_state(*state).signed_in);

    // Three reads lead to one call: a failed answer is remembered just as a good one is, until a
    // start asks again.
    EXPECT_EQ(watch->take().first, 1) << "a locked keyring's prompt would come up on every read";
    EXPECT_EQ(log.matching(std::string(k_secret_unreadable_prefix)).size(), 1u);
    // The next start asks again.
    secrets->heal();
    apply_session_at_start(*state);
    EXPECT_EQ(require_session_token(*state), jwt("alice"));
}

TEST_F(SessionIntegrationTest, TheTokenReadOnceOutlivesAKeyringThatStopsAnswering) {
    const auto alice = jwt("alice");
    struct Case {
        const char* what;
        std::function<void()> keyring_turns;
    };
    const Case cases[] = {
        {"it fails", [&] { secrets->fail(FakeSecretStore::Op::Get, "the keyring is locked"); }},
        {"it is gone", [&] { secrets->set_keeping(SecretKeeping::Nowhere); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secrets->heal();
        secrets->set_keeping(SecretKeeping::Keyring);
        // Signs in while the keyring works. This also repairs the session for the second row,
        // after the first one made reads fail.
        ASSERT_TRUE(store_session(app(), alice, std::string("alice@example.com")));
        // The start reads the session from the keyring.
        apply_session_at_start(*state);
        // From here on the secret store gives no token, so the answers below must come from the
        // one kept in memory.
        c.keyring_turns();

        EXPECT_EQ(require_session_token(*state), alice);
        EXPECT_TRUE(same_account(*state, alice));
        EXPECT_TRUE(with_account_of(*state, alice, [](db::Connection&, bool same) { return same; }));
        EXPECT_TRUE(auth_state(*state).signed_in);
    }
}

TEST_F(SessionIntegrationTest, AStartThatCannotReadTheKeyringKeepsTheSessionForTheNextStart) {
    const auto alice = jwt("alice");
    struct Case {
        const char* what;
        std::function<void()> cannot_read;
    };
    // In these rows the start can't learn whether a token exists. That differs from a keyring that
    // answers that it has none, where the tag is cleared.
    const Case cases[] = {
        {"no keyring this run", [&] { secrets->set_keeping(SecretKeeping::Nowhere); }},
        {"the store of a desktop where the Secret Service did not answer",
         [&] { vesk::platform::install_secret_store(std::make_shared<vesk::platform::NoKeyringStore>()); }},
        {"a locked keyring", [&] { secrets->fail(FakeSecretStore::Op::Get, "the keyring is locked"); }},
        {"a keyring that does not answer", [&] { secrets->fail(FakeSecretStore::Op::Get, "dbus timeout"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk::platform::install_secret_store(secrets);
        secrets->heal();
        secrets->set_keeping(SecretKeeping::Keyring);
        // Token in the secret store and tag in config.db: what an ordinary run with a keyring
        // leaves behind.
        ASSERT_TRUE(secrets->set(k_secret_key, alice));
        save_raw_api_key(k_tag, "alice@example.com");
        sign_in_state().set({});

        c.cannot_read();
        apply_session_at_start(*state);

        // Tag, address and token are all untouched. Clearing any of them now would turn a passing
        // failure of the keyring into a lasting sign-out.
        EXPECT_EQ(stored_api_key(), k_tag);
        EXPECT_EQ(email(), "alice@example.com");
        EXPECT_EQ(secret(), alice);

        // The next start, with the keyring back.
        vesk::platform::install_secret_store(secrets);
        secrets->heal();
        secrets->set_keeping(SecretKeeping::Keyring);
        apply_session_at_start(*state);

        // Had the first start cleared the tag, this one would have found a stray token and dropped
        // it.
        EXPECT_EQ(require_session_token(*state), alice);
        EXPECT_EQ(secret(), alice);
        EXPECT_EQ(sign_in_state().get().phase, SignInPhase::Completed);
    }
}

TEST_F(SessionIntegrationTest, WithoutAKeyringTheSessionIsKeptInConfigDbUntilAStartFindsOne) {
    const auto alice = jwt("alice");
    const auto signature = alice.substr(alice.rfind('.'));
    secrets->set_keeping(SecretKeeping::Nowhere);
    vesk_test::LogCapture log;

    ASSERT_TRUE(store_session(app(), alice, std::string("alice@example.com")));
    // With nowhere else to keep it, the token is written behind the tag, and the log records that
    // this happened.
    EXPECT_EQ(stored_api_key(), k_tag + alice);
    EXPECT_TRUE(log.contains(std::string(k_no_keyring_line)));
    EXPECT_EQ(require_session_token(*state), alice);

    // A later start on the same desktop: still signed in.
    apply_session_at_start(*state);
    EXPECT_EQ(require_session_token(*state), alice);
    EXPECT_EQ(stored_api_key(), k_tag + alice);

    // A start that finds a keyring moves the session there.
    secrets->set_keeping(SecretKeeping::Keyring);
    // The same move as for a full session found at any start: the token goes to the keyring and
    // api_key shrinks to the tag.
    apply_session_at_start(*state);
    EXPECT_EQ(secret(), alice);
    EXPECT_EQ(stored_api_key(), k_tag);
    EXPECT_TRUE(log.contains(std::string(k_session_moved_line)));
    EXPECT_EQ(raw_db_bytes().find(signature), std::string::npos) << "token left in config.db";

    // Signed out without a keyring, the token leaves config.db's pages too.
    secrets->set_keeping(SecretKeeping::Nowhere);
    ASSERT_TRUE(store_session(app(), alice, std::nullopt));
    // The token has to be on disk first for its absence after signing out to mean anything.
    ASSERT_NE(raw_db_bytes().find(signature), std::string::npos);
    ASSERT_TRUE(clear_session(*state));
    EXPECT_EQ(stored_api_key(), "");
    EXPECT_EQ(raw_db_bytes().find(signature), std::string::npos) << "token left in config.db";
    // The capture was opened before the first sign-in, so this covers both ways of storing, the
    // move and the sign-out.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SIG1x"), std::string::npos) << line;
}

}  // namespace

TEST_F(SessionIntegrationTest, ARefusedSessionIsClearedAndTheUserAskedToSignInAgain) {
    ASSERT_TRUE(store_session(app(), jwt("alice"), std::string("alice@example.com")));
    // Gives all three fields values that differ from the defaults, because they fare differently:
    // phase and profile are reset, while generation has to stay 4.
    sign_in_state().with([](SignInState& s) {
        s.phase = SignInPhase::Completed;
        s.profile = {.name = "Alice", .plan = "pro", .words_left = 7};
        s.generation = 4;
    });
    // Hidden beforehand, so that a visible window at the end is the work of the call.
    shell.desktop->hide("main");
    vesk_test::LogCapture logs;

    end_expired_session(app());

    EXPECT_EQ(stored_api_key(), "");
    EXPECT_FALSE(secret());
    // A new token of the same subject then matches this owner, and no wipe runs.
    EXPECT_EQ(owner(), "alice") << "the owner stays so the same account keeps its history";
    const auto after = sign_in_state().get();
    EXPECT_EQ(after.phase, SignInPhase::Idle);
    EXPECT_EQ(after.profile, AccountProfile{});
    EXPECT_EQ(after.generation, 4u);
    EXPECT_TRUE(logs.contains("[auth] sign-in required (was signed in: true)"));
    auto required = shell.desktop->wait_for_message("main", "\"auth-required\"");
    ASSERT_TRUE(required);
    EXPECT_NE(required->find(R"("payload":{"expired":true,"message":"Please sign in again."})"), std::string::npos)
        << *required;
    // Two events are sent: auth-required asks for the sign-in, and auth-changed makes the front
    // end drop the account it shows.
    auto changed = shell.desktop->wait_for_message("main", "\"auth-changed\"");
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->find(R"("signed_in":false)"), std::string::npos) << *changed;
    EXPECT_TRUE(main_window_comes_up());

    // Already signed out: the same events, and the line says so.
    end_expired_session(app());
    // The capture still holds the line of the first call, but that one says true, so this match
    // must come from the second.
    EXPECT_TRUE(logs.contains("[auth] sign-in required (was signed in: false)"));
}

TEST_F(SessionIntegrationTest, ASignedOutStartTellsTheFrontEndAndChangesNothing) {
    // A value other than the default, so that a reset of the sign-in state would be noticed at the
    // end.
    sign_in_state().with([](SignInState& s) { s.generation = 2; });
    shell.desktop->hide("main");
    vesk_test::LogCapture logs;

    prompt_sign_in(app(), "Sign in to start dictating.");

    auto required = shell.desktop->wait_for_message("main", "\"auth-required\"");
    ASSERT_TRUE(required);
    // The payload has no expired field, unlike that of end_expired_session, so the front end can
    // tell a plain prompt from a session that ended.
    EXPECT_NE(required->find(R"("payload":{"message":"Sign in to start dictating."})"), std::string::npos) << *required;
    EXPECT_TRUE(logs.contains("[auth] signed out → start ignored, nothing recorded"));
    EXPECT_TRUE(main_window_comes_up());
    EXPECT_EQ(sign_in_state().get().generation, 2u);
}
