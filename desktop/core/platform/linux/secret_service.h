#pragma once
// The secret store on Linux: the desktop's Secret Service (GNOME Keyring,
// KWallet and others answer it over D-Bus) through libsecret, with one
// schema named after the application identifier and the secret's key as
// its only attribute. Where no Secret Service answers, the store keeps
// nothing and says so (SecretKeeping::Nowhere); its callers keep their
// secrets elsewhere for that run.
//
//   vesk::platform::install_secret_store(vesk::platform::make_secret_store("com.plinox.vesk"));
//
// Threading: libsecret's blocking calls run their own main context, so
// every member is safe from any thread, the GTK main thread included
// (a call made there blocks it until the service answers).

#include <memory>
#include <string>
#include <string_view>

#include "platform/secret_store.h"

namespace vesk::platform {

// Logged once when the application has to fall back to NoKeyringStore.
inline constexpr std::string_view k_no_secret_service_warning = "[auth] no Secret Service answers, so this run has no keyring: ";
inline constexpr std::string_view k_secret_log_target = "vesk::platform::secret_store";
// The error of every call of NoKeyringStore.
inline constexpr std::string_view k_no_keyring_error = "no keyring on this desktop";
// The lookup's error when the item or its collection stays locked (the
// unlock prompt was dismissed or could not be shown).
inline constexpr std::string_view k_keyring_locked_error = "the keyring is locked";

class SecretServiceStore final : public SecretStore {
public:
    // app_id names the schema ("com.plinox.vesk"); labels shown in keyring
    // managers read "{label_prefix} {key}".
    SecretServiceStore(std::string app_id, std::string label_prefix);
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    SecretResult<std::optional<std::string>> get(std::string_view key) override;
    SecretResult<void> set(std::string_view key, std::string_view value) override;
    SecretResult<void> remove(std::string_view key) override;
    SecretKeeping keeping() const override { return SecretKeeping::Keyring; }

    // Whether a Secret Service answers on the session bus now; the error
    // text says why not.
    static SecretResult<void> probe();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The store of a desktop without a keyring: it cannot tell what a keyring
// of another run holds, and keeps nothing itself.
class NoKeyringStore final : public SecretStore {
public:
    SecretResult<std::optional<std::string>> get(std::string_view key) override;
    SecretResult<void> set(std::string_view key, std::string_view value) override;
    SecretResult<void> remove(std::string_view key) override;
    SecretKeeping keeping() const override { return SecretKeeping::Nowhere; }
};

// The Secret Service store when the service answers; otherwise a
// NoKeyringStore and one warning (k_no_secret_service_warning + cause).
std::shared_ptr<SecretStore> make_secret_store(const std::string& app_id, const std::string& label_prefix = "Vesk");

}  // namespace vesk::platform
