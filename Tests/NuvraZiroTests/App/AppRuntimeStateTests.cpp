/*
 * Checks the value semantics of the runtime state types. A failure offers a recovery action only
 * once it carries an address. Presentation states compare both their case and their payload. An
 * update notice builds a text identity from its three fields, and the third launch-configuration
 * field takes part in equality. Each test builds its values directly with small helpers, and no
 * application or event loop runs.
 */
#include <gtest/gtest.h>

#include "App/AppRuntimeState.hpp"

namespace nz {
namespace {

// Dereferences the parse result without checking it, so each literal passed in must be a URL that
// parses.
URL url(const char* text) { return *URL::parse(text); }

// Builds a 43-character authorization from one repeated character, so two tokens differ exactly
// when their fill characters differ, which the equality table relies on.
RuntimeAuthorization token(char fill) { return RuntimeAuthorization(std::string(43, fill)); }

TEST(RuntimeFailureTests, RecoveryActionOnlyWithAnAddress) {
    // The fields are title, message, detail and an optional recovery address; starting with none
    // gives the negative case.
    RuntimeFailure failure{"t", "m", "s", std::nullopt};
    EXPECT_FALSE(failure.presentsRecoveryAction());
    failure.recoveryURL = url("https://example.com/release");
    EXPECT_TRUE(failure.presentsRecoveryAction());
}

TEST(RuntimePresentationStateTests, EqualityComparesCaseAndPayload) {
    const auto endpoint = url("http://127.0.0.1:4999/");
    const auto failure = RuntimeFailure{"t", "m", "s", std::nullopt};
    CommercialOnboardingSnapshot withWorkspace;
    withWorkspace.workspaceURL = url("file:///w/");
    // Each row pairs two states with the expected result of ==. A ready state with no token
    // differs from one with a token, and a default-constructed state equals preparing().
    struct Case {
        RuntimePresentationState left, right;
        bool equal;
    } cases[] = {
        // clang-format off
        {RuntimePresentationState::ready(endpoint, std::nullopt), RuntimePresentationState::ready(endpoint, token('a')), false},
        {RuntimePresentationState::ready(endpoint, token('a')), RuntimePresentationState::ready(endpoint, token('a')), true},
        {RuntimePresentationState::ready(endpoint, token('a')), RuntimePresentationState::ready(endpoint, token('b')), false},
        {RuntimePresentationState::ready(endpoint, token('a')), RuntimePresentationState::ready(url("http://127.0.0.1:5000/"), token('a')), false},
        {RuntimePresentationState(), RuntimePresentationState::preparing(), true},
        {RuntimePresentationState::error(failure), RuntimePresentationState::error(failure), true},
        {RuntimePresentationState::error(failure), RuntimePresentationState::preparing(), false},
        {RuntimePresentationState::setup({}), RuntimePresentationState::setup({}), true},
        {RuntimePresentationState::setup({}), RuntimePresentationState::setup(withWorkspace), false},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal);
    }
}

TEST(UpdateNoticeTests, IdentityJoinsTitleMessageAndAddress) {
    // The identity joins title, message and address with '|' and writes none when there is no
    // address, so notices that differ only in address get different identities.
    const UpdateNotice withoutAddress{"T", "M", std::nullopt};
    const UpdateNotice withAddress{"T", "M", url("https://example.com/a.dmg")};
    const UpdateNotice otherAddress{"T", "M", url("https://example.com/b.dmg")};
    EXPECT_EQ(withoutAddress.id(), "T|M|none");
    EXPECT_EQ(withAddress.id(), "T|M|https://example.com/a.dmg");
    EXPECT_NE(withAddress.id(), otherAddress.id());
}

TEST(LaunchConfigurationTests, CommercialFlagTakesPartInEquality) {
    // Only the third field differs between the two, so their inequality shows that this field
    // takes part in the comparison.
    const LaunchConfiguration commercial{std::nullopt, true, true};
    const LaunchConfiguration other{std::nullopt, true, false};
    EXPECT_NE(commercial, other);
}

}  // namespace
}  // namespace nz
