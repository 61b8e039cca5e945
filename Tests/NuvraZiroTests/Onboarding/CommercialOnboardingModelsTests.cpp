/*
 * Checks the onboarding value types on their own: the keychain items for each credential, the JSON
 * form of the settings record, snapshot completeness and token need, the redacted text of a setup
 * request, and the error texts. Settings go through nlohmann::json conversions in both directions.
 * decode parses text and converts it, so any type or value mismatch throws a json exception. The
 * expiry is stored as a floating number of seconds from a reference instant 978,307,200 seconds
 * after the Unix epoch.
 */
#include "Onboarding/CommercialOnboardingModels.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>
#include <vector>
#include <nlohmann/json.hpp>

using namespace nz;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Builds a system_clock time point from a duration since the Unix epoch, so expiries can be stated
// exactly.
std::chrono::system_clock::time_point unixTime(std::chrono::system_clock::duration sinceEpoch) {
    return std::chrono::system_clock::time_point(sinceEpoch);
}

CommercialOnboardingSettings decode(const std::string& text) {
    return json::parse(text).get<CommercialOnboardingSettings>();
}

}  // namespace

TEST(CommercialCredentialTests, AccountsAndServices) {
    // Two credentials in this order, both under the same current service and told apart by
    // account.
    EXPECT_EQ(allCommercialCredentials,
              (std::array{CommercialCredential::githubToken, CommercialCredential::githubRefreshToken}));
    EXPECT_EQ(keychainReference(CommercialCredential::githubToken),
              (KeychainItemReference{"app.nuvra.ziro.credentials", "github-token"}));
    EXPECT_EQ(keychainReference(CommercialCredential::githubRefreshToken),
              (KeychainItemReference{"app.nuvra.ziro.credentials", "github-refresh-token"}));
    EXPECT_EQ(commercialCredentialLegacyKeychainService, "rez.everuzovivir.uzivadidaru");
}

TEST(CommercialOnboardingSettingsTests, OptionalKeysDefaultWhenAbsentOrNull) {
    const CommercialOnboardingSettings expected{2, "/Users/me/src", CommercialDeliveryMode::pullRequest, true,
                                                std::nullopt};
    // An absent optional key yields pullRequest, updatesLocalMain true and no expiry.
    EXPECT_EQ(decode(R"({"schemaVersion": 2, "workspacePath": "/Users/me/src"})"), expected);
    // Explicit nulls act like absent keys, and an unknown key is ignored.
    EXPECT_EQ(decode(R"({"schemaVersion": 2, "workspacePath": "/Users/me/src", "deliveryMode": null,
                         "updatesLocalMain": null, "githubTokenExpiresAt": null, "somethingElse": [1]})"),
              expected);
    // A whole-valued float is accepted as the schema version, and versions other than 2 decode
    // unchanged.
    EXPECT_EQ(decode(R"({"schemaVersion": 2.0, "workspacePath": "/Users/me/src"})"), expected);
    EXPECT_EQ(decode(R"({"schemaVersion": 7, "workspacePath": "x", "deliveryMode": "commit-only",
                         "updatesLocalMain": false})"),
              (CommercialOnboardingSettings{7, "x", CommercialDeliveryMode::commitOnly, false, std::nullopt}));
}

TEST(CommercialOnboardingSettingsTests, MalformedRecordsFailAsAWhole) {
    // Any one bad field rejects the whole record. That covers a non-object, a missing or null
    // required key, and a schema version that is a string, fractional or outside the integer
    // range. It also covers a wrong-typed path, a delivery mode that is not one of the exact
    // lower-case raw strings, and non-numeric flags or expiry.
    const std::vector<std::string> records{
        R"([])",
        R"("text")",
        R"({"workspacePath": "/a"})",
        R"({"schemaVersion": null, "workspacePath": "/a"})",
        R"({"schemaVersion": 2})",
        R"({"schemaVersion": 2, "workspacePath": null})",
        R"({"schemaVersion": "2", "workspacePath": "/a"})",
        R"({"schemaVersion": 2.5, "workspacePath": "/a"})",
        R"({"schemaVersion": 1e300, "workspacePath": "/a"})",
        R"({"schemaVersion": 18446744073709551615, "workspacePath": "/a"})",
        R"({"schemaVersion": 2, "workspacePath": 5})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "deliveryMode": "PR-ONLY"})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "deliveryMode": "pr_only"})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "deliveryMode": ""})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "deliveryMode": 1})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "updatesLocalMain": 1})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "updatesLocalMain": "true"})",
        R"({"schemaVersion": 2, "workspacePath": "/a", "githubTokenExpiresAt": "2030-01-01"})",
    };
    for (const auto& record : records) {
        EXPECT_THROW(decode(record), json::exception) << record;
    }
}

TEST(CommercialOnboardingSettingsTests, EncodingAndRoundTrip) {
    const CommercialOnboardingSettings withoutExpiry{2, "/home/me/work/repos", CommercialDeliveryMode::mergeMain, false,
                                                     std::nullopt};
    // An absent expiry is left out of the encoding rather than written as null.
    const json encoded = withoutExpiry;
    EXPECT_EQ(encoded, json::parse(R"({"schemaVersion": 2, "workspacePath": "/home/me/work/repos",
                                       "deliveryMode": "merge-main", "updatesLocalMain": false})"));
    EXPECT_FALSE(encoded.contains("githubTokenExpiresAt"));
    EXPECT_EQ(encoded.get<CommercialOnboardingSettings>(), withoutExpiry);
    // The dump must not escape the slashes in the path.
    EXPECT_EQ(encoded.dump().find("\\/"), std::string::npos);

    auto withExpiry = withoutExpiry;
    withExpiry.githubTokenExpiresAt = unixTime(1'900'000'000s);
    EXPECT_EQ(json(withExpiry).get<CommercialOnboardingSettings>(), withExpiry);
}

TEST(CommercialOnboardingSettingsTests, ExpiryIsSecondsSince2001) {
    struct Row {
        std::chrono::system_clock::time_point date;
        double seconds;
    };
    // The rows trace the offset. 30 s past the reference encodes as 30.0, the Unix epoch as
    // -978307200.0, and 1.5 s past the reference as 1.5. Each decodes back to the same time point.
    const std::vector<Row> rows{
        {unixTime(978'307'200s + 30s), 30.0},
        {unixTime(0s), -978'307'200.0},
        {unixTime(978'307'200s + 1500ms), 1.5},
    };
    for (const auto& row : rows) {
        CommercialOnboardingSettings settings{2, "/a", CommercialDeliveryMode::pullRequest, true, row.date};
        const json encoded = settings;
        EXPECT_EQ(encoded.at("githubTokenExpiresAt").get<double>(), row.seconds);
        EXPECT_EQ(encoded.get<CommercialOnboardingSettings>().githubTokenExpiresAt, row.date);
    }
    // An integer in the file decodes too: 30 gives unixTime(978'307'230s).
    EXPECT_EQ(decode(R"({"schemaVersion": 2, "workspacePath": "/a", "githubTokenExpiresAt": 30})").githubTokenExpiresAt,
              unixTime(978'307'230s));
}

TEST(CommercialOnboardingSettingsTests, EveryExpiryNumberReadsBack) {
    using Clock = std::chrono::system_clock;
    // A grant's lifetime comes from the network and saturates at the clock's end; what is
    // written must read back, or the whole record would become unreadable.
    for (const auto date : {Clock::time_point::max(), unixTime(6'000'000'000s), Clock::time_point::min()}) {
        const CommercialOnboardingSettings settings{2, "/a", CommercialDeliveryMode::pullRequest, true, date};
        const auto readBack = json::parse(json(settings).dump()).get<CommercialOnboardingSettings>();
        ASSERT_TRUE(readBack.githubTokenExpiresAt.has_value());
        EXPECT_LT(std::chrono::abs(*readBack.githubTokenExpiresAt - date), 2us);
    }
    // Any number is an expiry; beyond the clock's range it is the clock's end.
    EXPECT_EQ(
        decode(R"({"schemaVersion": 2, "workspacePath": "/a", "githubTokenExpiresAt": 1e300})").githubTokenExpiresAt,
        Clock::time_point::max());
    // A number past either end of the clock is clamped: 1e300 to the maximum time point above, and
    // -1e300 to the minimum here.
    EXPECT_EQ(
        decode(R"({"schemaVersion": 2, "workspacePath": "/a", "githubTokenExpiresAt": -1e300})").githubTokenExpiresAt,
        Clock::time_point::min());
}

TEST(CommercialOnboardingSnapshotTests, CompletenessAndTokenNeed) {
    CommercialOnboardingSnapshot snapshot;
    EXPECT_FALSE(snapshot.isComplete());
    snapshot.workspaceURL = URL::fileURL("/home/me/src", true);
    EXPECT_TRUE(snapshot.isComplete());  // no token needed for completeness

    struct Row {
        CommercialDeliveryMode mode;
        bool configured;
        bool needsToken;
    };
    // A token is needed only for pullRequest and mergeMain without a configured token; commitOnly
    // never needs one.
    const std::vector<Row> rows{
        {CommercialDeliveryMode::pullRequest, false, true}, {CommercialDeliveryMode::pullRequest, true, false},
        {CommercialDeliveryMode::mergeMain, false, true},   {CommercialDeliveryMode::mergeMain, true, false},
        {CommercialDeliveryMode::commitOnly, false, false}, {CommercialDeliveryMode::commitOnly, true, false},
    };
    for (const auto& row : rows) {
        snapshot.deliveryMode = row.mode;
        snapshot.credentials = CommercialCredentialConfiguration{row.configured};
        EXPECT_EQ(snapshot.needsGitHubToken(), row.needsToken) << rawValue(row.mode) << " " << row.configured;
    }
    EXPECT_EQ(CommercialCredentialConfiguration::empty, CommercialCredentialConfiguration{false});
}

TEST(CommercialSetupRequestTests, EveryTextFormIsRedacted) {
    // Every request gives the same fixed text, so neither the workspace path nor the token
    // appears.
    const std::string fixed = "CommercialSetupRequest(workspace: <selected>, credentials: <redacted>)";
    const CommercialSetupRequest withToken{URL::fileURL("/home/secret-project", true), "ghp_secret",
                                           CommercialDeliveryMode::mergeMain, false};
    const CommercialSetupRequest withoutToken{URL::fileURL("/elsewhere", true), std::nullopt,
                                              CommercialDeliveryMode::pullRequest, true};
    // Covers description, debugDescription, stream output and gtest printing, both with and
    // without a token.
    for (const auto* request : {&withToken, &withoutToken}) {
        EXPECT_EQ(request->description(), fixed);
        EXPECT_EQ(request->debugDescription(), fixed);
        std::ostringstream streamed;
        streamed << *request;
        EXPECT_EQ(streamed.str(), fixed);
        EXPECT_EQ(::testing::PrintToString(*request), fixed);
    }
}

TEST(CommercialOnboardingErrorTests, Descriptions) {
    using Case = CommercialOnboardingError::Case;
    const std::vector<std::pair<Case, std::string>> rows{
        {Case::workspaceMustBeExistingDirectory, "リポジトリを置いてあるフォルダを選択してください。"},
        {Case::settingsReadFailed, "セットアップ設定を読み込めませんでした。"},
        {Case::settingsWriteFailed, "セットアップ設定を保存できませんでした。"},
        {Case::credentialReadFailed, "保存済みcredentialの状態を確認できませんでした。"},
        {Case::credentialWriteFailed, "credentialをKeychainへ保存できませんでした。"},
    };
    // Errors are hashable, and five distinct cases giving five set entries shows that equality
    // tells the cases apart.
    std::unordered_set<CommercialOnboardingError> distinct;
    for (const auto& [errorCase, text] : rows) {
        const CommercialOnboardingError error(errorCase);
        EXPECT_EQ(error.description(), text);
        // what() returns the same text as description().
        EXPECT_STREQ(error.what(), text.c_str());
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), rows.size());
}
