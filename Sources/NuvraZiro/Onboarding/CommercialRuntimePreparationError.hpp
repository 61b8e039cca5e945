/*
 * Declares the error that runtime preparation throws. It is a single case value with one named
 * factory per case, a text from description(), equality by case alone, and a std::hash so it can
 * key unordered containers.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Why a runtime could not be prepared from the setup. The controller's collaborators report
// their own errors; these cases keep no cause.
class CommercialRuntimePreparationError : public DescribedError {
public:
    enum class Case {
        onboardingIncomplete,
        credentialUnavailable,
        bundledRuntimeUnavailable,
    };

    // Explicit, so a bare Case never turns into an error without a visible conversion.
    explicit CommercialRuntimePreparationError(Case errorCase) : case_(errorCase) {}
    static CommercialRuntimePreparationError onboardingIncomplete() {
        return CommercialRuntimePreparationError(Case::onboardingIncomplete);
    }
    static CommercialRuntimePreparationError credentialUnavailable() {
        return CommercialRuntimePreparationError(Case::credentialUnavailable);
    }
    static CommercialRuntimePreparationError bundledRuntimeUnavailable() {
        return CommercialRuntimePreparationError(Case::bundledRuntimeUnavailable);
    }

    Case errorCase() const { return case_; }
    std::string description() const override;
    bool operator==(const CommercialRuntimePreparationError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace nz

template <>
struct std::hash<nz::CommercialRuntimePreparationError> {
    std::size_t operator()(const nz::CommercialRuntimePreparationError& error) const noexcept {
        // Hashes the case's underlying integer, so errors that compare equal always hash equally.
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
