/*
 * Declares the refusal type that SignedUpdateVerifier throws: one enumerator wrapped in a
 * DescribedError. Equality and the std::hash specialisation both look at that enumerator alone, so
 * two errors of the same case are interchangeable as keys in unordered containers.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Why a signed update envelope was refused. The description is what the user reads in the
// update alert.
class SignedUpdateError : public DescribedError {
public:
    // The enumerators follow the order of the checks in verify() and validatedDescriptor, from the
    // envelope bytes through the signature to the claim fields. invalidVerifierConfiguration is
    // the exception: it comes from the configuration check that runs first, or from the clock
    // range check.
    enum class Case {
        emptyEnvelope,
        envelopeTooLarge,
        malformedEnvelope,
        unsupportedEnvelopeSchema,
        invalidKeyIdentifier,
        unknownSigningKey,
        malformedPayloadEncoding,
        malformedSignatureEncoding,
        invalidPublicKey,
        invalidSignature,
        malformedClaims,
        productMismatch,
        channelMismatch,
        invalidVersion,
        invalidBuild,
        invalidMinimumSystemVersion,
        invalidPublishedAt,
        publishedInFuture,
        invalidArtifactURL,
        invalidArtifactSize,
        invalidArtifactHash,
        invalidReleaseNotesURL,
        invalidVerifierConfiguration,
    };

    explicit SignedUpdateError(Case errorCase) : case_(errorCase) {}

    Case errorCase() const { return case_; }
    std::string description() const override;
    bool operator==(const SignedUpdateError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace nz

// Hashes the case's underlying integer, which agrees with operator== because that also compares
// only the case.
template <>
struct std::hash<nz::SignedUpdateError> {
    std::size_t operator()(const nz::SignedUpdateError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
