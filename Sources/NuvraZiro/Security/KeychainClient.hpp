#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Support/DescribedError.hpp"

namespace nz {

// The address of one generic-password item. Nothing is checked here: the client checks the
// names at every operation.
struct KeychainItemReference {
    std::string service;
    std::string account;

    bool operator==(const KeychainItemReference&) const = default;
};

class KeychainClientError : public DescribedError {
public:
    enum class Case {
        unexpectedStatus,
        invalidService,
        invalidAccount,
        authenticationFailed,
        interactionNotAllowed,
        userCanceled,
        keychainUnavailable,
        missingEntitlement,
        invalidParameters,
        invalidStoredData,
    };

    explicit KeychainClientError(Case errorCase) : case_(errorCase) {}
    static KeychainClientError unexpectedStatus(std::int32_t status);
    // The error for a non-zero status that the caller does not handle itself.
    static KeychainClientError from(std::int32_t status);

    Case errorCase() const { return case_; }
    // The status carried by unexpectedStatus; 0 for every other case.
    std::int32_t status() const { return status_; }

    std::string description() const override;
    bool operator==(const KeychainClientError& other) const { return case_ == other.case_ && status_ == other.status_; }

private:
    Case case_;
    std::int32_t status_ = 0;
};

// Reads, saves and removes small secrets. The calls block; keep them off the GTK main thread.
class KeychainClient {
public:
    virtual ~KeychainClient() = default;
    // The item's bytes, or nothing when no such item exists.
    virtual std::optional<std::vector<std::uint8_t>> data(const KeychainItemReference& reference) = 0;
    // Creates the item or replaces its bytes.
    virtual void save(const std::vector<std::uint8_t>& data, const KeychainItemReference& reference) = 0;
    // Deletes the item; a missing item is no error.
    virtual void remove(const KeychainItemReference& reference) = 0;
};

// Item statuses, in the keychain's own numbering. Every backend answers with these.
namespace secstatus {
inline constexpr std::int32_t errSecSuccess = 0;
inline constexpr std::int32_t errSecItemNotFound = -25300;
inline constexpr std::int32_t errSecDuplicateItem = -25299;
inline constexpr std::int32_t errSecAuthFailed = -25293;
inline constexpr std::int32_t errSecInteractionNotAllowed = -25308;
inline constexpr std::int32_t errSecUserCanceled = -128;
inline constexpr std::int32_t errSecNotAvailable = -25291;
inline constexpr std::int32_t errSecMissingEntitlement = -34018;
inline constexpr std::int32_t errSecParam = -50;
inline constexpr std::int32_t errSecDecode = -26275;
inline constexpr std::int32_t errSecInternalComponent = -2070;
}  // namespace secstatus

// Attribute dictionaries of the item calls: keys are the keychain's attribute names.
using SecItemValue = std::variant<bool, std::string, std::vector<std::uint8_t>>;
using SecItemAttributes = std::map<std::string, SecItemValue>;

namespace secattr {
inline const std::string kSecClass = "kSecClass";
inline const std::string kSecClassGenericPassword = "kSecClassGenericPassword";
inline const std::string kSecAttrService = "kSecAttrService";
inline const std::string kSecAttrAccount = "kSecAttrAccount";
inline const std::string kSecReturnData = "kSecReturnData";
inline const std::string kSecMatchLimit = "kSecMatchLimit";
inline const std::string kSecMatchLimitOne = "kSecMatchLimitOne";
inline const std::string kSecAttrAccessible = "kSecAttrAccessible";
inline const std::string kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";
inline const std::string kSecValueData = "kSecValueData";
}  // namespace secattr

struct SecItemCopyResult {
    std::int32_t status = secstatus::errSecSuccess;
    std::optional<SecItemValue> value;
};

// The four item calls, each synchronous and answering with a status.
class SecItemBackend {
public:
    virtual ~SecItemBackend() = default;
    virtual SecItemCopyResult copyMatching(const SecItemAttributes& query) = 0;
    virtual std::int32_t add(const SecItemAttributes& attributes) = 0;
    virtual std::int32_t update(const SecItemAttributes& query, const SecItemAttributes& attributes) = 0;
    virtual std::int32_t deleteItems(const SecItemAttributes& query) = 0;
};

// The keychain client of the app: strict name checks, update-then-add saves, statuses turned
// into KeychainClientError.
class SystemKeychainClient final : public KeychainClient {
public:
    // Talks to the Secret Service of the session.
    SystemKeychainClient();
    explicit SystemKeychainClient(std::shared_ptr<SecItemBackend> backend);

    std::optional<std::vector<std::uint8_t>> data(const KeychainItemReference& reference) override;
    void save(const std::vector<std::uint8_t>& data, const KeychainItemReference& reference) override;
    void remove(const KeychainItemReference& reference) override;

    const std::shared_ptr<SecItemBackend>& backend() const { return backend_; }

    // Not blank after trimming white space and line breaks, valid UTF-8, and free of control
    // and format characters (Unicode Cc and Cf).
    static bool isValidIdentifier(const std::string& name);
    static SecItemAttributes baseQuery(const KeychainItemReference& reference);

private:
    static void checkNames(const KeychainItemReference& reference);

    std::shared_ptr<SecItemBackend> backend_;
};

}  // namespace nz

template <>
struct std::hash<nz::KeychainItemReference> {
    std::size_t operator()(const nz::KeychainItemReference& reference) const noexcept {
        const std::size_t first = std::hash<std::string>{}(reference.service);
        return first ^
               (std::hash<std::string>{}(reference.account) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};
