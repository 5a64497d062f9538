#include "platform/fake/memory_secret_store.h"

namespace vesk::platform {

std::optional<std::string> FakeSecretStore::failure(Op op) const {
    auto it = m_failures.find(op);
    if (it == m_failures.end()) return std::nullopt;
    return it->second;
}

SecretResult<std::optional<std::string>> FakeSecretStore::get(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (auto f = failure(Op::Get)) return std::unexpected(*f);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

SecretResult<void> FakeSecretStore::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(m_mutex);
    if (auto f = failure(Op::Set)) return std::unexpected(*f);
    m_values.insert_or_assign(std::string(key), std::string(value));
    ++m_writes;
    return {};
}

SecretResult<void> FakeSecretStore::remove(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (auto f = failure(Op::Remove)) return std::unexpected(*f);
    if (auto it = m_values.find(key); it != m_values.end()) m_values.erase(it);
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

std::map<std::string, std::string> FakeSecretStore::contents() const {
    std::lock_guard lock(m_mutex);
    return {m_values.begin(), m_values.end()};
}

int FakeSecretStore::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

}  // namespace vesk::platform
