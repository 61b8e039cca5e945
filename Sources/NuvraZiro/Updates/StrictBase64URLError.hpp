#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Why StrictBase64URL refused a text. Callers turn it into an error of their own, so the
// description is only for logs and tests.
class StrictBase64URLError : public DescribedError {
public:
    enum class Case {
        invalid,   // not acceptable unpadded, canonical base64url
        tooLarge,  // the decoded bytes exceed the limit
    };

    explicit StrictBase64URLError(Case errorCase) : case_(errorCase) {}
    static StrictBase64URLError invalid() { return StrictBase64URLError(Case::invalid); }
    static StrictBase64URLError tooLarge() { return StrictBase64URLError(Case::tooLarge); }

    Case errorCase() const { return case_; }
    std::string description() const override;
    bool operator==(const StrictBase64URLError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace nz
