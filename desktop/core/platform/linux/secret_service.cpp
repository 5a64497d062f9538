/*
 * Stores, reads and removes secrets through libsecret, each found by one schema and a single key
 * attribute. make_secret_store() first calls probe(): if a session opens, it hands out the keyring
 * store, otherwise it logs the cause and hands out a store whose reads and writes fail with a
 * fixed error. Lookups keep three outcomes apart: a value, nothing stored, and an error, which
 * includes a keyring that stays locked. GLib errors become text through take_error(), which also
 * frees them.
 */
#include "platform/linux/secret_service.h"

#include <libsecret/secret.h>

#include "logging.h"

namespace vesk::platform {
namespace {

// Used by the schema, the lookup, the store and the clear alike. Items already saved carry this
// name, so changing it would leave them unfindable.
constexpr const char* k_key_attribute = "key";

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error gives "unknown error", as in "secret store: unknown error".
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
    // With SECRET_SCHEMA_NONE the schema's name takes part in matching, so another application's
    // item with the same key attribute is not found.
    m_impl->schema = secret_schema_new(app_id.c_str(), SECRET_SCHEMA_NONE, k_key_attribute,
                                       SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    m_impl->label_prefix = std::move(label_prefix);
}

SecretServiceStore::~SecretServiceStore() {
    if (m_impl->schema) secret_schema_unref(m_impl->schema);
}

SecretResult<std::optional<std::string>> SecretServiceStore::get(std::string_view key) {
    // A string_view need not end in a null character, which the C calls below rely on.
    const std::string k(key);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error || !service) {
        if (service) g_object_unref(service);
        return std::unexpected(take_error(error, "secret lookup"));
    }
    GHashTable* attributes = secret_attributes_build(m_impl->schema, k_key_attribute, k.c_str(), nullptr);
    // Locked items are listed too, and the service is asked to unlock them
    // (the desktop's prompt); an item that stays locked cannot be read, which
    // is not the same as holding nothing.
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service, m_impl->schema, attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);

    // Starts as "nothing stored"; the branches below replace it with a value or an error.
    SecretResult<std::optional<std::string>> answer = std::optional<std::string>{};
    if (error) {
        answer = std::unexpected(take_error(error, "secret lookup"));
    } else if (!items) {
        // Nothing found is vouched for only by an unlocked default collection.
        SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) answer = std::unexpected(take_error(error, "secret lookup"));
        else if (collection && secret_collection_get_locked(collection))
            answer = std::unexpected(std::string(k_keyring_locked_error));
        if (collection) g_object_unref(collection);
    } else {
        bool locked = false;
        // Takes the first readable item. If the first of two is locked and the second is not, the
        // second's text is returned and `locked` is cleared; only when no item can be read does
        // the lookup report a locked keyring.
        for (GList* at = items; at; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
            if (!value) {
                locked = true;
                continue;
            }
            gsize length = 0;
            const gchar* text = secret_value_get(value, &length);
            // The text belongs to `value`, so it is copied before the unref.
            answer = std::optional<std::string>{std::string(text, length)};
            secret_value_unref(value);
            locked = false;
            break;
        }
        if (locked) answer = std::unexpected(std::string(k_keyring_locked_error));
    }
    // Every path after the search ends here: the list owns a reference to each item, and freeing
    // an empty list does nothing.
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return answer;
}

SecretResult<void> SecretServiceStore::set(std::string_view key, std::string_view value) {
    const std::string k(key);
    const std::string v(value);
    // The label is only for people to read; lookups go by the key attribute. Storing under a key
    // that already exists replaces its item.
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
    // A missing service without a GError has no message to pass on, so it gets a text of its own.
    if (!service) return std::unexpected(std::string("secret service: no answer"));
    g_object_unref(service);
    return {};
}

// Returns an error rather than an empty optional, so a caller does not mistake a missing keyring
// for a secret that was never saved.
SecretResult<std::optional<std::string>> NoKeyringStore::get(std::string_view) {
    return std::unexpected(std::string(k_no_keyring_error));
}

SecretResult<void> NoKeyringStore::set(std::string_view, std::string_view) {
    return std::unexpected(std::string(k_no_keyring_error));
}

SecretResult<void> NoKeyringStore::remove(std::string_view) { return std::unexpected(std::string(k_no_keyring_error)); }

std::shared_ptr<SecretStore> make_secret_store(const std::string& app_id, const std::string& label_prefix) {
    // The choice is made once, here: a store handed out as NoKeyringStore does not switch over if
    // a service appears later.
    auto answered = SecretServiceStore::probe();
    if (answered) return std::make_shared<SecretServiceStore>(app_id, label_prefix);
    vesk_lib::log::warn(k_secret_log_target, "{}{}", k_no_secret_service_warning, answered.error());
    return std::make_shared<NoKeyringStore>();
}

}  // namespace vesk::platform
