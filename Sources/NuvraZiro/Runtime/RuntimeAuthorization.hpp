#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

class RuntimeAuthorizationError : public DescribedError {
public:
    enum class Case {
        invalidToken,
        randomGenerationFailed,
    };

    explicit RuntimeAuthorizationError(Case errorCase) : case_(errorCase) {}
    static RuntimeAuthorizationError invalidToken() { return RuntimeAuthorizationError(Case::invalidToken); }
    static RuntimeAuthorizationError randomGenerationFailed() {
        return RuntimeAuthorizationError(Case::randomGenerationFailed);
    }

    Case errorCase() const { return case_; }
    std::string description() const override;
    bool operator==(const RuntimeAuthorizationError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The bearer token of one runtime launch: 43 characters of unpadded base64url. Every text form
// of the value is redacted; the token itself is reachable only through token().
class RuntimeAuthorization {
public:
    static constexpr const char* redactedDescription = "<runtime authorization redacted>";

    // Throws RuntimeAuthorizationError::invalidToken unless the text is exactly 43 bytes of
    // "A"-"Z", "a"-"z", "0"-"9", "-", "_". Nothing is trimmed or re-encoded.
    explicit RuntimeAuthorization(std::string token);
    // 32 bytes from the secure random generator; throws randomGenerationFailed when it fails.
    static RuntimeAuthorization secureRandom();

    const std::string& token() const { return token_; }
    std::string description() const { return redactedDescription; }

    bool operator==(const RuntimeAuthorization& other) const { return token_ == other.token_; }

private:
    std::string token_;
};

std::ostream& operator<<(std::ostream& stream, const RuntimeAuthorization& authorization);
// GoogleTest's printer: the same redacted text.
void PrintTo(const RuntimeAuthorization& authorization, std::ostream* stream);

// The injectable source of fresh tokens; make is called once per launched runtime and may be
// called from any thread.
struct RuntimeAuthorizationFactory {
    std::function<RuntimeAuthorization()> make;

    static RuntimeAuthorizationFactory secure();
};

}  // namespace nz

template <>
struct std::hash<nz::RuntimeAuthorizationError> {
    std::size_t operator()(const nz::RuntimeAuthorizationError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
