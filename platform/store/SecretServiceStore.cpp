/*
 * Stores secrets in the desktop Secret Service through libsecret, keyed by the "service" and
 * "account" attributes. makeSecretStore first tries makeSecretServiceStore, which checks for a
 * session bus and opens a session, and otherwise returns the file store. Each method copies its
 * views into std::string for NUL-terminated attributes, calls the synchronous libsecret API, and
 * turns any GError into EIO through ErrorHolder. GPtr and the small free helpers release GLib
 * objects when they leave scope.
 */
#include "platform/store/SecretStore.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ob::plat {

namespace {

// Matching ignores the schema name, so items made by other tools (secret-tool's generic
// schema) with the same service attribute are found too.
const SecretSchema kSchema = {
    "io.orbeline.mac.Password",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owns the GError that libsecret fills in and frees it on scope exit.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    // D-Bus and keyring messages are not passed on: the caller gets a number.
    SysError sysError() const { return SysError{EIO}; }
};

// Owns one GLib pointer and frees it with a fixed function; copying is disabled so it is freed
// only once.
template <class T, void (*Free)(T*)>
struct GPtr {
    T* value = nullptr;
    explicit GPtr(T* v) : value(v) {}
    ~GPtr() {
        if (value) Free(value);
    }
    GPtr(const GPtr&) = delete;
    GPtr& operator=(const GPtr&) = delete;
};

void unrefObject(void* object) { g_object_unref(object); }
void freeText(gchar* text) { g_free(text); }
void freeItemList(GList* list) { g_list_free_full(list, g_object_unref); }

// Copies the value's bytes; the caller still releases the SecretValue.
SecretBytes copySecret(SecretValue* value) {
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    return SecretBytes(std::span(reinterpret_cast<const uint8_t*>(data), length));
}

class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(SecretService* service) : service_(service) {}
    // The store owns the service reference from secret_service_get_sync and drops it here.
    ~SecretServiceStore() override { unrefObject(service_); }

    Result<std::vector<SecretItem>> findAll(std::string_view service) override {
        const std::string serviceText(service);
        // The table has no destroy functions: it borrows the literal key and serviceText, which
        // outlive the search.
        GPtr<GHashTable, g_hash_table_unref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.value, const_cast<char*>("service"), const_cast<char*>(serviceText.c_str()));
        ErrorHolder error;
        // ALL returns every match rather than one, UNLOCK asks the service to unlock locked
        // collections, and LOAD_SECRETS fetches the values so secret_item_get_secret can return
        // them.
        const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        GPtr<GList, freeItemList> items(
            secret_service_search_sync(service_, &kSchema, attributes.value, flags, nullptr, &error.error));
        if (error.error) return error.sysError();
        std::vector<SecretItem> out;
        for (GList* node = items.value; node; node = node->next) {
            auto* item = static_cast<::SecretItem*>(node->data);
            SecretValue* value = secret_item_get_secret(item);
            if (!value) continue;  // still locked: nothing to hand out
            // Both the attribute table and the label are new references owned by GPtr.
            GPtr<GHashTable, g_hash_table_unref> itemAttributes(secret_item_get_attributes(item));
            const char* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes.value, "account"));
            GPtr<gchar, freeText> label(secret_item_get_label(item));
            // A missing account or label becomes an empty string.
            out.push_back({account ? account : "", label.value ? label.value : "", copySecret(value)});
            secret_value_unref(value);
        }
        return out;
    }

    Result<std::optional<SecretBytes>> lookup(std::string_view service, std::string_view account) override {
        const std::string serviceText(service), accountText(account);
        ErrorHolder error;
        SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error.error, "service",
                                                                serviceText.c_str(), "account", accountText.c_str(),
                                                                nullptr);
        if (error.error) return error.sysError();
        // No value and no error means no matching item.
        if (!value) return std::optional<SecretBytes>();
        SecretBytes secret = copySecret(value);
        secret_value_unref(value);
        return std::optional<SecretBytes>(std::move(secret));
    }

    Status store(std::string_view service, std::string_view account, std::string_view label,
                 const SecretBytes& secret) override {
        const std::string serviceText(service), accountText(account), labelText(label);
        SecretValue* value = secret_value_new(secret.view().data(), gssize(secret.size()), "text/plain");
        ErrorHolder error;
        // libsecret updates an item whose attributes match instead of adding a second one, so a
        // pair keeps one item in the default collection.
        const gboolean stored = secret_password_store_binary_sync(
            &kSchema, SECRET_COLLECTION_DEFAULT, labelText.c_str(), value, nullptr, &error.error, "service",
            serviceText.c_str(), "account", accountText.c_str(), nullptr);
        secret_value_unref(value);
        // A false result without a GError is still reported, as EIO.
        if (!stored || error.error) return error.sysError();
        return Status::success();
    }

    Status remove(std::string_view service, std::string_view account) override {
        const std::string serviceText(service), accountText(account);
        ErrorHolder error;
        // The boolean result is ignored, so clearing a pair with no item succeeds; only a GError
        // counts as failure.
        secret_password_clear_sync(&kSchema, nullptr, &error.error, "service", serviceText.c_str(), "account",
                                   accountText.c_str(), nullptr);
        if (error.error) return error.sysError();
        return Status::success();
    }

private:
    SecretService* service_;
};

// Without a session bus libsecret would try to autolaunch one; look for it first.
bool sessionBusReachable() {
    // A non-empty address is trusted without contacting it; otherwise a socket must exist at
    // $XDG_RUNTIME_DIR/bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info{};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() {
    if (!sessionBusReachable()) return nullptr;
    ErrorHolder error;
    // Opening a session is a real call to the service: it fails when none runs or can start.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    // A service object returned along with an error is released before giving up.
    if (!service || error.error) {
        if (service) unrefObject(service);
        return nullptr;
    }
    return std::make_unique<SecretServiceStore>(service);
}

std::unique_ptr<SecretStore> makeSecretStore(const std::filesystem::path& fallbackFile) {
    if (auto service = makeSecretServiceStore()) return service;
    // The notice is printed at most once per process, even from several threads; each call still
    // makes its own file store.
    static std::once_flag logged;
    std::call_once(logged, [] {
        std::fprintf(stderr, "Orbeline: no Secret Service answers; saved passwords go to a private file\n");
    });
    return makeFileSecretStore(fallbackFile);
}

}  // namespace ob::plat
