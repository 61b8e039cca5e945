/*
 * Tests SignedUpdateVerifier from raw envelope bytes to a ManualUpdateDescriptor or a
 * SignedUpdateError case. The envelope is a JSON object with schemaVersion, keyId, a base64url
 * payload and a signature. The verifier checks its own configuration, the size, the shape, the key
 * identifier, the encodings and the signature before it reads any claim, then applies each claim
 * rule. The fixture's verify() turns a thrown error into its Case, so every test compares one
 * variant Outcome. keys, clock and tolerance are plain members that configuration tests change
 * before verifier() builds a new verifier from them.
 */
#include "Updates/SignedUpdateVerifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>

#include "Ed25519TestKey.hpp"
#include "FixedUpdateClock.hpp"
#include "SignedUpdateTestEnvelope.hpp"
#include "Support/Text.hpp"
#include "Updates/StrictBase64URL.hpp"

namespace nz {
namespace {

using namespace std::chrono;
using Case = SignedUpdateError::Case;
using Bytes = std::vector<std::uint8_t>;
using Outcome = std::variant<ManualUpdateDescriptor, Case>;
using Json = nlohmann::ordered_json;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Only the case of a refusal matters here; a descriptor prints as its own text.
std::string describe(const Outcome& outcome) {
    // Gives readable text for either alternative. Comparing describe() strings makes a mismatch
    // print both outcomes as words.
    if (const auto* descriptor = std::get_if<ManualUpdateDescriptor>(&outcome)) return descriptor->description();
    return "error " + std::to_string(static_cast<int>(std::get<Case>(outcome))) + ": " +
           SignedUpdateError(std::get<Case>(outcome)).description();
}

class SignedUpdateVerifierTests : public ::testing::Test {
protected:
    const test::Ed25519TestKey releaseKey = test::Ed25519TestKey::generate();
    const test::Ed25519TestKey secondKey = test::Ed25519TestKey::generate();
    // Noon is fixed so the publishedAt arithmetic has a known base. For example, now plus 300 s
    // prints as 12:05:00.
    const system_clock::time_point now = sys_days(year(2026) / 6 / 1) + hours(12);
    // Held as a shared pointer so one configuration case can set it to null.
    std::shared_ptr<UpdateClock> clock = std::make_shared<test::FixedUpdateClock>(now);
    // Two trusted keys under distinct identifiers let tests check that a signature is bound to its
    // identifier.
    std::map<std::string, Bytes> keys{{"release-1", releaseKey.publicKey()}, {"release-2", secondKey.publicKey()}};
    // Stored as a double so NaN, infinity and fractional tolerances can be tried.
    double tolerance = 300;

    // A new verifier is built on each call, so any change to keys, clock or tolerance applies to
    // the next verification.
    SignedUpdateVerifier verifier() const { return SignedUpdateVerifier(keys, clock, tolerance); }

    // Published one hour before now, so the claims pass any tolerance from 0 upward.
    Json claims(std::int64_t build = 42) const { return test::validUpdateClaims(build, now - hours(1)); }

    // Always signs with releaseKey whatever keyId is named, so naming another configured
    // identifier gives a mismatched signature.
    std::string envelopeFor(const std::string& payload, const std::string& keyId = "release-1") const {
        return test::signedUpdateEnvelope(releaseKey, keyId, payload).dump();
    }

    // Only SignedUpdateError becomes a Case. Any other exception escapes and fails the test.
    Outcome verify(const std::string& envelope) const {
        try {
            return verifier().verify(bytesOf(envelope));
        } catch (const SignedUpdateError& error) {
            return error.errorCase();
        }
    }
    // Serialises the claims, then signs them under release-1.
    Outcome verify(const Json& claimsDocument) const { return verify(envelopeFor(claimsDocument.dump())); }
};

TEST_F(SignedUpdateVerifierTests, VerifiedEnvelopeGivesTheDescriptorOfItsClaims) {
    const auto outcome = verify(claims(42));
    ASSERT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(outcome)) << describe(outcome);
    const auto& descriptor = std::get<ManualUpdateDescriptor>(outcome);
    EXPECT_EQ(descriptor.productId, "app.nuvra.ziro");
    EXPECT_EQ(descriptor.channel, "stable");
    EXPECT_EQ(descriptor.version, "1.4.0");
    EXPECT_EQ(descriptor.build, 42);
    EXPECT_EQ(descriptor.minimumSystemVersion, "26.0");
    EXPECT_EQ(descriptor.publishedAt, now - hours(1));
    EXPECT_EQ(descriptor.artifactURL.absoluteString(), "https://downloads.example.com/NuvraZiro-1.4.0.dmg");
    EXPECT_EQ(descriptor.artifactBytes, 123'456'789);
    EXPECT_EQ(descriptor.artifactSHA256, std::string(64, 'a'));
    ASSERT_TRUE(descriptor.releaseNotesURL.has_value());
    EXPECT_EQ(descriptor.releaseNotesURL->absoluteString(), "https://example.com/releases/1.4.0");

    // The text form names the build but never an address or the digest.
    EXPECT_EQ(descriptor.description(),
              "ManualUpdateDescriptor(productId: app.nuvra.ziro, channel: stable, version: 1.4.0, build: 42)");
    std::ostringstream printed;
    printed << descriptor;
    EXPECT_EQ(printed.str(), descriptor.description());
}

TEST_F(SignedUpdateVerifierTests, BoundsTheEnvelopeSize) {
    // Zero bytes are reported as emptyEnvelope before any parsing.
    EXPECT_EQ(verify(std::string()), Outcome(Case::emptyEnvelope));
    auto envelope = envelopeFor(claims().dump());
    // Padding to exactly 65,536 bytes still verifies. The byte added next makes 65,537, which is
    // refused, so the bound is inclusive.
    envelope.resize(65'536, ' ');  // trailing whitespace is still one JSON document
    EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(verify(envelope))) << describe(verify(envelope));
    envelope.push_back(' ');
    EXPECT_EQ(verify(envelope), Outcome(Case::envelopeTooLarge));
}

TEST_F(SignedUpdateVerifierTests, RefusesAMalformedOrUnsupportedEnvelope) {
    const Json valid = Json::parse(envelopeFor(claims().dump()));
    auto with = [&](const std::function<void(Json&)>& change) {
        Json envelope = valid;
        change(envelope);
        return verify(envelope.dump());
    };
    // Splices a second keyId before the rest of the valid object, after its opening brace. A
    // repeated member makes the whole envelope malformed.
    const std::string repeatedKeyId = R"({"keyId":"release-1",)" + valid.dump().substr(1);
    EXPECT_EQ(verify(repeatedKeyId), Outcome(Case::malformedEnvelope));
    // An array wrapper and trailing non-whitespace are both refused as malformed, unlike trailing
    // spaces.
    EXPECT_EQ(verify("[" + valid.dump() + "]"), Outcome(Case::malformedEnvelope));
    EXPECT_EQ(verify(valid.dump() + "x"), Outcome(Case::malformedEnvelope));
    EXPECT_EQ(with([](Json& e) { e.erase("signature"); }), Outcome(Case::malformedEnvelope));
    // A schemaVersion that is text or fractional, or a keyId that is null, is a type error and is
    // reported as malformed.
    EXPECT_EQ(with([](Json& e) { e["schemaVersion"] = "1"; }), Outcome(Case::malformedEnvelope));
    EXPECT_EQ(with([](Json& e) { e["schemaVersion"] = 1.5; }), Outcome(Case::malformedEnvelope));
    EXPECT_EQ(with([](Json& e) { e["keyId"] = nullptr; }), Outcome(Case::malformedEnvelope));
    // A well-typed integer other than the accepted one is reported as unsupportedEnvelopeSchema,
    // not as malformed.
    EXPECT_EQ(with([](Json& e) { e["schemaVersion"] = 2; }), Outcome(Case::unsupportedEnvelopeSchema));
    EXPECT_EQ(with([](Json& e) { e["schemaVersion"] = 0; }), Outcome(Case::unsupportedEnvelopeSchema));
    // An additional member is ignored; an integral number in another spelling is the integer.
    EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(with([](Json& e) { e["comment"] = {1, 2}; })));
    // 1.0 is accepted as the integer 1.
    EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(with([](Json& e) { e["schemaVersion"] = 1.0; })));
}

TEST_F(SignedUpdateVerifierTests, FindsTheKeyOnlyByAWellFormedConfiguredIdentifier) {
    const std::string payload = claims().dump();
    // Identifier syntax is checked before lookup. 65 bytes, a slash, an empty string or a
    // non-ASCII byte gives invalidKeyIdentifier even though the signature is genuine.
    EXPECT_EQ(verify(envelopeFor(payload, std::string(65, 'k'))), Outcome(Case::invalidKeyIdentifier));
    EXPECT_EQ(verify(envelopeFor(payload, "release/1")), Outcome(Case::invalidKeyIdentifier));
    EXPECT_EQ(verify(envelopeFor(payload, "")), Outcome(Case::invalidKeyIdentifier));
    EXPECT_EQ(verify(envelopeFor(payload, "release\xC3\xA9")), Outcome(Case::invalidKeyIdentifier));
    // A well-formed identifier that is not configured gives unknownSigningKey. That includes
    // exactly 64 bytes and a variant that differs only in letter case, so lookup is
    // case-sensitive.
    EXPECT_EQ(verify(envelopeFor(payload, std::string(64, 'k'))), Outcome(Case::unknownSigningKey));
    EXPECT_EQ(verify(envelopeFor(payload, "release.1")), Outcome(Case::unknownSigningKey));
    EXPECT_EQ(verify(envelopeFor(payload, "Release-1")), Outcome(Case::unknownSigningKey));
}

TEST_F(SignedUpdateVerifierTests, RefusesPayloadAndSignatureEncodings) {
    const Json valid = Json::parse(envelopeFor(claims().dump()));
    auto with = [&](const std::string& member, const std::string& text) {
        Json envelope = valid;
        envelope[member] = text;
        return verify(envelope.dump());
    };
    const std::string payload = valid["payload"];
    const std::string signature = valid["signature"];
    // Padding, an empty payload and an encoding of 32,769 decoded bytes are all
    // malformedPayloadEncoding.
    EXPECT_EQ(with("payload", payload + "="), Outcome(Case::malformedPayloadEncoding));
    EXPECT_EQ(with("payload", ""), Outcome(Case::malformedPayloadEncoding));
    // One byte over the 32,768-byte decoded payload limit shown in the next test.
    const std::string tooLargePayload = base64URLEncodedUnpadded(Bytes(32'769, ' '));
    EXPECT_EQ(with("payload", tooLargePayload), Outcome(Case::malformedPayloadEncoding));

    // The signature must decode to exactly 64 bytes. The 63- and 65-byte variants and a padded
    // form are each refused.
    const auto signatureBytes = StrictBase64URL::decode(signature, 64);
    EXPECT_EQ(with("signature", base64URLEncodedUnpadded(Bytes(signatureBytes.begin(), signatureBytes.end() - 1))),
              Outcome(Case::malformedSignatureEncoding));
    auto longer = signatureBytes;
    longer.push_back(0);
    EXPECT_EQ(with("signature", base64URLEncodedUnpadded(longer)), Outcome(Case::malformedSignatureEncoding));
    EXPECT_EQ(with("signature", signature + "=="), Outcome(Case::malformedSignatureEncoding));
    // Both encoding failures share one user-facing text, so they cannot be told apart from the
    // message.
    EXPECT_EQ(SignedUpdateError(Case::malformedPayloadEncoding).description(),
              SignedUpdateError(Case::malformedSignatureEncoding).description());
}

TEST_F(SignedUpdateVerifierTests, PayloadOfExactlyTheLimitIsVerified) {
    std::string payload = claims().dump();
    // Trailing spaces keep the payload valid JSON while growing it to exactly 32,768 bytes. The
    // limit counts decoded bytes and is inclusive.
    payload.resize(32'768, ' ');
    const auto outcome = verify(envelopeFor(payload));
    EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(outcome)) << describe(outcome);
    payload.push_back(' ');
    EXPECT_EQ(verify(envelopeFor(payload)), Outcome(Case::malformedPayloadEncoding));
}

TEST_F(SignedUpdateVerifierTests, AnyChangeToTheSignedMessageBreaksTheSignature) {
    const std::string payload = claims().dump();
    const Json valid = Json::parse(envelopeFor(payload));

    Json changedPayload = valid;
    std::string tampered = payload;
    // Changing one digit keeps the claims well formed, so only the signature check can refuse
    // them.
    tampered[tampered.find("42")] = '9';  // build 92: still well-formed claims
    changedPayload["payload"] = base64URLEncodedUnpadded(bytesOf(tampered));
    EXPECT_EQ(verify(changedPayload.dump()), Outcome(Case::invalidSignature));

    Json changedKeyId = valid;  // one byte of the identifier, still a configured key
    // Swapping to the other configured identifier breaks the signature. The key identifier is
    // therefore part of the signed message.
    changedKeyId["keyId"] = "release-2";
    EXPECT_EQ(verify(changedKeyId.dump()), Outcome(Case::invalidSignature));

    // Flipping the low bit of the first domain byte and signing with that domain fails. The domain
    // prefix is therefore part of the signed message.
    auto domain = SignedUpdateVerifier::signatureDomain();
    domain[0] ^= 0x01;
    EXPECT_EQ(verify(test::signedUpdateEnvelope(releaseKey, "release-1", payload, domain).dump()),
              Outcome(Case::invalidSignature));

    // Signed by the other configured key but naming this one.
    EXPECT_EQ(verify(test::signedUpdateEnvelope(secondKey, "release-1", payload).dump()),
              Outcome(Case::invalidSignature));
    // Nothing of an unsigned payload is read: garbage claims still fail on the signature.
    Json garbage = valid;
    // A correctly encoded payload that is not JSON still reports invalidSignature. The signature
    // is checked before any claim is parsed.
    garbage["payload"] = base64URLEncodedUnpadded(bytesOf("not json"));
    EXPECT_EQ(verify(garbage.dump()), Outcome(Case::invalidSignature));

    // The other key signing under its own identifier is fine.
    EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(
        verify(test::signedUpdateEnvelope(secondKey, "release-2", payload).dump())));
}

TEST_F(SignedUpdateVerifierTests, SignedDomainIsNineteenPrintableCharactersAndAZeroByte) {
    const auto& domain = SignedUpdateVerifier::signatureDomain();
    // Indices 0 to 18 must be printable ASCII, from 0x20 up to 0x7E, and index 19 must be zero.
    for (std::size_t i = 0; i < 19; ++i) EXPECT_TRUE(domain[i] >= 0x20 && domain[i] < 0x7F) << i;
    EXPECT_EQ(domain[19], 0);
}

TEST_F(SignedUpdateVerifierTests, RefusesMalformedSignedClaims) {
    std::string repeated = claims().dump();
    // Inserting right after the opening brace gives the claims two build members, which is refused
    // as malformedClaims.
    repeated.insert(1, R"("build":7,)");
    EXPECT_EQ(verify(envelopeFor(repeated)), Outcome(Case::malformedClaims));
    EXPECT_EQ(verify(envelopeFor("not json")), Outcome(Case::malformedClaims));
    EXPECT_EQ(verify(envelopeFor("[" + claims().dump() + "]")), Outcome(Case::malformedClaims));
    // Thirty-three nested arrays also end as malformedClaims rather than any other case.
    std::string deep = std::string(33, '[') + std::string(33, ']');
    EXPECT_EQ(verify(envelopeFor(deep)), Outcome(Case::malformedClaims));

    // Missing members and wrong JSON types are reported as malformedClaims, apart from the rule
    // cases checked later. An artifactBytes at the unsigned 64-bit maximum does not fit the
    // expected type.
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> malformed = {
        {"no build", [](Json& c) { c.erase("build"); }},
        {"no publishedAt", [](Json& c) { c.erase("publishedAt"); }},
        {"build as text", [](Json& c) { c["build"] = "42"; }},
        {"build with a fraction", [](Json& c) { c["build"] = 42.5; }},
        {"build as a boolean", [](Json& c) { c["build"] = true; }},
        {"artifactBytes beyond 64 bits", [](Json& c) { c["artifactBytes"] = 18'446'744'073'709'551'615ull; }},
        {"version as a number", [](Json& c) { c["version"] = 1; }},
        {"productId null", [](Json& c) { c["productId"] = nullptr; }},
        {"releaseNotesURL as a number", [](Json& c) { c["releaseNotesURL"] = 1; }},
    };
    for (const auto& [name, change] : malformed) {
        Json document = claims();
        change(document);
        // Comparing text means a failure names both outcomes and the example.
        EXPECT_EQ(describe(verify(document)), describe(Case::malformedClaims)) << name;
    }
    Json extra = claims();
    // An unknown claim member is ignored.
    extra["notes"] = "ignored";
    EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(verify(extra)));
}

TEST_F(SignedUpdateVerifierTests, ChecksEveryClaimAtItsBounds) {
    struct Example {
        std::string name;
        std::function<void(Json&)> change;
        std::optional<Case> expected;  // nothing: verified
    };
    // Produces RFC 3339 text for now plus offset. When the offset has a sub-second part, a
    // nine-digit fraction goes in before the trailing Z. For example, 300 s plus 1 ns becomes
    // 12:05:00.000000001Z.
    const auto publishedIn = [this](nanoseconds offset) {
        return [this, offset](Json& c) {
            const auto instant = now + offset;
            const auto whole = floor<seconds>(instant);
            std::string text = test::rfc3339(whole);
            const auto fraction = (instant - whole).count();
            if (fraction != 0) {
                char digits[16];
                // %09lld zero-pads, so a fraction of 1 ns prints as .000000001.
                std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
                text.insert(text.size() - 1, digits);
            }
            c["publishedAt"] = text;
        };
    };
    // Bounds shown: productId up to 128 bytes and channel up to 32, with exact matching. Version
    // cores fit 32 bits and builds run from 1 to 2,147,483,647. System parts reach 65535 and
    // publishedAt may be at most 300 s ahead. artifactBytes runs from 1 to 10,737,418,240, and the
    // hash is 64 lower-case hex digits.
    const std::vector<Example> examples = {
        // clang-format off
        {"productId case differs", [](Json& c) { c["productId"] = "App.nuvra.ziro"; }, Case::productMismatch},
        {"productId unsafe", [](Json& c) { c["productId"] = "app nuvra"; }, Case::productMismatch},
        {"productId 129 bytes", [](Json& c) { c["productId"] = std::string(129, 'a'); }, Case::productMismatch},
        {"channel beta", [](Json& c) { c["channel"] = "beta"; }, Case::channelMismatch},
        {"channel 33 bytes", [](Json& c) { c["channel"] = std::string(33, 's'); }, Case::channelMismatch},
        {"version leading zero", [](Json& c) { c["version"] = "01.4.0"; }, Case::invalidVersion},
        {"version two numbers", [](Json& c) { c["version"] = "1.4"; }, Case::invalidVersion},
        {"version leading v", [](Json& c) { c["version"] = "v1.4.0"; }, Case::invalidVersion},
        {"pre-release leading zero", [](Json& c) { c["version"] = "1.4.0-rc.01"; }, Case::invalidVersion},
        {"core above 32 bits", [](Json& c) { c["version"] = "4294967296.0.0"; }, Case::invalidVersion},
        {"core at 32 bits", [](Json& c) { c["version"] = "4294967295.0.0"; }, std::nullopt},
        {"pre-release and build", [](Json& c) { c["version"] = "1.4.0-rc.1+build.7"; }, std::nullopt},
        {"build 0", [](Json& c) { c["build"] = 0; }, Case::invalidBuild},
        {"build -1", [](Json& c) { c["build"] = -1; }, Case::invalidBuild},
        {"build 1", [](Json& c) { c["build"] = 1; }, std::nullopt},
        {"build 2147483647", [](Json& c) { c["build"] = 2'147'483'647; }, std::nullopt},
        {"build 2147483648", [](Json& c) { c["build"] = 2'147'483'648LL; }, Case::invalidBuild},
        {"system first part 0", [](Json& c) { c["minimumSystemVersion"] = "0.1"; }, Case::invalidMinimumSystemVersion},
        {"system leading zero", [](Json& c) { c["minimumSystemVersion"] = "26.01"; }, Case::invalidMinimumSystemVersion},
        {"system empty part", [](Json& c) { c["minimumSystemVersion"] = "26..1"; }, Case::invalidMinimumSystemVersion},
        {"system four parts", [](Json& c) { c["minimumSystemVersion"] = "26.0.0.0"; }, Case::invalidMinimumSystemVersion},
        {"system part 65536", [](Json& c) { c["minimumSystemVersion"] = "26.65536"; }, Case::invalidMinimumSystemVersion},
        {"system single number", [](Json& c) { c["minimumSystemVersion"] = "26"; }, std::nullopt},
        {"system part 65535", [](Json& c) { c["minimumSystemVersion"] = "26.65535.0"; }, std::nullopt},
        {"publishedAt lower-case t", [](Json& c) { c["publishedAt"] = "2026-05-01t00:00:00Z"; }, Case::invalidPublishedAt},
        {"publishedAt lower-case z", [](Json& c) { c["publishedAt"] = "2026-05-01T00:00:00z"; }, Case::invalidPublishedAt},
        {"publishedAt space", [](Json& c) { c["publishedAt"] = "2026-05-01 00:00:00Z"; }, Case::invalidPublishedAt},
        {"publishedAt bare point", [](Json& c) { c["publishedAt"] = "2026-05-01T00:00:00.Z"; }, Case::invalidPublishedAt},
        {"publishedAt ten digits", [](Json& c) { c["publishedAt"] = "2026-05-01T00:00:00.0123456789Z"; }, Case::invalidPublishedAt},
        {"publishedAt no seconds", [](Json& c) { c["publishedAt"] = "2026-05-01T00:00Z"; }, Case::invalidPublishedAt},
        {"publishedAt offset without colon", [](Json& c) { c["publishedAt"] = "2026-05-01T09:00:00+0900"; }, Case::invalidPublishedAt},
        {"publishedAt February 30", [](Json& c) { c["publishedAt"] = "2026-02-30T00:00:00Z"; }, Case::invalidPublishedAt},
        {"publishedAt with fraction", [](Json& c) { c["publishedAt"] = "2026-05-01T00:00:00.123Z"; }, std::nullopt},
        {"publishedAt plus nine hours", [](Json& c) { c["publishedAt"] = "2026-05-01T09:00:00+09:00"; }, std::nullopt},
        {"publishedAt long ago", [](Json& c) { c["publishedAt"] = "1980-01-01T00:00:00Z"; }, std::nullopt},
        {"publishedAt +300 s", publishedIn(seconds(300)), std::nullopt},
        {"publishedAt +301 s", publishedIn(seconds(301)), Case::publishedInFuture},
        {"publishedAt +300 s and 1 ns", publishedIn(seconds(300) + nanoseconds(1)), Case::publishedInFuture},
        {"publishedAt +300 s in +09:00", [this](Json& c) {
             // now plus nine hours is printed in UTC. Its first 19 characters, the date and time
             // without zone, then get +09:00, which names the same instant. 300 s passing and 301
             // s failing shows the offset is applied before the tolerance is compared.
             c["publishedAt"] = test::rfc3339(now + hours(9) + seconds(300)).substr(0, 19) + "+09:00";
         }, std::nullopt},
        {"publishedAt +301 s in +09:00", [this](Json& c) {
             c["publishedAt"] = test::rfc3339(now + hours(9) + seconds(301)).substr(0, 19) + "+09:00";
         }, Case::publishedInFuture},
        {"publishedAt wrong and in future", [](Json& c) { c["publishedAt"] = "2099-13-01T00:00:00Z"; }, Case::invalidPublishedAt},
        {"artifactURL http", [](Json& c) { c["artifactURL"] = "http://downloads.example.com/a.dmg"; }, Case::invalidArtifactURL},
        {"artifactURL fragment", [](Json& c) { c["artifactURL"] = "https://downloads.example.com/a.dmg#x"; }, Case::invalidArtifactURL},
        {"artifactBytes 0", [](Json& c) { c["artifactBytes"] = 0; }, Case::invalidArtifactSize},
        {"artifactBytes 1", [](Json& c) { c["artifactBytes"] = 1; }, std::nullopt},
        {"artifactBytes 10 GiB", [](Json& c) { c["artifactBytes"] = 10'737'418'240LL; }, std::nullopt},
        {"artifactBytes 10 GiB + 1", [](Json& c) { c["artifactBytes"] = 10'737'418'241LL; }, Case::invalidArtifactSize},
        {"hash upper case", [](Json& c) { c["artifactSHA256"] = std::string(64, 'A'); }, Case::invalidArtifactHash},
        {"hash 63 characters", [](Json& c) { c["artifactSHA256"] = std::string(63, 'a'); }, Case::invalidArtifactHash},
        {"hash 65 characters", [](Json& c) { c["artifactSHA256"] = std::string(65, 'a'); }, Case::invalidArtifactHash},
        {"hash not hex", [](Json& c) { c["artifactSHA256"] = std::string(63, 'a') + "g"; }, Case::invalidArtifactHash},
        {"release notes http", [](Json& c) { c["releaseNotesURL"] = "http://example.com/notes"; }, Case::invalidReleaseNotesURL},
        {"release notes empty", [](Json& c) { c["releaseNotesURL"] = ""; }, Case::invalidReleaseNotesURL},
        {"release notes null", [](Json& c) { c["releaseNotesURL"] = nullptr; }, std::nullopt},
        {"release notes absent", [](Json& c) { c.erase("releaseNotesURL"); }, std::nullopt},
        {"first failing rule decides", [](Json& c) {
             // Both build and artifactBytes are invalid, and invalidBuild is reported. Build is
             // therefore checked before artifact size, and only the first failure surfaces.
             c["build"] = 0;
             c["artifactBytes"] = 0;
         }, Case::invalidBuild},
        // clang-format on
    };
    // Each example starts from fresh valid claims, so only its own change is tested.
    for (const auto& example : examples) {
        Json document = claims();
        example.change(document);
        const auto outcome = verify(document);
        if (example.expected) {
            EXPECT_EQ(describe(outcome), describe(*example.expected)) << example.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(outcome))
                << example.name << ": " << describe(outcome);
        }
    }
}

// Absent and null both verify and leave releaseNotesURL empty. An empty string is refused instead,
// as the bounds table shows.
TEST_F(SignedUpdateVerifierTests, ReleaseNotesAbsentOrNullGiveNone) {
    for (const bool null : {false, true}) {
        Json document = claims();
        if (null) {
            document["releaseNotesURL"] = nullptr;
        } else {
            document.erase("releaseNotesURL");
        }
        const auto outcome = verify(document);
        ASSERT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(outcome)) << describe(outcome);
        EXPECT_FALSE(std::get<ManualUpdateDescriptor>(outcome).releaseNotesURL.has_value());
    }
}

// Accepted configurations: a finite tolerance from 0 to 86,400 s, one to sixteen keys with safe
// identifiers and 32-byte keys, and a clock that is present and not at the maximum time point.
TEST_F(SignedUpdateVerifierTests, RefusesEveryVerificationUnderABadConfiguration) {
    const std::string envelope = envelopeFor(claims().dump());
    // The baseline keys are copied so each example can be reset before it applies its change.
    const auto base = keys;
    struct Example {
        std::string name;
        std::function<void()> change;
        bool valid;
    };
    const std::vector<Example> examples = {
        // clang-format off
        {"tolerance 86400", [&] { tolerance = 86'400; }, true},
        {"tolerance 0", [&] { tolerance = 0; }, true},
        {"tolerance above 86400", [&] { tolerance = 86'400.001; }, false},
        {"negative tolerance", [&] { tolerance = -1; }, false},
        {"infinite tolerance", [&] { tolerance = std::numeric_limits<double>::infinity(); }, false},
        {"NaN tolerance", [&] { tolerance = std::nan(""); }, false},
        {"no keys", [&] { keys.clear(); }, false},
        {"16 keys", [&] {
             // The two baseline keys plus fourteen extras make sixteen, which is accepted. The
             // next case adds fifteen, making seventeen.
             for (int i = 0; i < 14; ++i) keys["extra-" + std::to_string(i)] = test::Ed25519TestKey::generate().publicKey();
         }, true},
        {"17 keys", [&] {
             for (int i = 0; i < 15; ++i) keys["extra-" + std::to_string(i)] = test::Ed25519TestKey::generate().publicKey();
         }, false},
        {"unsafe key identifier", [&] { keys["bad/id"] = secondKey.publicKey(); }, false},
        {"key of 31 bytes", [&] { keys["short"] = Bytes(31, 1); }, false},
        {"clock at the end of time", [&] { clock = std::make_shared<test::FixedUpdateClock>(system_clock::time_point::max()); }, false},
        {"no clock", [&] { clock = nullptr; }, false},
        // clang-format on
    };
    for (const auto& example : examples) {
        keys = base;
        tolerance = 300;
        clock = std::make_shared<test::FixedUpdateClock>(now);
        example.change();
        const auto outcome = verify(envelope);
        if (example.valid) {
            EXPECT_TRUE(std::holds_alternative<ManualUpdateDescriptor>(outcome))
                << example.name << ": " << describe(outcome);
        } else {
            EXPECT_EQ(describe(outcome), describe(Case::invalidVerifierConfiguration)) << example.name;
            // The end-of-time clock is left out of the empty-envelope check. Only the other
            // configuration faults are asserted to come before the emptiness check.
            if (example.name != "clock at the end of time") {
                // Checked before anything else, even before an empty envelope.
                EXPECT_EQ(verify(std::string()), Outcome(Case::invalidVerifierConfiguration)) << example.name;
            }
        }
    }
}

// Pins the user-facing texts. what() returns the same text for the case shown, and equality
// compares the case.
TEST(SignedUpdateErrorTests, DescriptionsAreTheUserFacingTexts) {
    EXPECT_EQ(SignedUpdateError(Case::emptyEnvelope).description(), "更新情報が空です。");
    EXPECT_EQ(SignedUpdateError(Case::invalidSignature).description(), "更新情報の署名を確認できません。");
    EXPECT_EQ(SignedUpdateError(Case::publishedInFuture).description(), "更新の公開日時を確認できません。");
    EXPECT_EQ(SignedUpdateError(Case::invalidVerifierConfiguration).description(), "更新情報の検証設定が不正です。");
    EXPECT_STREQ(SignedUpdateError(Case::unknownSigningKey).what(), "更新情報の署名鍵を確認できません。");
    EXPECT_EQ(SignedUpdateError(Case::productMismatch), SignedUpdateError(Case::productMismatch));
    EXPECT_NE(SignedUpdateError(Case::productMismatch), SignedUpdateError(Case::channelMismatch));
}

}  // namespace
}  // namespace nz
