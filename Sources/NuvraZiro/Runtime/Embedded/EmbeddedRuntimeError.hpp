#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// The errors of the embedded runtime's materials and of their expansion. Each case carries one
// text: an English reason or an artifact's file name.
class EmbeddedRuntimeError : public DescribedError {
public:
    enum class Case {
        materialsUnreadable,
        materialsTampered,
        expansionFailed,
    };

    static EmbeddedRuntimeError materialsUnreadable(std::string reason);
    static EmbeddedRuntimeError materialsTampered(std::string artifactName);
    static EmbeddedRuntimeError expansionFailed(std::string reason);

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }

    std::string description() const override;
    bool operator==(const EmbeddedRuntimeError& other) const { return case_ == other.case_ && text_ == other.text_; }

private:
    EmbeddedRuntimeError(Case errorCase, std::string text) : case_(errorCase), text_(std::move(text)) {}

    Case case_;
    std::string text_;
};

}  // namespace nz
