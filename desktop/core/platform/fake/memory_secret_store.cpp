/*
 * Keeps secrets in a mutex-guarded map and lets a test steer how each operation answers. Calls to
 * get, set and remove take the same path: lock, wait while the operation is held, check for a
 * failure, then touch the map. The test's controls change the state those steps read, from another
 * thread if a call is being held.
 */
#include "platform/fake/memory_secret_store.h"

namespace vesk::platform {
namespace {

constexpr std::string_view k_fake_no_keyring = "no keyring on this desktop";

}  // namespace

// A missing keyring outranks the texts set by fail(), and heal() does not lift it. The caller must
// hold the mutex.
std::optional<std::string> FakeSecretStore::failure(Op op) const {
    if (m_keeping == SecretKeeping::Nowhere) return std::string(k_fake_no_keyring);
    auto it = m_failures.find(op);
    if (it == m_failures.end()) return std::nullopt;
    return it->second;
}

// Returns at once if the operation is not held. Otherwise the wait releases the mutex, so
// let_go(), waiting() and other calls can proceed meanwhile.
void FakeSecretStore::wait_unless_held(std::unique_lock<std::mutex>& lock, Op op) {
    if (!m_held.contains(op)) return;
    ++m_waiting;
    m_let_go.wait(lock, [&] { return !m_held.contains(op); });
    --m_waiting;
}

SecretResult<std::optional<std::string>> FakeSecretStore::get(std::string_view key) {
    std::unique_lock lock(m_mutex);
    wait_unless_held(lock, Op::Get);
    // Checked after the wait, so a fail() or set_keeping() made while the call was held decides
    // its answer.
    if (auto f = failure(Op::Get)) return std::unexpected(*f);
    auto it = m_values.find(key);
    // An absent key is a success holding an empty optional, distinct from an error.
    if (it == m_values.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

SecretResult<void> FakeSecretStore::set(std::string_view key, std::string_view value) {
    std::unique_lock lock(m_mutex);
    wait_unless_held(lock, Op::Set);
    if (auto f = failure(Op::Set)) return std::unexpected(*f);
    m_values.insert_or_assign(std::string(key), std::string(value));
    ++m_writes;
    return {};
}

SecretResult<void> FakeSecretStore::remove(std::string_view key) {
    std::unique_lock lock(m_mutex);
    wait_unless_held(lock, Op::Remove);
    if (auto f = failure(Op::Remove)) return std::unexpected(*f);
    if (auto it = m_values.find(key); it != m_values.end()) m_values.erase(it);
    // Removing an absent key succeeds and counts as a write too; failed calls return before this.
    ++m_writes;
    return {};
}

void FakeSecretStore::fail(Op op, std::string error) {
    std::lock_guard lock(m_mutex);
    m_failures[op] = std::move(error);
}

void FakeSecretStore::heal() {
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

void FakeSecretStore::hold(Op op) {
    std::lock_guard lock(m_mutex);
    m_held.insert(op);
}

// Releases all held operations together, not just one.
void FakeSecretStore::let_go() {
    {
        std::lock_guard lock(m_mutex);
        m_held.clear();
    }
    m_let_go.notify_all();
}

SecretKeeping FakeSecretStore::keeping() const {
    std::lock_guard lock(m_mutex);
    return m_keeping;
}

void FakeSecretStore::set_keeping(SecretKeeping keeping) {
    std::lock_guard lock(m_mutex);
    m_keeping = keeping;
}

int FakeSecretStore::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

std::map<std::string, std::string> FakeSecretStore::contents() const {
    std::lock_guard lock(m_mutex);
    // Copied into a map with the default ordering, as m_values uses a transparent one for lookups
    // by string_view.
    return {m_values.begin(), m_values.end()};
}

int FakeSecretStore::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

}  // namespace vesk::platform
