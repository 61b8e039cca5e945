/*
 * Pins the delivery-mode enumeration: its case order and default, the raw strings used in stored
 * records, which modes need a GitHub token, the Japanese title and explanation shown for each
 * mode, and its JSON conversion through nlohmann. Parsing is exact: only the three raw strings map
 * to a mode, and both the plain lookup and the JSON conversion must reject everything else in the
 * same way.
 */
#include "Runtime/CommercialDeliveryMode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nz::CommercialDeliveryMode;

TEST(CommercialDeliveryModeTests, CasesInOrderWithTheirTexts) {
    const std::vector<CommercialDeliveryMode> expected{
        CommercialDeliveryMode::pullRequest, CommercialDeliveryMode::mergeMain, CommercialDeliveryMode::commitOnly};
    // The list is compared as a vector, so both the order and the count of three are fixed.
    EXPECT_EQ(std::vector(nz::allCommercialDeliveryModes.begin(), nz::allCommercialDeliveryModes.end()), expected);
    EXPECT_EQ(nz::defaultCommercialDeliveryMode, CommercialDeliveryMode::pullRequest);

    EXPECT_EQ(nz::rawValue(CommercialDeliveryMode::pullRequest), "pr-only");
    EXPECT_EQ(nz::rawValue(CommercialDeliveryMode::mergeMain), "merge-main");
    EXPECT_EQ(nz::rawValue(CommercialDeliveryMode::commitOnly), "commit-only");
    // Only commit-only stays local, so it is the one mode that needs no token.
    EXPECT_TRUE(nz::requiresGitHubToken(CommercialDeliveryMode::pullRequest));
    EXPECT_TRUE(nz::requiresGitHubToken(CommercialDeliveryMode::mergeMain));
    EXPECT_FALSE(nz::requiresGitHubToken(CommercialDeliveryMode::commitOnly));

    EXPECT_EQ(nz::title(CommercialDeliveryMode::pullRequest), "Pull Requestを作る");
    EXPECT_EQ(nz::title(CommercialDeliveryMode::mergeMain), "mainへ直接届ける");
    EXPECT_EQ(nz::title(CommercialDeliveryMode::commitOnly), "ローカルにコミットするだけ");
    EXPECT_EQ(nz::explanation(CommercialDeliveryMode::pullRequest),
              "検証済みの変更をbranchとして push し、Pull Requestを作成または更新します。");
    EXPECT_EQ(nz::explanation(CommercialDeliveryMode::mergeMain),
              "検証済みの変更をmainへ fast-forward で届けます。一人で開発しているときに向いています。");
    EXPECT_EQ(nz::explanation(CommercialDeliveryMode::commitOnly),
              "検証済みの変更をローカルのbranchに残すだけで、pushはしません。GitHub tokenは要りません。");
}

TEST(CommercialDeliveryModeTests, OnlyTheExactRawValuesNameAMode) {
    // The near misses are upper case, an underscore, a leading space, the enum's own case name and
    // the empty string. Each must give nothing, which shows that no trimming or case folding takes
    // place.
    const std::vector<std::pair<std::string, std::optional<CommercialDeliveryMode>>> cases{
        {"pr-only", CommercialDeliveryMode::pullRequest},
        {"merge-main", CommercialDeliveryMode::mergeMain},
        {"commit-only", CommercialDeliveryMode::commitOnly},
        {"MERGE-MAIN", std::nullopt},
        {"merge_main", std::nullopt},
        {" merge-main", std::nullopt},
        {"pullRequest", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, mode] : cases) {
        // The text is streamed into the failure message so the failing case is named.
        EXPECT_EQ(nz::commercialDeliveryModeFromRawValue(text), mode) << text;
        // The JSON path must agree with the plain lookup: a known string converts, and an unknown
        // one throws a json exception instead of falling back to the default.
        if (mode) {
            EXPECT_EQ(nlohmann::json(text).get<CommercialDeliveryMode>(), *mode);
        } else {
            EXPECT_THROW((void)nlohmann::json(text).get<CommercialDeliveryMode>(), nlohmann::json::exception) << text;
        }
    }
}

TEST(CommercialDeliveryModeTests, SerialisesAsTheBareRawValue) {
    // The mode serialises as a bare JSON string, not an object, so a record field reads as
    // "deliveryMode":"merge-main".
    EXPECT_EQ(nlohmann::json(CommercialDeliveryMode::commitOnly).dump(), R"("commit-only")");
    const auto record = nlohmann::json::parse(R"({"deliveryMode":"merge-main"})");
    EXPECT_EQ(record.at("deliveryMode").get<CommercialDeliveryMode>(), CommercialDeliveryMode::mergeMain);
    // A number, null, an object wrapping the raw value and an array holding it are each rejected;
    // only a bare string is accepted.
    for (const auto& text : {R"(2)", R"(null)", R"({"rawValue":"pr-only"})", R"(["pr-only"])"}) {
        EXPECT_THROW((void)nlohmann::json::parse(text).get<CommercialDeliveryMode>(), nlohmann::json::exception)
            << text;
    }
}

}  // namespace
