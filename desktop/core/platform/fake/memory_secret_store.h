#pragma once
// A secret store held in a map, for tests: it can be told to fail any of
// its operations (as a locked or unreachable keyring does) or to keep them
// waiting, as a keyring that is slow to answer does, or to be the store of
// a desktop without a keyring; and it shows what it holds.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/secret_store.h"

namespace vesk::platform {

class FakeSecretStore final : public SecretStore {
public:
    enum class Op { Get, Set, Remove };

    SecretResult<std::optional<std::string>> get(std::string_view key) override;
    SecretResult<void> set(std::string_view key, std::string_view value) override;
    SecretResult<void> remove(std::string_view key) override;
    SecretKeeping keeping() const override;

    // Nowhere: from now on every call fails, as on a desktop without a
    // keyring; what the map holds stays for a later Keyring.
    void set_keeping(SecretKeeping keeping);

    // Every later call of the operation fails with the text, until heal().
    void fail(Op op, std::string error);
    void heal();

    // Every later call of the operation waits until let_go(); waiting()
    // counts the calls that wait now.
    void hold(Op op);
    void let_go();
    int waiting() const;

    std::map<std::string, std::string> contents() const;
    // Calls of set() and remove() that reached the map.
    int writes() const;

private:
    // The error the operation answers now, if any.
    std::optional<std::string> failure(Op op) const;
    void wait_unless_held(std::unique_lock<std::mutex>& lock, Op op);

    mutable std::mutex m_mutex;
    std::condition_variable m_let_go;
    std::set<Op> m_held;
    int m_waiting = 0;
    std::map<std::string, std::string, std::less<>> m_values;
    std::map<Op, std::string> m_failures;
    int m_writes = 0;
    SecretKeeping m_keeping = SecretKeeping::Keyring;
};

}  // namespace vesk::platform
