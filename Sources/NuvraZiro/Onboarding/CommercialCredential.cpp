/*
 * Maps each GitHub credential to its keychain account and, with the current service, to its
 * keychain item.
 */
#include "Onboarding/CommercialCredential.hpp"

#include <string>

namespace nz {

std::string_view keychainAccount(CommercialCredential credential) {
    switch (credential) {
    case CommercialCredential::githubToken: return "github-token";
    case CommercialCredential::githubRefreshToken: return "github-refresh-token";
    }
    // Only an enum value outside the listed cases reaches here.
    return "github-token";
}

KeychainItemReference keychainReference(CommercialCredential credential) {
    return {std::string(commercialCredentialKeychainService), std::string(keychainAccount(credential))};
}

}  // namespace nz
