#pragma once
// The platform's store of secrets: short texts kept by the operating system
// (encrypted at rest, unlocked with the user's log-in) and found by a key.
// Vesk keeps its session token there rather than in config.db.
//
// Implementations: platform/linux (the Secret Service over D-Bus, or a
// store that keeps nothing where no Secret Service answers) and
// platform/fake (a map with failure injection for tests).
//
// A lookup answers "nothing" only when the store vouches for it: it was
// reached, it is unlocked, and it holds no value under the key. Whatever
// the store cannot tell (no keyring, a locked collection, a dismissed
// unlock prompt, a bus that does not answer) is an error, so that a caller
// never takes a keyring it could not read for an empty one.
//
// Threading: every member is safe from any thread; calls block until the
// store has answered. Error texts describe the failure and never carry a
// stored value.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

template <class T>
using SecretResult = std::expected<T, std::string>;

// Where a store keeps what it is given.
enum class SecretKeeping {
    // The desktop's keyring: values outlive the run.
    Keyring,
    // Nowhere: no keyring answers on this desktop, and every call fails.
    Nowhere,
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The value under the key; nothing when the store vouches that the key
    // holds none; an error when it cannot tell.
    virtual SecretResult<std::optional<std::string>> get(std::string_view key) = 0;
    // Keeps the value under the key, replacing any earlier one.
    virtual SecretResult<void> set(std::string_view key, std::string_view value) = 0;
    // Forgets the key; a key that holds nothing is not an error.
    virtual SecretResult<void> remove(std::string_view key) = 0;
    // Fixed for the life of the store.
    virtual SecretKeeping keeping() const = 0;
};

// The process's secret store: the platform's in the application, a fake in
// tests; null until one is installed. Kept inline so that the interface
// layer needs no source file of its own.
namespace detail {
struct SecretStoreSlot {
    std::mutex mutex;
    std::shared_ptr<SecretStore> store;
};
inline SecretStoreSlot& secret_store_slot() {
    static SecretStoreSlot slot;
    return slot;
}
}  // namespace detail

// Answers the store that was installed before, so tests can put it back.
inline std::shared_ptr<SecretStore> install_secret_store(std::shared_ptr<SecretStore> store) {
    auto& slot = detail::secret_store_slot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.store, store);
    return store;
}

inline std::shared_ptr<SecretStore> secret_store() {
    auto& slot = detail::secret_store_slot();
    std::lock_guard lock(slot.mutex);
    return slot.store;
}

}  // namespace vesk::platform
