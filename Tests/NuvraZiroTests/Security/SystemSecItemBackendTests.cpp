/*
 * Tests the system SecItem backend on its own. The first test checks how GError domains and codes
 * from GIO, D-Bus and libsecret translate into keychain statuses. The second checks that malformed
 * attribute maps are rejected with errSecParam, with no Secret Service session required.
 */
#include "Security/SystemSecItemBackend.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <vector>

using namespace nz;
using namespace nz::secstatus;

TEST(SystemSecItemBackendTests, FailuresMapOntoKeychainStatuses) {
    struct Row {
        GQuark domain;
        int code;
        std::int32_t expected;
    };
    // Each row builds a GError from a domain and code, and the message text plays no part. Even a
    // file-not-found code from an unrelated domain maps to errSecInternalComponent.
    const std::vector<Row> rows{
        // No bus, or no Secret Service on it.
        {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, errSecNotAvailable},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, errSecNotAvailable},
        {G_IO_ERROR, G_IO_ERROR_CLOSED, errSecNotAvailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, errSecNotAvailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, errSecNotAvailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, errSecNotAvailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, errSecNotAvailable},
        // A collection that stays locked.
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, errSecInteractionNotAllowed},
        // Refused by the bus or the service.
        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, errSecMissingEntitlement},
        {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, errSecMissingEntitlement},
        // Requests the service could not take.
        {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, errSecParam},
        {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, errSecItemNotFound},
        {SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS, errSecDuplicateItem},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, errSecDecode},
        {G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, errSecInternalComponent},
        {G_DBUS_ERROR, G_DBUS_ERROR_FAILED, errSecInternalComponent},
        {G_FILE_ERROR, G_FILE_ERROR_NOENT, errSecInternalComponent},
    };
    for (const auto& row : rows) {
        GError* error = g_error_new_literal(row.domain, row.code, "failure");
        EXPECT_EQ(SystemSecItemBackend::status(error), row.expected)
            << g_quark_to_string(row.domain) << " " << row.code;
        // Freed on each pass, since g_error_new_literal allocates a new error.
        g_error_free(error);
    }
}

// A missing class, missing value data on add or update, and a service that is not valid UTF-8 all
// return errSecParam. This test needs no Secret Service to run.
TEST(SystemSecItemBackendTests, MalformedQueriesAreRefusedWithoutTheService) {
    SystemSecItemBackend backend;
    const SecItemAttributes noClass{{secattr::kSecAttrService, std::string("s")},
                                    {secattr::kSecAttrAccount, std::string("a")}};
    const SecItemAttributes noData{{secattr::kSecClass, secattr::kSecClassGenericPassword},
                                   {secattr::kSecAttrService, std::string("s")},
                                   {secattr::kSecAttrAccount, std::string("a")}};
    const SecItemAttributes badText{{secattr::kSecClass, secattr::kSecClassGenericPassword},
                                    {secattr::kSecAttrService, std::string("s\xFF")},
                                    {secattr::kSecAttrAccount, std::string("a")}};
    EXPECT_EQ(backend.copyMatching(noClass).status, errSecParam);
    EXPECT_EQ(backend.copyMatching(badText).status, errSecParam);
    EXPECT_EQ(backend.add(noData), errSecParam);
    EXPECT_EQ(backend.update(noData, {}), errSecParam);
    EXPECT_EQ(backend.deleteItems(badText), errSecParam);
}
