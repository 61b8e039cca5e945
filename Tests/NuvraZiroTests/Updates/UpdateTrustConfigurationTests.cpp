/*
 * Tests the decoding of the update trust configuration, a JSON document naming the manifest URL
 * and the Ed25519 public keys that check update manifests, and the user-facing texts of its
 * errors. The local decode helper turns a thrown ManualUpdateError into its case, so each test
 * compares a variant holding either a decoded configuration or an error case. The fixture builds a
 * fresh valid document from a newly generated key. Each test changes a copy of that document, by
 * editing its values or splicing its text, and checks the exact case that each broken rule
 * reports.
 */
#include "Updates/UpdateTrustConfiguration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ed25519TestKey.hpp"
#include "Support/Text.hpp"

namespace nz {
namespace {

using Case = ManualUpdateError::Case;
using Json = nlohmann::ordered_json;
using Outcome = std::variant<UpdateTrustConfiguration, Case>;

// Views the string's bytes as unsigned bytes without copying. Only ManualUpdateError is caught, so
// any other exception escapes and fails the test.
Outcome decode(const std::string& text) {
    try {
        return UpdateTrustConfiguration::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const ManualUpdateError& error) {
        return error.errorCase();
    }
}

// Appends the numeric case to the description because productMismatch and channelMismatch share
// one text; without the number the two would compare equal in the table test.
std::string describe(const Outcome& outcome) {
    if (std::holds_alternative<UpdateTrustConfiguration>(outcome)) return "configuration";
    return ManualUpdateError(std::get<Case>(outcome)).description() + " (" +
           std::to_string(static_cast<int>(std::get<Case>(outcome))) + ")";
}

class UpdateTrustConfigurationTests : public ::testing::Test {
protected:
    // Each test gets its own fixture instance, so each test uses a newly generated key; only its
    // 32-byte public half goes into the document.
    const std::vector<std::uint8_t> key = test::Ed25519TestKey::generate().publicKey();

    // The baseline passes every rule, with one key. ordered_json keeps this member order in
    // dump(), so the document text is predictable for the tests that splice it.
    Json document() const {
        return {
            {"schemaVersion", 1},
            {"productId", "app.nuvra.ziro"},
            {"channel", "stable"},
            {"manifestURL", "https://updates.example.com/nuvra-ziro/stable.json"},
            {"publicKeys", {{"release-2026", base64URLEncodedUnpadded(key)}}},
        };
    }
};

TEST_F(UpdateTrustConfigurationTests, DecodesTheAddressAndTheKeys) {
    const auto outcome = decode(document().dump());
    ASSERT_TRUE(std::holds_alternative<UpdateTrustConfiguration>(outcome)) << describe(outcome);
    const auto& configuration = std::get<UpdateTrustConfiguration>(outcome);
    // The accepted URL is kept exactly as written.
    EXPECT_EQ(configuration.manifestURL.absoluteString(), "https://updates.example.com/nuvra-ziro/stable.json");
    ASSERT_EQ(configuration.publicKeys.size(), 1u);
    // The unpadded base64url text decodes back to the same 32 bytes that were generated.
    EXPECT_EQ(configuration.publicKeys.at("release-2026"), key);
}

TEST_F(UpdateTrustConfigurationTests, BoundsTheDocumentSize) {
    EXPECT_EQ(decode(""), Outcome(Case::malformedTrustResource));
    std::string text = document().dump();
    // Trailing spaces are JSON whitespace, so padding the dump to exactly 16,384 bytes keeps it
    // valid.
    text.resize(16'384, ' ');
    EXPECT_TRUE(std::holds_alternative<UpdateTrustConfiguration>(decode(text)));
    // At 16,385 bytes the same document is refused, so 16,384 is the largest accepted size.
    text.push_back(' ');
    EXPECT_EQ(decode(text), Outcome(Case::malformedTrustResource));
}

// Each example edits a copy of the baseline and names the case it must produce, so one broken rule
// shows up as one wrong case.
TEST_F(UpdateTrustConfigurationTests, AppliesEachRuleWithItsOwnError) {
    struct Example {
        std::string name;
        std::function<void(Json&)> change;
        std::optional<Case> expected;  // nothing: decoded
    };
    // Builds count entries named key-0 to key-(count-1), all holding the same key. This probes the
    // count limit while every entry stays valid on its own.
    const auto keys = [this](int count) {
        Json object = Json::object();
        for (int i = 0; i < count; ++i) object["key-" + std::to_string(i)] = base64URLEncodedUnpadded(key);
        return object;
    };
    const std::string keyText = base64URLEncodedUnpadded(key);
    const std::vector<Example> examples = {
        // clang-format off
        {"additional member", [](Json& d) { d["comment"] = "x"; }, Case::malformedTrustResource},
        {"missing member", [](Json& d) { d.erase("channel"); }, Case::malformedTrustResource},
        {"schemaVersion as text", [](Json& d) { d["schemaVersion"] = "1"; }, Case::malformedTrustResource},
        {"productId as number", [](Json& d) { d["productId"] = 1; }, Case::malformedTrustResource},
        {"publicKeys as array", [&](Json& d) { d["publicKeys"] = Json::array({keyText}); }, Case::malformedTrustResource},
        {"key value as number", [](Json& d) { d["publicKeys"] = {{"k", 1}}; }, Case::malformedTrustResource},
        {"schemaVersion 2", [](Json& d) { d["schemaVersion"] = 2; }, Case::unsupportedTrustSchema},
        {"schema before product", [](Json& d) {
             // Both the schema and the product are wrong here. The schema error is expected, which
             // fixes that the schema version is checked before the product id.
             d["schemaVersion"] = 2;
             d["productId"] = "other";
         }, Case::unsupportedTrustSchema},
        {"productId in other case", [](Json& d) { d["productId"] = "App.Nuvra.Ziro"; }, Case::productMismatch},
        {"channel beta", [](Json& d) { d["channel"] = "beta"; }, Case::channelMismatch},
        {"manifest over http", [](Json& d) { d["manifestURL"] = "http://updates.example.com/u.json"; }, Case::invalidManifestURL},
        {"manifest scheme upper case", [](Json& d) { d["manifestURL"] = "HTTPS://updates.example.com/u.json"; }, Case::invalidManifestURL},
        {"manifest with user", [](Json& d) { d["manifestURL"] = "https://me@updates.example.com/u.json"; }, Case::invalidManifestURL},
        {"manifest with fragment", [](Json& d) { d["manifestURL"] = "https://updates.example.com/u.json#x"; }, Case::invalidManifestURL},
        {"manifest with space", [](Json& d) { d["manifestURL"] = "https://updates.example.com/u v.json"; }, Case::invalidManifestURL},
        {"manifest with backslash", [](Json& d) { d["manifestURL"] = "https://updates.example.com\\u.json"; }, Case::invalidManifestURL},
        {"manifest of 2049 bytes", [](Json& d) {
             d["manifestURL"] = "https://updates.example.com/" + std::string(2049 - 28, 'a');
         }, Case::invalidManifestURL},
        {"manifest of 2048 bytes with port and query", [](Json& d) {
             // The prefix is 42 bytes, so the URL is 42 + 2006 = 2048 bytes, exactly the limit. It
             // is accepted even with a port and a query.
             const std::string start = "https://updates.example.com:8443/u.json?q=";
             d["manifestURL"] = start + std::string(2048 - start.size(), 'a');
         }, std::nullopt},
        {"no keys", [](Json& d) { d["publicKeys"] = Json::object(); }, Case::invalidSigningKeys},
        {"16 keys", [&](Json& d) { d["publicKeys"] = keys(16); }, std::nullopt},
        {"17 keys", [&](Json& d) { d["publicKeys"] = keys(17); }, Case::invalidSigningKeys},
        {"identifier with a dot", [&](Json& d) { d["publicKeys"] = {{"release.1", keyText}}; }, Case::invalidSigningKeys},
        {"identifier with a colon", [&](Json& d) { d["publicKeys"] = {{"release:1", keyText}}; }, Case::invalidSigningKeys},
        {"empty identifier", [&](Json& d) { d["publicKeys"] = {{"", keyText}}; }, Case::invalidSigningKeys},
        {"identifier of 64 bytes", [&](Json& d) { d["publicKeys"] = {{std::string(64, 'k'), keyText}}; }, std::nullopt},
        {"identifier of 65 bytes", [&](Json& d) { d["publicKeys"] = {{std::string(65, 'k'), keyText}}; }, Case::invalidSigningKeys},
        {"key with padding", [&](Json& d) { d["publicKeys"] = {{"k", keyText + "="}}; }, Case::invalidSigningKeys},
        {"key of 31 bytes", [](Json& d) {
             // Valid unpadded base64url, but it decodes to 31 bytes instead of 32.
             d["publicKeys"] = {{"k", base64URLEncodedUnpadded(std::vector<std::uint8_t>(31, 7))}};
         }, Case::invalidSigningKeys},
        {"key of 33 bytes", [](Json& d) {
             d["publicKeys"] = {{"k", base64URLEncodedUnpadded(std::vector<std::uint8_t>(33, 7))}};
         }, Case::invalidSigningKeys},
        {"one bad key among good ones", [&](Json& d) {
             d["publicKeys"] = keys(3);
             // A single entry that is not base64url of a key fails the whole set, even though the
             // other three keys are valid.
             d["publicKeys"]["zz"] = "not a key";
         }, Case::invalidSigningKeys},
        // clang-format on
    };
    // Each example starts from a fresh baseline, so edits never carry over between examples.
    for (const auto& example : examples) {
        Json changed = document();
        example.change(changed);
        const auto outcome = decode(changed.dump());
        // Comparing the described strings makes a failure print both texts, tagged with the
        // example's name.
        EXPECT_EQ(describe(outcome), example.expected ? describe(*example.expected) : "configuration") << example.name;
    }
}

// With a key of small order one forged signature verifies for many envelopes (for the identity
// point, for all of them); a non-canonical encoding names a point twice.
TEST_F(UpdateTrustConfigurationTests, RefusesWeakSigningKeys) {
    // Each entry is a 32-byte encoding written as hex and labelled as the test names it.
    const std::vector<std::pair<std::string, std::string>> weakKeys{
        {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"order 4, x negative", "0000000000000000000000000000000000000000000000000000000000000080"},
        {"order 8 (a)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
        {"order 8 (a), x negative", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
        {"order 8 (b)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
        {"order 8 (b), x negative", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
        {"identity, x = 0 written negative", "0100000000000000000000000000000000000000000000000000000000000080"},
        {"order 2, x = 0 written negative", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y = p + 1, the identity again", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y = p + 3, x negative", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    };
    for (const auto& [name, hex] : weakKeys) {
        Json changed = document();
        // The weak key is added next to the valid one, so the refusal can only come from that
        // added entry.
        changed["publicKeys"]["weak"] = base64URLEncodedUnpadded(test::bytesFromHex(hex));
        EXPECT_EQ(describe(decode(changed.dump())), describe(Case::invalidSigningKeys)) << name;
    }
}

TEST_F(UpdateTrustConfigurationTests, RefusesDocumentsTheStrictValidatorRefuses) {
    // A compact dump starting with '{', so substr(1) gives the members and the closing brace.
    const std::string valid = document().dump();
    // A member name repeated at the top level or inside the keys, which an ordinary decoder
    // would silently resolve to one of the values.
    EXPECT_EQ(decode(R"({"channel":"beta",)" + valid.substr(1)), Outcome(Case::malformedTrustResource));
    const std::string keyText = base64URLEncodedUnpadded(key);
    Json twoKeys = document();
    // ordered_json cannot hold a repeated name, so two distinct names are made first and then
    // renamed in the text.
    twoKeys["publicKeys"] = {{"a", keyText}, {"b", keyText}};
    std::string repeatedKey = twoKeys.dump();
    // The first "b" in the dump is the second key's name, since the key text is a longer quoted
    // string. Renaming it yields a duplicate "a" inside publicKeys.
    repeatedKey.replace(repeatedKey.find("\"b\""), 3, "\"a\"");
    EXPECT_EQ(decode(repeatedKey), Outcome(Case::malformedTrustResource));
    // The top level must be an object; wrapping it in an array is refused.
    EXPECT_EQ(decode("[" + valid + "]"), Outcome(Case::malformedTrustResource));
    EXPECT_EQ(decode(valid + ","), Outcome(Case::malformedTrustResource));
    // A UTF-8 byte order mark before the object is refused instead of skipped.
    EXPECT_EQ(decode("\xEF\xBB\xBF" + valid), Outcome(Case::malformedTrustResource));
}

TEST(ManualUpdateErrorTests, DescriptionsAreTheUserFacingTexts) {
    const std::vector<std::pair<Case, std::string>> texts = {
        {Case::invalidCurrentBuild, "現在のアプリbuild番号を確認できません。"},
        {Case::networkFailure, "更新情報を取得できませんでした。"},
        {Case::invalidResponse, "更新サーバーの応答が不正です。"},
        {Case::manifestTooLarge, "更新情報が許容サイズを超えています。"},
        {Case::trustResourceUnavailable, "アプリ内の更新検証設定を読み込めません。"},
        {Case::malformedTrustResource, "アプリ内の更新検証設定が不正です。"},
        {Case::unsupportedTrustSchema, "この更新検証設定には対応していません。"},
        {Case::productMismatch, "更新検証設定がこの製品と一致しません。"},
        {Case::channelMismatch, "更新検証設定がこの製品と一致しません。"},
        {Case::invalidManifestURL, "更新情報の配信先が不正です。"},
        {Case::invalidSigningKeys, "更新情報の検証鍵が不正です。"},
    };
    // what() must return the same text as description().
    for (const auto& [errorCase, text] : texts) {
        EXPECT_EQ(ManualUpdateError(errorCase).description(), text);
        EXPECT_STREQ(ManualUpdateError(errorCase).what(), text.c_str());
    }
    // Although both descriptions are equal, the two errors must still compare unequal.
    EXPECT_NE(ManualUpdateError::productMismatch(), ManualUpdateError::channelMismatch());
}

}  // namespace
}  // namespace nz
