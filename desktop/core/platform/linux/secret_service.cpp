#include "platform/linux/secret_service.h"

#include <libsecret/secret.h>

#include "logging.h"

namespace vesk::platform {
namespace {

constexpr const char* k_key_attribute = "key";

std::string take_error(GError* error, std::string_view what) {
    std::string text(what);
    text += ": ";
    text += error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

struct SecretServiceStore::Impl {
    SecretSchema* schema = nullptr;
    std::string label_prefix;
};

SecretServiceStore::SecretServiceStore(std::string app_id, std::string label_prefix)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->schema = secret_schema_new(app_id.c_str(), SECRET_SCHEMA_NONE, k_key_attribute,
                                       SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    m_impl->label_prefix = std::move(label_prefix);
}

SecretServiceStore::~SecretServiceStore() {
    if (m_impl->schema) secret_schema_unref(m_impl->schema);
}

SecretResult<std::optional<std::string>> SecretServiceStore::get(std::string_view key) {
    const std::string k(key);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(m_impl->schema, nullptr, &error, k_key_attribute, k.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "secret lookup"));
    if (!found) return std::optional<std::string>{};
    std::optional<std::string> value{std::string(found)};
    // Wipes the copy libsecret handed out before freeing it.
    secret_password_free(found);
    return value;
}

SecretResult<void> SecretServiceStore::set(std::string_view key, std::string_view value) {
    const std::string k(key);
    const std::string v(value);
    const std::string label = m_impl->label_prefix + " " + k;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(m_impl->schema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   v.c_str(), nullptr, &error, k_key_attribute, k.c_str(), nullptr);
    if (error || !ok) return std::unexpected(take_error(error, "secret store"));
    return {};
}

SecretResult<void> SecretServiceStore::remove(std::string_view key) {
    const std::string k(key);
    GError* error = nullptr;
    // FALSE without an error only means nothing was stored under the key.
    secret_password_clear_sync(m_impl->schema, nullptr, &error, k_key_attribute, k.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "secret clear"));
    return {};
}

SecretResult<void> SecretServiceStore::probe() {
    GError* error = nullptr;
    // Opening a session is a real round trip to org.freedesktop.secrets, so
    // an absent service fails here rather than on the first sign-in.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error) {
        if (service) g_object_unref(service);
        return std::unexpected(take_error(error, "secret service"));
    }
    if (!service) return std::unexpected(std::string("secret service: no answer"));
    g_object_unref(service);
    return {};
}

SecretResult<std::optional<std::string>> MemorySecretStore::get(std::string_view key) {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

SecretResult<void> MemorySecretStore::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(m_mutex);
    m_values.insert_or_assign(std::string(key), std::string(value));
    return {};
}

SecretResult<void> MemorySecretStore::remove(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_values.find(key); it != m_values.end()) m_values.erase(it);
    return {};
}

std::shared_ptr<SecretStore> make_secret_store(const std::string& app_id, const std::string& label_prefix) {
    auto answered = SecretServiceStore::probe();
    if (answered) return std::make_shared<SecretServiceStore>(app_id, label_prefix);
    vesk_lib::log::warn(k_secret_log_target, "{}{}", k_no_secret_service_warning, answered.error());
    return std::make_shared<MemorySecretStore>();
}

}  // namespace vesk::platform
