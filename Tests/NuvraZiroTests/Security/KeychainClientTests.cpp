/*
 * Unit tests that drive SystemKeychainClient through a strict mock SecItem backend, so every
 * backend call has to be expected beforehand. They fix the exact base query and show that name
 * validation runs before any backend call. Reads use copyMatching with return-data and a match
 * limit of one. A save tries update first, adds on not-found, and updates a second time when the
 * add reports a duplicate. Remove treats not-found as success, and the last test fixes how raw
 * statuses map to error cases and their localized descriptions.
 */
#include "Security/KeychainClient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ThrownCase.hpp"

using namespace nz;
using namespace nz::secstatus;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Case = KeychainClientError::Case;

// Copies the characters of text byte for byte, so bytes("token") is the five bytes of the word
// with no terminator.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Mock of the four SecItem operations the client calls. It is wrapped in StrictMock below, so any
// call without a matching EXPECT_CALL fails the test.
class MockBackend : public SecItemBackend {
public:
    MOCK_METHOD(SecItemCopyResult, copyMatching, (const SecItemAttributes&), (override));
    MOCK_METHOD(std::int32_t, add, (const SecItemAttributes&), (override));
    MOCK_METHOD(std::int32_t, update, (const SecItemAttributes&, const SecItemAttributes&), (override));
    MOCK_METHOD(std::int32_t, deleteItems, (const SecItemAttributes&), (override));
};

class KeychainClientTests : public ::testing::Test {
protected:
    // Shared with the client, so expectations set here apply to the calls the client makes.
    // Because the mock is strict, an unexpected backend call fails the test, which lets the
    // validation test prove the backend was never reached.
    std::shared_ptr<StrictMock<MockBackend>> backend = std::make_shared<StrictMock<MockBackend>>();
    // Built from the member above, so it must stay declared after backend, since members
    // initialize in declaration order.
    SystemKeychainClient client{backend};
    KeychainItemReference reference{"app.nuvra.ziro.credentials", "github-token"};

    // The query the client is expected to build for reference: class, service and account.
    SecItemAttributes base() const { return SystemKeychainClient::baseQuery(reference); }
    // The changes a save sends to update: the device-only, after-first-unlock accessibility plus
    // the new data.
    static SecItemAttributes saveAttributes(const Bytes& data) {
        return {{secattr::kSecAttrAccessible, secattr::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly},
                {secattr::kSecValueData, data}};
    }
};

// Narrows the shared helper to KeychainClientError, so tests compare the thrown Case directly.
template <typename Operation>
std::optional<Case> thrownCase(Operation&& operation) {
    return nz::test::thrownCase<KeychainClientError>(std::forward<Operation>(operation));
}

}  // namespace

TEST_F(KeychainClientTests, BaseQueryHasExactlyClassServiceAndAccount) {
    // Exactly three entries. Any extra key, such as a return-data flag, would make the equality
    // fail.
    const SecItemAttributes expected{{secattr::kSecClass, secattr::kSecClassGenericPassword},
                                     {secattr::kSecAttrService, reference.service},
                                     {secattr::kSecAttrAccount, reference.account}};
    EXPECT_EQ(base(), expected);
}

TEST_F(KeychainClientTests, BadNamesAreRefusedBeforeTheBackendIsCalled) {
    struct Row {
        std::string service;
        std::string account;
        Case expected;
    };
    // Rows cover empty and whitespace-only names, control characters (tab, newline, and a NUL kept
    // by the explicit length 9), a zero-width format character, bytes that are not UTF-8, and DEL
    // and NEL in the account. When both names are bad, the service is reported first.
    const std::vector<Row> rows{
        {"", "github-token", Case::invalidService},
        {"   ", "github-token", Case::invalidService},
        {"\n\r\n", "github-token", Case::invalidService},
        {"\u3000", "github-token", Case::invalidService},
        {"app\tnuvra", "github-token", Case::invalidService},
        {"app.nuvra\n", "github-token", Case::invalidService},
        {"app\u200Dnuvra", "github-token", Case::invalidService},  // Cf: zero width joiner
        {std::string("app\0nuvra", 9), "github-token", Case::invalidService},
        {"app\xC3(", "github-token", Case::invalidService},  // not UTF-8
        {"app.nuvra.ziro.credentials", "", Case::invalidAccount},
        {"app.nuvra.ziro.credentials", " \t ", Case::invalidAccount},
        {"app.nuvra.ziro.credentials", "github\x7Ftoken", Case::invalidAccount},
        {"app.nuvra.ziro.credentials", "github\u0085token", Case::invalidAccount},
        {"", "", Case::invalidService},
    };
    // Each row is tried against data, save and remove. The backend is strict, so any call that
    // slips past validation fails the test.
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.service) + " / " + ::testing::PrintToString(row.account));
        const KeychainItemReference bad{row.service, row.account};
        EXPECT_EQ(thrownCase([&] { client.data(bad); }), row.expected);
        EXPECT_EQ(thrownCase([&] { client.save(bytes("x"), bad); }), row.expected);
        EXPECT_EQ(thrownCase([&] { client.remove(bad); }), row.expected);
    }
}

TEST_F(KeychainClientTests, NamesWithOuterSpacesAreUsedUntrimmed) {
    // Outer spaces are accepted and sent as given, so the query carries "  app.nuvra  " rather
    // than a trimmed service.
    const KeychainItemReference spaced{"  app.nuvra  ", " github-token "};
    auto expectedQuery = SystemKeychainClient::baseQuery(spaced);
    EXPECT_EQ(std::get<std::string>(expectedQuery.at(secattr::kSecAttrService)), "  app.nuvra  ");
    // A read adds return-data and match-limit-one to the base query, and the mock matches only
    // this exact map.
    expectedQuery[secattr::kSecReturnData] = true;
    expectedQuery[secattr::kSecMatchLimit] = secattr::kSecMatchLimitOne;
    // Not-found on a read is not an error, so data answers nullopt.
    EXPECT_CALL(*backend, copyMatching(expectedQuery)).WillOnce(Return(SecItemCopyResult{errSecItemNotFound, {}}));
    EXPECT_EQ(client.data(spaced), std::nullopt);
    // Non-ASCII letters and inner spaces are valid, unlike the control and format characters
    // refused in the previous test.
    EXPECT_TRUE(SystemKeychainClient::isValidIdentifier("名前 with ünïcode"));
}

TEST_F(KeychainClientTests, ReadAnswers) {
    // The three reads consume the queued results in order: bytes, empty bytes, then not-found.
    EXPECT_CALL(*backend, copyMatching(_))
        .WillOnce(Return(SecItemCopyResult{errSecSuccess, SecItemValue(bytes("token"))}))
        .WillOnce(Return(SecItemCopyResult{errSecSuccess, SecItemValue(Bytes{})}))
        .WillOnce(Return(SecItemCopyResult{errSecItemNotFound, {}}));
    EXPECT_EQ(client.data(reference), bytes("token"));
    EXPECT_EQ(client.data(reference), Bytes{});  // an empty item is not a missing one
    EXPECT_EQ(client.data(reference), std::nullopt);
}

TEST_F(KeychainClientTests, ReadFailures) {
    // Success with no value, and success with a string instead of bytes, both count as invalid
    // stored data. The failing statuses map to their own cases.
    EXPECT_CALL(*backend, copyMatching(_))
        .WillOnce(Return(SecItemCopyResult{errSecSuccess, std::nullopt}))
        .WillOnce(Return(SecItemCopyResult{errSecSuccess, SecItemValue(std::string("text"))}))
        .WillOnce(Return(SecItemCopyResult{errSecUserCanceled, {}}))
        .WillOnce(Return(SecItemCopyResult{errSecNotAvailable, {}}));
    EXPECT_EQ(thrownCase([&] { client.data(reference); }), Case::invalidStoredData);
    EXPECT_EQ(thrownCase([&] { client.data(reference); }), Case::invalidStoredData);
    EXPECT_EQ(thrownCase([&] { client.data(reference); }), Case::userCanceled);
    EXPECT_EQ(thrownCase([&] { client.data(reference); }), Case::keychainUnavailable);
}

TEST_F(KeychainClientTests, SaveOverAnExistingItemOnlyUpdates) {
    // When the first update succeeds, save stops there; an add call would fail the strict mock.
    EXPECT_CALL(*backend, update(base(), saveAttributes(bytes("new")))).WillOnce(Return(errSecSuccess));
    client.save(bytes("new"), reference);
}

TEST_F(KeychainClientTests, SaveOfANewItemAddsTheMergedAttributes) {
    // The add carries the base query merged with the save attributes, and InSequence requires the
    // update to come first.
    auto item = base();
    item[secattr::kSecAttrAccessible] = secattr::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    item[secattr::kSecValueData] = bytes("fresh");
    InSequence order;
    EXPECT_CALL(*backend, update(base(), saveAttributes(bytes("fresh")))).WillOnce(Return(errSecItemNotFound));
    EXPECT_CALL(*backend, add(item)).WillOnce(Return(errSecSuccess));
    client.save(bytes("fresh"), reference);
}

TEST_F(KeychainClientTests, DuplicateOnAddLeadsToASecondUpdateWhoseStatusCounts) {
    {
        // First round: the add loses a race with another writer, so the client updates again and
        // that second success ends the save.
        InSequence order;
        EXPECT_CALL(*backend, update(_, _)).WillOnce(Return(errSecItemNotFound));
        EXPECT_CALL(*backend, add(_)).WillOnce(Return(errSecDuplicateItem));
        EXPECT_CALL(*backend, update(_, _)).WillOnce(Return(errSecSuccess));
    }
    client.save(bytes("raced"), reference);

    {
        // Second round: the item vanishes between the duplicate and the retry. The retry's
        // not-found is thrown as an unexpected status rather than read as a missing item.
        InSequence order;
        EXPECT_CALL(*backend, update(_, _)).WillOnce(Return(errSecItemNotFound));
        EXPECT_CALL(*backend, add(_)).WillOnce(Return(errSecDuplicateItem));
        EXPECT_CALL(*backend, update(_, _)).WillOnce(Return(errSecItemNotFound));
    }
    try {
        client.save(bytes("vanished"), reference);
        FAIL() << "expected an error";
    } catch (const KeychainClientError& error) {
        // Equality compares the wrapped status, and the description embeds the number, here
        // -25300.
        EXPECT_EQ(error, KeychainClientError::unexpectedStatus(errSecItemNotFound));
        EXPECT_EQ(error.description(), "Keychain操作に失敗しました（OSStatus: -25300）。");
    }
}

TEST_F(KeychainClientTests, SaveFailuresStopAtTheFailingCall) {
    // An update failure other than not-found is thrown at once, with no add.
    EXPECT_CALL(*backend, update(_, _)).WillOnce(Return(errSecInteractionNotAllowed));
    EXPECT_EQ(thrownCase([&] { client.save(bytes("x"), reference); }), Case::interactionNotAllowed);

    InSequence order;
    // A failing add is thrown as-is, with no retry update after it.
    EXPECT_CALL(*backend, update(_, _)).WillOnce(Return(errSecItemNotFound));
    EXPECT_CALL(*backend, add(_)).WillOnce(Return(errSecUserCanceled));
    EXPECT_EQ(thrownCase([&] { client.save(bytes("x"), reference); }), Case::userCanceled);
}

TEST_F(KeychainClientTests, RemoveOfAMissingItemSucceeds) {
    // Success and not-found both count as removed; any other status is thrown.
    EXPECT_CALL(*backend, deleteItems(base()))
        .WillOnce(Return(errSecSuccess))
        .WillOnce(Return(errSecItemNotFound))
        .WillOnce(Return(errSecMissingEntitlement));
    client.remove(reference);
    client.remove(reference);
    EXPECT_EQ(thrownCase([&] { client.remove(reference); }), Case::missingEntitlement);
}

TEST(KeychainClientErrorTests, StatusesAndDescriptions) {
    struct Row {
        std::int32_t status;
        Case expected;
        std::string description;
    };
    // Statuses with a known case get that case's fixed description. Any other status, even a
    // positive one such as 42, becomes unexpectedStatus with the number in its text.
    const std::vector<Row> rows{
        {-25293, Case::authenticationFailed, "Keychainの認証に失敗しました。"},
        {-25308, Case::interactionNotAllowed, "現在Keychainへアクセスできません。"},
        {-128, Case::userCanceled, "Keychainへのアクセスがキャンセルされました。"},
        {-25291, Case::keychainUnavailable, "Keychainを利用できません。"},
        {-34018, Case::missingEntitlement, "Keychainに必要な権限がありません。"},
        {-50, Case::invalidParameters, "Keychainへの要求が不正です。"},
        {-26275, Case::invalidStoredData, "Keychainに保存されたデータを読み取れません。"},
        {-2070, Case::unexpectedStatus, "Keychain操作に失敗しました（OSStatus: -2070）。"},
        {42, Case::unexpectedStatus, "Keychain操作に失敗しました（OSStatus: 42）。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        const auto error = KeychainClientError::from(row.status);
        EXPECT_EQ(error.errorCase(), row.expected);
        EXPECT_EQ(error.description(), row.description);
        // what() returns the same text as description().
        EXPECT_STREQ(error.what(), row.description.c_str());
    }
    EXPECT_EQ(KeychainClientError(Case::invalidService).description(), "Keychain serviceが不正です。");
    EXPECT_EQ(KeychainClientError(Case::invalidAccount).description(), "Keychain accountが不正です。");
    // Two unexpectedStatus errors differ when their statuses differ, so equality is not by case
    // alone.
    EXPECT_NE(KeychainClientError::unexpectedStatus(1), KeychainClientError::unexpectedStatus(2));
}
