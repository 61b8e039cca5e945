#pragma once

#include <array>
#include <string_view>

#include "Security/KeychainClient.hpp"

namespace nz {

// The GitHub credentials kept in the keychain.
enum class CommercialCredential {
    githubToken,
    githubRefreshToken,
};

inline constexpr std::array<CommercialCredential, 2> allCommercialCredentials{CommercialCredential::githubToken,
                                                                              CommercialCredential::githubRefreshToken};

// The service of every credential item the app writes.
inline constexpr std::string_view commercialCredentialKeychainService = "app.nuvra.ziro.credentials";
// Where earlier releases kept the same accounts; only ever read.
inline constexpr std::string_view commercialCredentialLegacyKeychainService = "rez.everuzovivir.uzivadidaru";

std::string_view keychainAccount(CommercialCredential credential);
// The item of the credential under commercialCredentialKeychainService.
KeychainItemReference keychainReference(CommercialCredential credential);

}  // namespace nz
