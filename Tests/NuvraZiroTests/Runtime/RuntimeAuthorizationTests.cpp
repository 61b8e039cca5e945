/*
 * Checks RuntimeAuthorization. Construction accepts only 43-character base64url text and throws
 * invalidToken for anything else. The secure factory yields unpadded base64url encodings of 32
 * random bytes. Every text form of a token, and of RuntimeHealth or RuntimeStartResult holding
 * one, shows a fixed redaction marker instead of the token, including gtest's printing and failure
 * messages.
 */
#include "Runtime/RuntimeAuthorization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Runtime/RuntimeHealth.hpp"
#include "Runtime/RuntimeStartResult.hpp"

namespace {

using nz::RuntimeAuthorization;
using nz::RuntimeAuthorizationError;

// 43 copies of 'A' have the right length and alphabet, so this token is valid.
const std::string validToken(43, 'A');
constexpr const char* redacted = "<runtime authorization redacted>";

// This is the URL-safe base64 alphabet: '+', '/' and the '=' padding are outside it.
bool isBase64URL(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

TEST(RuntimeAuthorizationTests, RefusesTextsOfTheWrongLengthOrAlphabet) {
    const std::string body42(42, 'a');
    // The last two entries are both 43 bytes long: "é" takes two UTF-8 bytes after 41 letters, and
    // 21 + 1 + 21 includes a NUL. They are refused only because of their alphabet.
    const std::vector<std::string> refused{
        "",
        body42,         // 42 characters
        body42 + "ab",  // 44 characters
        body42 + "+",
        body42 + "/",
        body42 + "=",
        body42 + " ",
        std::string(41, 'a') + "é",  // 43 bytes, one accented letter
        std::string(21, 'a') + '\0' + std::string(21, 'a'),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(testing::PrintToString(text));
        try {
            // Construction must throw; if it returns, the case fails, and a thrown error must be
            // exactly invalidToken.
            RuntimeAuthorization authorization(text);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeAuthorizationError& error) {
            EXPECT_EQ(error, RuntimeAuthorizationError::invalidToken());
            EXPECT_EQ(error.description(), "Runtime authorization token is invalid");
        }
    }
}

TEST(RuntimeAuthorizationTests, AcceptsTheWholeAlphabetUnchanged) {
    EXPECT_EQ(RuntimeAuthorization(validToken).token(), validToken);
    // These 43 characters cover uppercase, lowercase, both symbols and a digit, and must be stored
    // unchanged.
    const std::string mixed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn-_0";
    EXPECT_EQ(RuntimeAuthorization(mixed).token(), mixed);
    EXPECT_EQ(RuntimeAuthorization(validToken), RuntimeAuthorization(validToken));
    EXPECT_FALSE(RuntimeAuthorization(validToken) == RuntimeAuthorization(mixed));
}

TEST(RuntimeAuthorizationTests, SecureRandomTokensAreUnpaddedBase64URLOf32Bytes) {
    // The last of 43 characters carries only 4 data bits: its alphabet index is a multiple of 4.
    const std::string lastCharacters = "AEIMQUYcgkosw048";
    std::set<std::string> seen;
    // 200 draws all landing in the set shows no token repeated.
    for (int i = 0; i < 200; ++i) {
        const auto token = nz::RuntimeAuthorizationFactory::secure().make().token();
        ASSERT_EQ(token.size(), 43u);
        for (char c : token) ASSERT_TRUE(isBase64URL(c)) << token;
        EXPECT_NE(lastCharacters.find(token.back()), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RuntimeAuthorizationTests, ErrorsDescribeThemselves) {
    EXPECT_EQ(RuntimeAuthorizationError::randomGenerationFailed().description(),
              "Runtime authorization token could not be generated");
    EXPECT_STREQ(RuntimeAuthorizationError::invalidToken().what(), "Runtime authorization token is invalid");
    EXPECT_NE(RuntimeAuthorizationError::invalidToken(), RuntimeAuthorizationError::randomGenerationFailed());
    // The two error cases must also hash differently, not only compare unequal.
    EXPECT_NE(std::hash<RuntimeAuthorizationError>{}(RuntimeAuthorizationError::invalidToken()),
              std::hash<RuntimeAuthorizationError>{}(RuntimeAuthorizationError::randomGenerationFailed()));
}

TEST(RuntimeAuthorizationTests, EveryTextFormIsRedacted) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    const auto token = authorization.token();
    const auto endpoint = nz::URL::parse("http://127.0.0.1:4999").value();
    const auto now = std::chrono::system_clock::now();
    const nz::RuntimeHealth health{nz::RuntimePhase::ready, endpoint, authorization, 5000, now};
    const nz::RuntimeStartResult started{endpoint, authorization, 5000, now};

    std::ostringstream streamed;
    // Streaming all three with operator<< into one string checks that none of their stream forms
    // leaks the token.
    streamed << authorization << ' ' << health << ' ' << started;
    const std::vector<std::string> renderings{
        authorization.description(),
        testing::PrintToString(authorization),
        testing::PrintToString(std::optional<RuntimeAuthorization>(authorization)),
        testing::PrintToString(health),
        testing::PrintToString(started),
        testing::PrintToString(std::vector<nz::RuntimeHealth>{health}),
        streamed.str(),
    };
    for (const auto& text : renderings) {
        EXPECT_THAT(text, testing::HasSubstr(redacted));
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(token)));
    }
    // Printing the authorization alone yields the marker and nothing else.
    EXPECT_EQ(testing::PrintToString(authorization), redacted);
}

TEST(RuntimeAuthorizationTests, AFailingExpectationDoesNotShowTheToken) {
    const auto endpoint = nz::URL::parse("http://127.0.0.1:4999").value();
    const auto now = std::chrono::system_clock::now();
    const auto first = RuntimeAuthorization::secureRandom();
    const auto second = RuntimeAuthorization::secureRandom();
    const nz::RuntimeHealth a{nz::RuntimePhase::ready, endpoint, first, std::nullopt, now};
    const nz::RuntimeHealth b{nz::RuntimePhase::ready, endpoint, second, std::nullopt, now};
    // EqHelper::Compare builds the same failure message that EXPECT_EQ would, so the test can
    // inspect it without failing.
    const auto result = testing::internal::EqHelper::Compare("a", "b", a, b);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_THAT(message, testing::HasSubstr(redacted));
    EXPECT_THAT(message, testing::Not(testing::HasSubstr(first.token())));
    EXPECT_THAT(message, testing::Not(testing::HasSubstr(second.token())));
}

}  // namespace
