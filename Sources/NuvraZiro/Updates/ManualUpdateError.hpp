/*
 * One error type for the manual update check, carrying only an enumerated case: named factories
 * build each case, the description comes from the table in the .cpp, and equality and hashing both
 * look at the case alone, so errors can serve as keys in unordered containers.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Errors of the manual update check: the trust resource, the envelope fetch and the
// controller. The description is what the user reads in the update alert.
class ManualUpdateError : public DescribedError {
public:
    // A new case needs a matching line in description's switch; without one it falls through to
    // the generic network failure text.
    enum class Case {
        invalidCurrentBuild,
        networkFailure,
        invalidResponse,
        manifestTooLarge,
        trustResourceUnavailable,
        malformedTrustResource,
        unsupportedTrustSchema,
        productMismatch,
        channelMismatch,
        invalidManifestURL,
        invalidSigningKeys,
    };

    // Explicit, so a bare Case does not silently become an error; the static factories below are
    // the usual way in.
    explicit ManualUpdateError(Case errorCase) : case_(errorCase) {}
    static ManualUpdateError invalidCurrentBuild() { return ManualUpdateError(Case::invalidCurrentBuild); }
    static ManualUpdateError networkFailure() { return ManualUpdateError(Case::networkFailure); }
    static ManualUpdateError invalidResponse() { return ManualUpdateError(Case::invalidResponse); }
    static ManualUpdateError manifestTooLarge() { return ManualUpdateError(Case::manifestTooLarge); }
    static ManualUpdateError trustResourceUnavailable() { return ManualUpdateError(Case::trustResourceUnavailable); }
    static ManualUpdateError malformedTrustResource() { return ManualUpdateError(Case::malformedTrustResource); }
    static ManualUpdateError unsupportedTrustSchema() { return ManualUpdateError(Case::unsupportedTrustSchema); }
    static ManualUpdateError productMismatch() { return ManualUpdateError(Case::productMismatch); }
    static ManualUpdateError channelMismatch() { return ManualUpdateError(Case::channelMismatch); }
    static ManualUpdateError invalidManifestURL() { return ManualUpdateError(Case::invalidManifestURL); }
    static ManualUpdateError invalidSigningKeys() { return ManualUpdateError(Case::invalidSigningKeys); }

    Case errorCase() const { return case_; }
    std::string description() const override;
    // Two errors are equal exactly when their cases match; there is no other state.
    bool operator==(const ManualUpdateError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace nz

template <>
struct std::hash<nz::ManualUpdateError> {
    // Hashes the enumerator's integer value, consistent with operator== because the case is the
    // whole state.
    std::size_t operator()(const nz::ManualUpdateError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
