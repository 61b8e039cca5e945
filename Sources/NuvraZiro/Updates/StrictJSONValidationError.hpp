#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Why StrictJSONValidator refused a document. Callers turn it into an error of their own, so
// the description is only for logs and tests.
class StrictJSONValidationError : public DescribedError {
public:
    enum class Case {
        malformed,         // grammar broken, empty input, non-positive limit or data after the value
        duplicateKey,      // a key occurs twice in one object
        excessiveNesting,  // an object or array would lie deeper than the limit
    };

    explicit StrictJSONValidationError(Case errorCase) : case_(errorCase) {}
    static StrictJSONValidationError malformed() { return StrictJSONValidationError(Case::malformed); }
    static StrictJSONValidationError duplicateKey() { return StrictJSONValidationError(Case::duplicateKey); }
    static StrictJSONValidationError excessiveNesting() { return StrictJSONValidationError(Case::excessiveNesting); }

    Case errorCase() const { return case_; }
    std::string description() const override;
    bool operator==(const StrictJSONValidationError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace nz
