/*
 * Turns item statuses into KeychainClientError, each case with its own message, and reads, saves
 * and removes generic-password items through a SecItemBackend (SystemSecItemBackend unless one is
 * given). Every operation checks the service and account names first, then builds its query from
 * baseQuery, keyed on class, service and account. save updates first and adds only when nothing
 * matched, updating once more if another writer added the item in between. Statuses an operation
 * does not handle itself go through from.
 */
#include "Security/KeychainClient.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Security/SystemSecItemBackend.hpp"
#include "Support/Text.hpp"

namespace nz {

// Only this factory sets status_, so status() is non-zero only for an unexpectedStatus error made
// from a non-zero status.
KeychainClientError KeychainClientError::unexpectedStatus(std::int32_t status) {
    KeychainClientError error(Case::unexpectedStatus);
    error.status_ = status;
    return error;
}

// Known statuses get their own case; any other, such as errSecInternalComponent (-2070), becomes
// unexpectedStatus carrying -2070.
KeychainClientError KeychainClientError::from(std::int32_t status) {
    using namespace secstatus;
    switch (status) {
    case errSecAuthFailed: return KeychainClientError(Case::authenticationFailed);
    case errSecInteractionNotAllowed: return KeychainClientError(Case::interactionNotAllowed);
    case errSecUserCanceled: return KeychainClientError(Case::userCanceled);
    case errSecNotAvailable: return KeychainClientError(Case::keychainUnavailable);
    case errSecMissingEntitlement: return KeychainClientError(Case::missingEntitlement);
    case errSecParam: return KeychainClientError(Case::invalidParameters);
    case errSecDecode: return KeychainClientError(Case::invalidStoredData);
    default: return unexpectedStatus(status);
    }
}

std::string KeychainClientError::description() const {
    switch (case_) {
    case Case::unexpectedStatus: return "Keychain操作に失敗しました（OSStatus: " + std::to_string(status_) + "）。";
    case Case::invalidService: return "Keychain serviceが不正です。";
    case Case::invalidAccount: return "Keychain accountが不正です。";
    case Case::authenticationFailed: return "Keychainの認証に失敗しました。";
    case Case::interactionNotAllowed: return "現在Keychainへアクセスできません。";
    case Case::userCanceled: return "Keychainへのアクセスがキャンセルされました。";
    case Case::keychainUnavailable: return "Keychainを利用できません。";
    case Case::missingEntitlement: return "Keychainに必要な権限がありません。";
    case Case::invalidParameters: return "Keychainへの要求が不正です。";
    case Case::invalidStoredData: return "Keychainに保存されたデータを読み取れません。";
    }
    // Reached only if case_ holds a value outside the enum, since every listed case returns above.
    return "Keychain操作に失敗しました。";
}

SystemKeychainClient::SystemKeychainClient() : backend_(std::make_shared<SystemSecItemBackend>()) {}

SystemKeychainClient::SystemKeychainClient(std::shared_ptr<SecItemBackend> backend) : backend_(std::move(backend)) {}

bool SystemKeychainClient::isValidIdentifier(const std::string& name) {
    // Item attributes travel as D-Bus strings, which must be UTF-8.
    if (!isValidUTF8(name) || isBlank(name)) return false;
    // ICU's macros walk the bytes as int32 offsets, one scalar at a time.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        // U8_NEXT advances offset past one scalar and sets scalar negative on an ill-formed
        // sequence.
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) return false;
        // A single Cc or Cf character, such as U+200B zero-width space (Cf), rejects the whole
        // name.
        const auto category = u_charType(scalar);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
    }
    return true;
}

// Matches exactly one item by class, service and account; data, save and remove all start from it.
SecItemAttributes SystemKeychainClient::baseQuery(const KeychainItemReference& reference) {
    return {
        {secattr::kSecClass, secattr::kSecClassGenericPassword},
        {secattr::kSecAttrService, reference.service},
        {secattr::kSecAttrAccount, reference.account},
    };
}

void SystemKeychainClient::checkNames(const KeychainItemReference& reference) {
    if (!isValidIdentifier(reference.service)) {
        throw KeychainClientError(KeychainClientError::Case::invalidService);
    }
    if (!isValidIdentifier(reference.account)) {
        throw KeychainClientError(KeychainClientError::Case::invalidAccount);
    }
}

std::optional<std::vector<std::uint8_t>> SystemKeychainClient::data(const KeychainItemReference& reference) {
    checkNames(reference);
    auto query = baseQuery(reference);
    query[secattr::kSecReturnData] = true;
    query[secattr::kSecMatchLimit] = secattr::kSecMatchLimitOne;
    auto result = backend_->copyMatching(query);
    if (result.status == secstatus::errSecItemNotFound) return std::nullopt;
    if (result.status != secstatus::errSecSuccess) throw KeychainClientError::from(result.status);
    // A success with no value, or with a value other than bytes, is invalid stored data, never a
    // missing item.
    if (!result.value) throw KeychainClientError(KeychainClientError::Case::invalidStoredData);
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*result.value);
    if (bytes == nullptr) throw KeychainClientError(KeychainClientError::Case::invalidStoredData);
    return std::move(*bytes);
}

void SystemKeychainClient::save(const std::vector<std::uint8_t>& data, const KeychainItemReference& reference) {
    checkNames(reference);
    const auto query = baseQuery(reference);
    const SecItemAttributes attributes{
        {secattr::kSecAttrAccessible, secattr::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly},
        {secattr::kSecValueData, data},
    };
    // errSecItemNotFound is the only update status that falls through to add; any other failure
    // throws at once.
    const auto updated = backend_->update(query, attributes);
    if (updated == secstatus::errSecSuccess) return;
    if (updated != secstatus::errSecItemNotFound) throw KeychainClientError::from(updated);

    // The added item is the query plus the same attributes, so it ends up as the update would have
    // left it.
    auto item = query;
    for (const auto& [key, value] : attributes) item[key] = value;
    const auto added = backend_->add(item);
    if (added == secstatus::errSecSuccess) return;
    // A duplicate means the item now exists, so the update is tried once more.
    if (added != secstatus::errSecDuplicateItem) throw KeychainClientError::from(added);

    // Another writer created the item between our update and add.
    const auto retried = backend_->update(query, attributes);
    // A second failure, including not found if the item vanished again, throws rather than
    // looping.
    if (retried != secstatus::errSecSuccess) throw KeychainClientError::from(retried);
}

void SystemKeychainClient::remove(const KeychainItemReference& reference) {
    checkNames(reference);
    const auto status = backend_->deleteItems(baseQuery(reference));
    // A missing item counts as success, so removing twice is no error.
    if (status == secstatus::errSecSuccess || status == secstatus::errSecItemNotFound) return;
    throw KeychainClientError::from(status);
}

}  // namespace nz
