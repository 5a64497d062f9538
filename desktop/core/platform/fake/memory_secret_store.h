#pragma once
// A secret store held in a map, for tests: it can be told to fail any of
// its operations, and it shows what it holds.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace vesk::platform {

class FakeSecretStore final : public SecretStore {
public:
    enum class Op { Get, Set, Remove };

    SecretResult<std::optional<std::string>> get(std::string_view key) override;
    SecretResult<void> set(std::string_view key, std::string_view value) override;
    SecretResult<void> remove(std::string_view key) override;

    // Every later call of the operation fails with the text, until heal().
    void fail(Op op, std::string error);
    void heal();

    std::map<std::string, std::string> contents() const;
    // Calls of set() and remove() that reached the map.
    int writes() const;

private:
    std::optional<std::string> failure(Op op) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_values;
    std::map<Op, std::string> m_failures;
    int m_writes = 0;
};

}  // namespace vesk::platform
