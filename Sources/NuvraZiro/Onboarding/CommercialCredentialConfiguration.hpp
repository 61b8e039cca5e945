#pragma once

namespace nz {

// What the app knows about its stored credentials.
struct CommercialCredentialConfiguration {
    // A non-empty GitHub access token is stored.
    bool githubTokenConfigured = false;

    static const CommercialCredentialConfiguration empty;

    bool operator==(const CommercialCredentialConfiguration&) const = default;
};

inline const CommercialCredentialConfiguration CommercialCredentialConfiguration::empty{false};

}  // namespace nz
