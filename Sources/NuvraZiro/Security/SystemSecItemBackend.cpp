/*
 * Implements keychain-style item calls on the Secret Service through libsecret's synchronous API.
 * Each public call first turns its query into a service and account pair with itemName. It then
 * connects to the process's shared service and searches with the schema's two attributes, and it
 * unlocks what it needs before it reads, creates, rewrites or deletes anything. RAII wrappers own
 * every GError, GObject, GHashTable, SecretValue and GList result, so early returns release them.
 * status() maps libsecret, D-Bus and GIO failures to keychain statuses, and update and deleteItems
 * share changeEveryItem.
 */
#include "Security/SystemSecItemBackend.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Support/Text.hpp"

namespace nz {

namespace {

using namespace secstatus;

// Items are matched by "service" and "account" alone, whoever created them.
const SecretSchema& itemSchema() {
    // Built once, on the first call; a function-local static is initialised safely even if two
    // threads call at the same time. Slots after the second attribute stay zeroed from the
    // value-initialisation of s, and that zeroed slot ends the attribute list libsecret reads.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.nuvra.ziro.GenericPassword";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// Each deleter runs only on a non-null pointer, as unique_ptr guarantees, so wrapping a call's
// possibly-null result is always allowed.
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
    // Takes a gpointer, so one deleter releases a reference of any GObject type held by ObjectPtr.
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectDeleter>;

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Owns a GList of SecretItem references.
class ItemList {
public:
    // Takes ownership of the list nodes and of one reference per item. Copying is deleted and no
    // move is declared, so searchItems has to build it in place inside the optional.
    explicit ItemList(GList* list) : list_(list) {}
    ~ItemList() { g_list_free_full(list_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    GList* get() const { return list_; }
    // An empty GList is the null pointer.
    bool empty() const { return list_ == nullptr; }
    // The pointers are borrowed: they stay valid only while this ItemList lives.
    std::vector<SecretItem*> items() const {
        std::vector<SecretItem*> result;
        for (GList* node = list_; node != nullptr; node = node->next) {
            result.push_back(SECRET_ITEM(node->data));
        }
        return result;
    }

private:
    GList* list_;
};

struct ItemName {
    std::string service;
    std::string account;
};

// A query must name a generic-password item by valid UTF-8 service and account.
std::optional<ItemName> itemName(const SecItemAttributes& query) {
    // Returns null both for a missing key and for a value that is not a string, so a wrongly typed
    // attribute is rejected just like an absent one.
    const auto text = [&](const std::string& key) -> const std::string* {
        const auto found = query.find(key);
        if (found == query.end()) return nullptr;
        return std::get_if<std::string>(&found->second);
    };
    const auto* itemClass = text(secattr::kSecClass);
    const auto* service = text(secattr::kSecAttrService);
    const auto* account = text(secattr::kSecAttrAccount);
    if (itemClass == nullptr || *itemClass != secattr::kSecClassGenericPassword) return std::nullopt;
    if (service == nullptr || account == nullptr) return std::nullopt;
    if (!isValidUTF8(*service) || !isValidUTF8(*account)) return std::nullopt;
    // The names reach libsecret through c_str(), which would cut them at a NUL: the service "a\0b"
    // would silently match items of service "a".
    if (service->find('\0') != std::string::npos || account->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return ItemName{*service, *account};
}

// Null when the key is absent or its value is not a byte vector; the pointer points into
// attributes and lives only as long as attributes does.
const std::vector<std::uint8_t>* valueData(const SecItemAttributes& attributes) {
    const auto found = attributes.find(secattr::kSecValueData);
    if (found == attributes.end()) return nullptr;
    return std::get_if<std::vector<std::uint8_t>>(&found->second);
}

// Search and creation both build their attributes here against the same schema, so a created item
// is found again by the same lookup.
HashTablePtr searchAttributes(const ItemName& name) {
    return HashTablePtr(secret_attributes_build(&itemSchema(), "service", name.service.c_str(), "account",
                                                name.account.c_str(), nullptr));
}

// Bytes that are valid UTF-8 without a NUL are stored as text/plain, and anything else as
// application/octet-stream. For example, {0x68, 0x69} gives text/plain, while {0xff} or {0x61,
// 0x00} gives octet-stream.
ValuePtr secretValue(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const char* contentType =
        isValidUTF8(text) && text.find('\0') == std::string_view::npos ? "text/plain" : "application/octet-stream";
    return ValuePtr(secret_value_new(text.data(), static_cast<gssize>(text.size()), contentType));
}

// The shared service connection of this process, with an open transfer session.
ObjectPtr<SecretService> connectService(std::int32_t& status) {
    // The error is owned at once, so it is freed on every path. A null service without an error
    // still reports errSecNotAvailable.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    const ErrorPtr owned(error);
    if (service == nullptr) {
        status = owned ? SystemSecItemBackend::status(owned.get()) : errSecNotAvailable;
        return nullptr;
    }
    status = errSecSuccess;
    return ObjectPtr<SecretService>(service);
}

// Every matching item, locked or not, without its secret.
std::optional<ItemList> searchItems(SecretService* service, const ItemName& name, std::int32_t& status) {
    const auto attributes = searchAttributes(name);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match rather than the first. No unlock or load flag is
    // passed, so locked items come back locked and the search itself never prompts.
    GList* found =
        secret_service_search_sync(service, &itemSchema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error);
    const ErrorPtr owned(error);
    if (owned) {
        // The result list is released even on error, in case the call returned one along with its
        // error.
        g_list_free_full(found, g_object_unref);
        status = SystemSecItemBackend::status(owned.get());
        return std::nullopt;
    }
    status = errSecSuccess;
    return std::optional<ItemList>(std::in_place, found);
}

// Unlocks the given objects (the service may prompt). A prompt that the user dismissed
// completes without an error and without unlocking anything: that is a cancellation.
std::int32_t unlock(SecretService* service, const std::vector<gpointer>& objects) {
    // An empty list succeeds without calling the service, so callers can pass the result of
    // lockedAmong unconditionally.
    if (objects.empty()) return errSecSuccess;
    GList* list = nullptr;
    // Prepending in reverse order builds the list in the vector's order, in linear time.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) list = g_list_prepend(list, *it);
    GError* error = nullptr;
    const gint count = secret_service_unlock_sync(service, list, nullptr, nullptr, &error);
    // Frees only the nodes: the list borrowed its pointers and holds no references of its own.
    g_list_free(list);
    const ErrorPtr owned(error);
    if (owned) return SystemSecItemBackend::status(owned.get());
    // For example, with three objects to unlock and a count of two, the prompt was dismissed
    // partway and the call reports a cancellation.
    if (count < static_cast<gint>(objects.size())) return errSecUserCanceled;
    return errSecSuccess;
}

// Borrowed pointers from items, for passing straight to unlock.
std::vector<gpointer> lockedAmong(const std::vector<SecretItem*>& items) {
    std::vector<gpointer> locked;
    for (auto* item : items) {
        if (secret_item_get_locked(item)) locked.push_back(item);
    }
    return locked;
}

// Applies `change` to every matching item once all of them are unlocked. `change` returns
// whether it was done and sets its GError on failure; undone without an error answers
// `undoneStatus`.
template <typename Change>
std::int32_t changeEveryItem(const ItemName& name, std::int32_t undoneStatus, Change&& change) {
    std::int32_t status = errSecSuccess;
    const auto service = connectService(status);
    if (!service) return status;
    const auto found = searchItems(service.get(), name, status);
    if (!found) return status;
    const auto items = found->items();
    // No match reports errSecItemNotFound before any prompt is shown.
    if (items.empty()) return errSecItemNotFound;
    // Unlocking everything first means the user is prompted before any change is made, and a
    // dismissed prompt leaves every item untouched.
    status = unlock(service.get(), lockedAmong(items));
    if (status != errSecSuccess) return status;
    // The loop stops at the first failure; items handled before it keep their change.
    for (auto* item : items) {
        GError* error = nullptr;
        const bool done = change(item, &error);
        const ErrorPtr owned(error);
        if (owned) return SystemSecItemBackend::status(owned.get());
        if (!done) return undoneStatus;
    }
    return errSecSuccess;
}

}  // namespace

std::int32_t SystemSecItemBackend::status(const _GError* error) {
    // A missing error still reports a failure, never success.
    if (error == nullptr) return errSecInternalComponent;
    // Codes of libsecret's own domain; any code not listed maps to errSecInternalComponent.
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: return errSecInteractionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT: return errSecItemNotFound;
        case SECRET_ERROR_ALREADY_EXISTS: return errSecDuplicateItem;
        case SECRET_ERROR_PROTOCOL: return errSecDecode;
        default: return errSecInternalComponent;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        // A denial by the bus policy maps to the same status as a denial from the service.
        case G_DBUS_ERROR_ACCESS_DENIED: return errSecMissingEntitlement;
        case G_DBUS_ERROR_INVALID_ARGS:
        case G_DBUS_ERROR_INVALID_SIGNATURE:
        case G_DBUS_ERROR_MATCH_RULE_INVALID: return errSecParam;
        case G_DBUS_ERROR_UNKNOWN_OBJECT: return errSecItemNotFound;
        // Every listed case means the bus or the service could not be reached or started, which
        // the header reports as errSecNotAvailable.
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_IO_ERROR:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_NOT_SUPPORTED:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY: return errSecNotAvailable;
        default: return errSecInternalComponent;
        }
    }
    // GIO errors come from the bus connection rather than from the service, so unlisted codes mean
    // the bus is unavailable instead of being an internal fault.
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_PERMISSION_DENIED: return errSecMissingEntitlement;
        case G_IO_ERROR_INVALID_ARGUMENT: return errSecParam;
        case G_IO_ERROR_DBUS_ERROR: return errSecInternalComponent;  // an unknown remote error
        default: return errSecNotAvailable;                          // the bus itself: not found, refused, closed, ...
        }
    }
    // An error from any other domain.
    return errSecInternalComponent;
}

SecItemCopyResult SystemSecItemBackend::copyMatching(const SecItemAttributes& query) {
    // An invalid query reports errSecParam without connecting to the service at all.
    const auto name = itemName(query);
    if (!name) return {errSecParam, std::nullopt};
    std::int32_t status = errSecSuccess;
    const auto service = connectService(status);
    if (!service) return {status, std::nullopt};
    const auto found = searchItems(service.get(), *name, status);
    if (!found) return {status, std::nullopt};
    const auto items = found->items();
    if (items.empty()) return {errSecItemNotFound, std::nullopt};

    // Prefer an item that is already open; otherwise unlock the first one.
    SecretItem* item = items.front();
    // Scans for an item that is already unlocked, so the user is prompted only when every match is
    // locked.
    for (auto* candidate : items) {
        if (!secret_item_get_locked(candidate)) {
            item = candidate;
            break;
        }
    }
    // Only the chosen item is unlocked, never all matches, so reading asks for at most one unlock.
    if (secret_item_get_locked(item)) {
        status = unlock(service.get(), {item});
        if (status != errSecSuccess) return {status, std::nullopt};
    }

    GError* error = nullptr;
    // Loads the secret into the item, and secret_item_get_secret reads it from there next.
    const bool loaded = secret_item_load_secret_sync(item, nullptr, &error);
    const ErrorPtr owned(error);
    // A false result without an error still fails, as errSecInternalComponent.
    if (!loaded || owned) return {owned ? this->status(owned.get()) : errSecInternalComponent, std::nullopt};
    // ValuePtr takes the reference the call returns; a null value means the item has no secret to
    // read.
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) return {errSecDecode, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    // The bytes are copied into the result before value releases the secret at return.
    return {errSecSuccess, SecItemValue(std::vector<std::uint8_t>(begin, begin + length))};
}

std::int32_t SystemSecItemBackend::add(const SecItemAttributes& attributes) {
    const auto name = itemName(attributes);
    const auto* data = valueData(attributes);
    if (!name || data == nullptr) return errSecParam;
    std::int32_t status = errSecSuccess;
    const auto service = connectService(status);
    if (!service) return status;
    // The search includes locked items, so an item in a locked collection still counts as a
    // duplicate.
    const auto found = searchItems(service.get(), *name, status);
    if (!found) return status;
    if (!found->empty()) return errSecDuplicateItem;

    GError* error = nullptr;
    // A null collection without an error means no collection holds the default alias yet.
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, nullptr, &error));
    ErrorPtr owned(error);
    if (owned) return this->status(owned.get());
    if (!collection) {
        // No default keyring yet: the service asks the user for one.
        error = nullptr;
        // Created with the default alias, so this collection becomes the default for later calls.
        // A null result without an error means the user dismissed the creation prompt.
        collection.reset(secret_collection_create_sync(service.get(), "Login", SECRET_COLLECTION_DEFAULT,
                                                       SECRET_COLLECTION_CREATE_NONE, nullptr, &error));
        owned.reset(error);
        if (owned) return this->status(owned.get());
        if (!collection) return errSecUserCanceled;
    }
    // The collection is unlocked before the item is created inside it.
    if (secret_collection_get_locked(collection.get())) {
        status = unlock(service.get(), {collection.get()});
        if (status != errSecSuccess) return status;
    }

    const auto itemAttributes = searchAttributes(*name);
    const auto value = secretValue(*data);
    error = nullptr;
    // The keychain's default label of a generic password is its service.
    const ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &itemSchema(), itemAttributes.get(),
                                                             name->service.c_str(), value.get(),
                                                             SECRET_ITEM_CREATE_NONE, nullptr, &error));
    owned.reset(error);
    if (owned) return this->status(owned.get());
    // A null item without an error is reported as an internal fault.
    return item ? errSecSuccess : errSecInternalComponent;
}

std::int32_t SystemSecItemBackend::update(const SecItemAttributes& query, const SecItemAttributes& attributes) {
    const auto name = itemName(query);
    const auto* data = valueData(attributes);
    if (!name || data == nullptr) return errSecParam;
    // The value is built once, before the service is contacted, and every matching item receives
    // this same SecretValue.
    const auto value = secretValue(*data);
    // An item that is left unchanged without an error is reported as errSecInternalComponent.
    return changeEveryItem(*name, errSecInternalComponent, [&](SecretItem* item, GError** error) {
        return secret_item_set_secret_sync(item, value.get(), nullptr, error);
    });
}

std::int32_t SystemSecItemBackend::deleteItems(const SecItemAttributes& query) {
    const auto name = itemName(query);
    if (!name) return errSecParam;
    // A deletion that the service leaves undone without an error had its confirmation dismissed.
    return changeEveryItem(*name, errSecUserCanceled, [](SecretItem* item, GError** error) {
        return secret_item_delete_sync(item, nullptr, error);
    });
}

}  // namespace nz
