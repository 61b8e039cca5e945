// The keychain client against the session's real Secret Service (gnome-keyring, started
// unlocked by scripts/test in a private D-Bus session).
#include "Security/KeychainClient.hpp"
#include "Security/SystemSecItemBackend.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace nz;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Case = KeychainClientError::Case;

// Same byte-for-byte conversion as in the mock tests.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Appends 16 hex digits from one random 64-bit draw, zero-padded by %016llx. Each test therefore
// gets its own service name and does not collide with items from earlier runs.
std::string uniqueName(const std::string& prefix) {
    std::random_device device;
    std::uniform_int_distribution<unsigned long long> distribution;
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", distribution(device));
    return prefix + "." + text;
}

// The variable only has to be set; its value is never read.
bool secretServiceProvided() { return std::getenv("NZ_TEST_SECRET_SERVICE") != nullptr; }

#define REQUIRE_SECRET_SERVICE()  \
    if (!secretServiceProvided()) \
    GTEST_SKIP() << "needs the private D-Bus session with gnome-keyring that scripts/test starts"

// What `secret-tool lookup service S account A` prints, to see the items as other tools do.
std::string secretToolLookup(const std::string& service, const std::string& account) {
    // Runs the lookup and collects everything it prints, so a missing item yields an empty string,
    // which the remove check relies on.
    const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // A text no test expects, so a popen failure fails the comparison instead of passing.
    if (pipe == nullptr) return "<popen failed>";
    std::string output;
    char buffer[256];
    // Output is read in 256-byte chunks until fread returns 0, so long output is kept whole.
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    ::pclose(pipe);
    return output;
}

// Runs `body` in a fresh copy of this test process (libsecret keeps one service connection per
// process) and expects it to exit with status 0; a hang ends after the alarm.
#define EXPECT_IN_FRESH_PROCESS(body)                   \
    do {                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_EXIT(                                    \
            {                                           \
                ::alarm(60);                            \
                std::exit((body) ? 0 : 1);              \
            },                                          \
            ::testing::ExitedWithCode(0), "");          \
    } while (false)

// Each test registers the references it creates, so TearDown can remove them even when the test
// stops partway.
class SecretServiceKeychainTests : public ::testing::Test {
protected:
    // Skipping here also skips the test body. TearDown still runs, which is why it makes its own
    // check.
    void SetUp() override { REQUIRE_SECRET_SERVICE(); }
    void TearDown() override {
        if (!secretServiceProvided()) return;
        // Removal errors are swallowed, so one failed cleanup neither hides the test's own result
        // nor stops the remaining removals.
        for (const auto& reference : created) {
            try {
                client.remove(reference);
            } catch (...) {
            }
        }
    }

    // Records the reference before returning it, so it is cleaned up whatever happens next.
    KeychainItemReference newReference(const std::string& account = "github-token") {
        created.push_back({uniqueName("app.nuvra.ziro.test"), account});
        return created.back();
    }

    // Built with no backend argument, so it talks to the Secret Service on the session bus.
    SystemKeychainClient client;
    std::vector<KeychainItemReference> created;
};

}  // namespace

TEST_F(SecretServiceKeychainTests, SaveReadAndRemove) {
    const auto reference = newReference();
    // Reading and removing before any save shows that a missing item reads as nullopt and that
    // removing it is not an error.
    EXPECT_EQ(client.data(reference), std::nullopt);
    client.remove(reference);  // nothing there: no error

    client.save(bytes("ghp_first"), reference);
    EXPECT_EQ(client.data(reference), bytes("ghp_first"));
    // Another tool sees the item under the attributes "service" and "account".
    EXPECT_EQ(secretToolLookup(reference.service, reference.account), "ghp_first");

    client.remove(reference);
    EXPECT_EQ(client.data(reference), std::nullopt);
    // After removal the lookup prints nothing, so the item is gone for other tools too.
    EXPECT_EQ(secretToolLookup(reference.service, reference.account), "");
}

TEST_F(SecretServiceKeychainTests, SaveOverAnExistingItemReplacesItsBytes) {
    const auto reference = newReference();
    client.save(bytes("old"), reference);
    // The second value is longer than the first, which checks that the read returns the new bytes
    // in full.
    client.save(bytes("new and longer"), reference);
    EXPECT_EQ(client.data(reference), bytes("new and longer"));

    // Still one item: removing it once leaves nothing behind.
    client.remove(reference);
    EXPECT_EQ(client.data(reference), std::nullopt);
}

TEST_F(SecretServiceKeychainTests, ItemsAreKeptApartByServiceAndAccount) {
    // access and refresh share a service and differ by account. other has a fresh service but the
    // same account, so a match on account alone would find it.
    const auto access = newReference("github-token");
    const KeychainItemReference refresh{access.service, "github-refresh-token"};
    // Registered by hand, because newReference would mint a new service.
    created.push_back(refresh);
    const auto other = newReference("github-token");
    client.save(bytes("access"), access);
    client.save(bytes("refresh"), refresh);
    EXPECT_EQ(client.data(access), bytes("access"));
    EXPECT_EQ(client.data(refresh), bytes("refresh"));
    EXPECT_EQ(client.data(other), std::nullopt);
    // Removing one account leaves its sibling under the same service in place.
    client.remove(refresh);
    EXPECT_EQ(client.data(access), bytes("access"));
}

TEST_F(SecretServiceKeychainTests, EmptyAndBinaryItems) {
    const auto empty = newReference();
    // An empty secret must round-trip as present but empty.
    client.save({}, empty);
    const auto read = client.data(empty);
    ASSERT_TRUE(read.has_value()) << "an empty item must not read as a missing one";
    EXPECT_TRUE(read->empty());

    const auto binary = newReference();
    // Binary data with NUL and high bytes must come back byte for byte.
    const Bytes raw{0x00, 0xFF, 0x10, 0x00, 0x80};
    client.save(raw, binary);
    EXPECT_EQ(client.data(binary), raw);
}

TEST_F(SecretServiceKeychainTests, NamesWithControlCharactersAreRefused) {
    const auto good = newReference();
    // Only one name is bad in each entry, so the check accepts either invalid case. The NUL entry
    // uses the explicit length 12 so the string keeps the bytes after "github".
    const std::vector<KeychainItemReference> bad{
        {good.service + "\t", good.account},
        {good.service, "github\ntoken"},
        {good.service, std::string("github\0token", 12)},
    };
    for (const auto& reference : bad) {
        for (int operation = 0; operation < 3; ++operation) {
            try {
                if (operation == 0) client.save(bytes("x"), reference);
                if (operation == 1) client.data(reference);
                if (operation == 2) client.remove(reference);
                // Reached only when the operation returned normally instead of throwing.
                ADD_FAILURE() << "accepted " << ::testing::PrintToString(reference.service) << " "
                              << ::testing::PrintToString(reference.account);
            } catch (const KeychainClientError& error) {
                EXPECT_TRUE(error.errorCase() == Case::invalidService || error.errorCase() == Case::invalidAccount);
            }
        }
    }
    // Nothing reached the keyring under the good names either.
    EXPECT_EQ(client.data(good), std::nullopt);
}

TEST_F(SecretServiceKeychainTests, NoSecretServiceOnTheBusIsUnavailable) {
    const auto reference = newReference();
    // The bus address names a socket path that does not exist; the unique suffix keeps it from
    // matching anything already in the temporary directory.
    const auto dead = "unix:path=" + ::testing::TempDir() + "/nz-no-bus-" + uniqueName("socket");
    EXPECT_IN_FRESH_PROCESS(([&] {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", dead.c_str(), 1);
        // Created after setenv, so its first bus connection uses the dead address.
        SystemKeychainClient fresh;
        bool ok = true;
        for (int operation = 0; operation < 3; ++operation) {
            try {
                if (operation == 0) fresh.data(reference);
                if (operation == 1) fresh.save(bytes("x"), reference);
                if (operation == 2) fresh.remove(reference);
                // Any operation that returns normally makes the child fail.
                std::cerr << "operation " << operation << " succeeded\n";
                ok = false;
            } catch (const KeychainClientError& error) {
                if (error.errorCase() != Case::keychainUnavailable ||
                    error.description() != "Keychainを利用できません。") {
                    std::cerr << "operation " << operation << ": " << error.description() << "\n";
                    ok = false;
                }
            }
        }
        // The child exits with status 0 only if all three operations were refused as
        // keychainUnavailable with that exact text.
        return ok;
    }()));
}

namespace {

// A second keyring, created with a password through gnome-keyring's own interface (no prompt),
// holding one item, then locked. Unlocking it needs a prompt, which the test session dismisses.
bool createLockedCollectionWithItem(const KeychainItemReference& reference, std::string& failure) {
    GError* error = nullptr;
    // Opens the libsecret service proxy; its bus connection is reused for the raw D-Bus calls
    // below.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        failure = error ? error->message : "no service";
        return false;
    }
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    // Opens a plain transfer session, whose object path the master-password secret below must
    // name.
    GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", "OpenSession",
                                                   g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                   G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (opened == nullptr) {
        failure = error->message;
        return false;
    }
    const gchar* sessionPath = nullptr;
    GVariant* ignored = nullptr;
    // The &o format borrows the path from opened without copying, so opened has to outlive its use
    // in master.
    g_variant_get(opened, "(v&o)", &ignored, &sessionPath);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const auto label = uniqueName("nz-locked");
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    // Two-byte master password. The secret tuple holds the session path, empty parameters, the
    // password bytes and a content type.
    const guchar password[] = {'p', 'w'};
    GVariant* master =
        g_variant_new("(o@ay@ays)", sessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password, 1), "text/plain");
    // Creates the collection with that password through the keyring's internal interface, so no
    // prompt is shown.
    GVariant* created = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
        g_variant_new("(@a{sv}@(oayays))", g_variant_builder_end(&properties), master), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Released only now, because sessionPath points into opened.
    g_variant_unref(ignored);
    g_variant_unref(opened);
    if (created == nullptr) {
        failure = error->message;
        return false;
    }
    const gchar* collectionPath = nullptr;
    g_variant_get(created, "(&o)", &collectionPath);
    // Wraps the new collection's path as a libsecret object, so an item can be created inside it.
    SecretCollection* collection =
        secret_collection_new_for_dbus_path_sync(service, collectionPath, SECRET_COLLECTION_NONE, nullptr, &error);
    g_variant_unref(created);
    if (collection == nullptr) {
        failure = error->message;
        return false;
    }
    // The table holds borrowed keys and values and frees neither, so the strings must outlive it.
    // The attribute names match those the client stores under, as the secret-tool lookup above
    // shows.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(reference.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(reference.account.c_str()));
    // A length of -1 takes the length from the terminated string.
    SecretValue* value = secret_value_new("locked-secret", -1, "text/plain");
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "locked", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (item == nullptr) {
        failure = error->message;
        return false;
    }
    g_object_unref(item);
    GList* objects = g_list_append(nullptr, collection);
    // Returns how many objects were locked. Anything other than 1 means the collection stayed
    // open, and the test would reach no prompt.
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    if (locked != 1) {
        failure = error ? error->message : "collection did not lock";
        return false;
    }
    return true;
}

}  // namespace

// With the item in a locked collection, each client must report userCanceled when the session
// dismisses the unlock prompt, rather than answering no item or succeeding.
TEST_F(SecretServiceKeychainTests, DismissedUnlockPromptIsACancellationNotAMissingItem) {
    const auto reference = newReference();
    EXPECT_IN_FRESH_PROCESS(([&] {
        std::string failure;
        if (!createLockedCollectionWithItem(reference, failure)) {
            std::cerr << "setup: " << failure << "\n";
            return false;
        }
        bool ok = true;
        for (int operation = 0; operation < 3; ++operation) {
            try {
                if (operation == 0) {
                    // A new client for each operation, each created after the locked collection
                    // exists.
                    const auto read = SystemKeychainClient().data(reference);
                    std::cerr << "read answered " << (read ? "bytes" : "no item") << "\n";
                    ok = false;
                }
                if (operation == 1) {
                    SystemKeychainClient().save(bytes("x"), reference);
                    std::cerr << "save succeeded\n";
                    ok = false;
                }
                if (operation == 2) {
                    SystemKeychainClient().remove(reference);
                    std::cerr << "remove succeeded\n";
                    ok = false;
                }
            } catch (const KeychainClientError& error) {
                if (error.errorCase() != Case::userCanceled ||
                    error.description() != "Keychainへのアクセスがキャンセルされました。") {
                    std::cerr << "operation " << operation << ": " << error.description() << "\n";
                    ok = false;
                }
            }
        }
        return ok;
    }()));
}
