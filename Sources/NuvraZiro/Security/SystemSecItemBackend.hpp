#pragma once

#include <cstdint>

#include "Security/KeychainClient.hpp"

struct _GError;

namespace nz {

// The item calls on the session's Secret Service (libsecret, synchronous calls). A
// generic-password item is a Secret Service item with the string attributes "service" and
// "account", created in the default collection. Failures answer with the keychain's statuses:
//   no Secret Service on the bus (or no bus)      -> errSecNotAvailable
//   collection locked and left locked             -> errSecInteractionNotAllowed
//   unlock or creation prompt dismissed           -> errSecUserCanceled
//   access denied by the bus or the service       -> errSecMissingEntitlement
//   malformed query or attribute                  -> errSecParam
// A locked item is unlocked (which may prompt the user) before it is read, changed or
// deleted, so a dismissed prompt never reads as a missing item.
class SystemSecItemBackend final : public SecItemBackend {
public:
    SecItemCopyResult copyMatching(const SecItemAttributes& query) override;
    std::int32_t add(const SecItemAttributes& attributes) override;
    std::int32_t update(const SecItemAttributes& query, const SecItemAttributes& attributes) override;
    std::int32_t deleteItems(const SecItemAttributes& query) override;

    // The keychain status for a failed libsecret or D-Bus call.
    static std::int32_t status(const _GError* error);
};

}  // namespace nz
