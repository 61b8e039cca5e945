/*
 * Defines the setup error as a DescribedError holding one case value, with one named factory per
 * case, so two errors compare and hash equal exactly when their cases match.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// The setup's errors. They keep no cause: file-system, JSON and keychain failures are replaced
// by one of these cases.
class CommercialOnboardingError : public DescribedError {
public:
    enum class Case {
        workspaceMustBeExistingDirectory,
        settingsReadFailed,
        settingsWriteFailed,
        credentialReadFailed,
        credentialWriteFailed,
    };

    explicit CommercialOnboardingError(Case errorCase) : case_(errorCase) {}
    static CommercialOnboardingError workspaceMustBeExistingDirectory() {
        return CommercialOnboardingError(Case::workspaceMustBeExistingDirectory);
    }
    static CommercialOnboardingError settingsReadFailed() {
        return CommercialOnboardingError(Case::settingsReadFailed);
    }
    static CommercialOnboardingError settingsWriteFailed() {
        return CommercialOnboardingError(Case::settingsWriteFailed);
    }
    static CommercialOnboardingError credentialReadFailed() {
        return CommercialOnboardingError(Case::credentialReadFailed);
    }
    static CommercialOnboardingError credentialWriteFailed() {
        return CommercialOnboardingError(Case::credentialWriteFailed);
    }

    // Lets callers branch on the failure kind without comparing description text.
    Case errorCase() const { return case_; }
    std::string description() const override;
    // Equality looks only at the case, matching the hash below, so errors can key unordered
    // containers.
    bool operator==(const CommercialOnboardingError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace nz

template <>
struct std::hash<nz::CommercialOnboardingError> {
    std::size_t operator()(const nz::CommercialOnboardingError& error) const noexcept {
        // Hashes the case's integer value; consistent with operator== since both use nothing but
        // the case.
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
