// Secret Service back end. Entries carry the attributes "service" and "username" under
// Orvelle's own schema; every look-up names both, so an entry filed under the same
// service for another user is never returned.
#include <libsecret/secret.h>

#include <string>

#include "orvelle/platform/keyring/keyring.hpp"

namespace orvelle::keyring {

namespace {

// SECRET_SCHEMA_NONE makes the schema name take part in matching, so items stored with the same
// two attributes under a different schema name do not match. The null name ends the attribute
// list.
const SecretSchema& schema() {
    static const SecretSchema value = {
        "org.orvelle.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return value;
}

// Owns the GError that a libsecret call may fill in. raise copies the message into the exception
// before unwinding destroys the holder, and copes with a call that failed without setting an
// error.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    [[noreturn]] void raise(const std::string& what) const {
        throw KeyringError(what + ": " +
                           (error && error->message ? error->message : "unknown error"));
    }
};

// Holds the attribute table for one call. Both names are put in here, so search, store and clear
// select by the same pair; the closing nullptr ends the variable argument list.
struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& username)
        : table(secret_attributes_build(&schema(), "service", service.c_str(), "username",
                                        username.c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// Frees the list and drops the reference on each item. A search without a match leaves items null,
// which GLib treats as an empty list.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class SecretServiceKeyring final : public Keyring {
  public:
    // Takes over the caller's reference to the service and releases it in the destructor; copying
    // is deleted because two owners would release it twice.
    explicit SecretServiceKeyring(SecretService* service) : service_(service) {}
    ~SecretServiceKeyring() override { g_object_unref(service_); }
    SecretServiceKeyring(const SecretServiceKeyring&) = delete;
    SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

    std::string name() const override { return "Secret Service"; }

    std::optional<std::string> get_password(const std::string& service,
                                            const std::string& username) override {
        Attributes attributes(service, username);
        ErrorHolder error;
        // SECRET_SEARCH_UNLOCK asks the service to unlock a locked collection through its
        // own prompt; an item that stays locked is an error, not a missing password.
        ItemList found;
        found.items = secret_service_search_sync(
            service_, &schema(), attributes.table,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error.error);
        if (error.error) error.raise("Cannot search the Secret Service for " + service);
        if (!found.items) return std::nullopt;

        // Without SECRET_SEARCH_ALL the search returns at most one item, so there is no choice to
        // make between several.
        auto* item = static_cast<SecretItem*>(found.items->data);
        if (secret_item_get_locked(item)) {
            throw KeyringError("The keyring holding the password for " + service +
                               " is locked and was not unlocked");
        }
        // secret_item_get_secret gives a new reference, or null when the search did not bring the
        // secret along; then it is loaded explicitly and fetched again.
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            if (!secret_item_load_secret_sync(item, nullptr, &error.error))
                error.raise("Cannot read the password for " + service);
            value = secret_item_get_secret(item);
            if (!value) return std::nullopt;
        }
        // The length comes from the value, so a password with a zero byte in it survives. The
        // bytes belong to the value and are copied before it is released.
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string password(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return password;
    }

    void set_password(const std::string& service, const std::string& username,
                      const std::string& password) override {
        Attributes attributes(service, username);
        std::string label = "Password for '" + username + "' on '" + service + "'";
        SecretValue* value =
            secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
        ErrorHolder error;
        // Storing under attributes that already exist replaces that item, so no search is needed
        // first.
        gboolean ok = secret_service_store_sync(service_, &schema(), attributes.table,
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                nullptr, &error.error);
        // Released before the check, since raise throws and would skip it.
        secret_value_unref(value);
        if (!ok || error.error) error.raise("Cannot store the password for " + service);
    }

    bool delete_password(const std::string& service, const std::string& username) override {
        Attributes attributes(service, username);
        ErrorHolder error;
        gboolean removed =
            secret_service_clear_sync(service_, &schema(), attributes.table, nullptr, &error.error);
        // An error and a false result are different answers: false without an error means nothing
        // was removed.
        if (error.error) error.raise("Cannot delete the password for " + service);
        return removed;
    }

  private:
    SecretService* service_;
};

}  // namespace

std::unique_ptr<Keyring> connect_secret_service() {
    ErrorHolder error;
    // Opening a session is a real round trip: it fails fast when no bus exists and when
    // nothing on the bus provides (or can be activated to provide) the secrets API.
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!service || error.error) {
        // raise does not return, so a service that came along with an error is released first.
        if (service) g_object_unref(service);
        error.raise("No Secret Service is reachable");
    }
    return std::make_unique<SecretServiceKeyring>(service);
}

}  // namespace orvelle::keyring
