/*
 * Checks the static parsers of AppleContainerRuntimeProvider against hand-built tool output:
 * version reports, container listings, image and container inspection, ownership search,
 * diagnostic text, log cursors and timeout arguments. Each test passes text or a json document
 * straight to a Provider static function and compares the result, sharing nothing but the digest
 * constant. Table-driven tests loop over cases inside SCOPED_TRACE so that a failed expectation
 * names the input behind it. In the cases shown, malformed input gives an empty list, std::nullopt
 * or a versionResponseInvalid error.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"

namespace nz {
namespace {

using Provider = AppleContainerRuntimeProvider;
using nlohmann::json;

// A well-formed image digest: the sha256 prefix followed by 64 lowercase hex characters, the only
// shape installedImageDigest accepts in the cases below.
const std::string digest = "sha256:" + std::string(64, 'a');

// A bare array and an object with an items member must decode to the same entries, and the first
// case shows that unknown members such as extra are ignored.
TEST(AppleContainerRuntimeProviderVersionReport, AcceptsBareArrayAndItemsEnvelopeAlike) {
    const std::vector<AppleContainerVersionEntry> expected{{"container", "1.2.0"}, {"container-apiserver", "1.3.1"}};
    EXPECT_EQ(
        Provider::decodeVersions(
            R"([{"appName":"container","version":"1.2.0","extra":1},{"appName":"container-apiserver","version":"1.3.1"}])"),
        expected);
    EXPECT_EQ(
        Provider::decodeVersions(
            R"({"items":[{"appName":"container","version":"1.2.0"},{"appName":"container-apiserver","version":"1.3.1"}]})"),
        expected);
}

// One entry that fails to decode rejects the whole report, so no partial list is ever returned: a
// missing or numeric version, an object without items, a bare string, non-JSON text and empty
// input all raise the same error.
TEST(AppleContainerRuntimeProviderVersionReport, RejectsReportsWhoseEntriesDoNotAllDecode) {
    for (const std::string text : {
             R"([{"appName":"x"},{"appName":"container","version":"1.2.0"}])",  // an entry without version
             R"([{"appName":"container","version":120}])",
             R"({"entries":[]})",
             R"("container 1.2.0")",
             "not json",
             "",
         }) {
        SCOPED_TRACE(text);
        // Only AppleContainerRuntimeError is caught, so any other exception type escapes and gtest
        // fails the case.
        try {
            Provider::decodeVersions(text);
            // Reached only when decodeVersions returns, which means a bad report was accepted.
            ADD_FAILURE() << "decoded";
        } catch (const AppleContainerRuntimeError& error) {
            EXPECT_EQ(error, AppleContainerRuntimeError::versionResponseInvalid());
        }
    }
}

// Only the first container-apiserver entry is read, and 1.4.2 is pulled out of surrounding words
// in its text. If that first entry holds unknown, the valid entry after it is not consulted and
// the result is nullopt. A report with no such entry also gives nullopt.
TEST(AppleContainerRuntimeProviderVersionReport, ApiServerVersionComesFromTheFirstApiServerEntryOnly) {
    EXPECT_EQ(Provider::apiServerVersion(
                  {{"container", "1.2.0"}, {"container-apiserver", "container-apiserver version 1.4.2 (build 26.0)"}}),
              (AppleContainerSemanticVersion{1, 4, 2}));
    EXPECT_EQ(Provider::apiServerVersion({{"container-apiserver", "unknown"}, {"container-apiserver", "1.4.2"}}),
              std::nullopt);
    EXPECT_EQ(Provider::apiServerVersion({{"container", "1.2.0"}}), std::nullopt);
}

// The expected result keeps ids that start with nuvra-code- and have at most 63 characters of
// lowercase letters and digits, in input order. It drops uppercase, underscores, numeric ids, a
// configuration that is not an object, and a bare string element.
TEST(AppleContainerRuntimeProviderContainerList, KeepsOnlyRuntimeContainerNames) {
    // 11 prefix characters plus 52 letters give 63, the longest id kept; the one extra letter in
    // tooLong makes 64 and the id is dropped.
    const std::string longest = "nuvra-code-" + std::string(52, 'a');  // 63 characters
    const std::string tooLong = "nuvra-code-" + std::string(53, 'a');  // 64 characters
    const json listing = json::array({
        {{"configuration", {{"id", "nuvra-code-0123456789abcdef01234567"}}}},
        {{"configuration", {{"id", "other-container"}}}},
        {{"configuration", {{"id", longest}}}},
        {{"configuration", {{"id", tooLong}}}},
        {{"configuration", {{"id", "nuvra-code-ABC"}}}},
        {{"configuration", {{"id", "nuvra-code-a_b"}}}},
        {{"configuration", {{"id", 7}}}},
        {{"configuration", "nuvra-code-abc"}},
        "nuvra-code-abc",
    });
    EXPECT_EQ(Provider::runtimeContainerNames(listing.dump()),
              (std::vector<std::string>{"nuvra-code-0123456789abcdef01234567", longest}));
    // Unlike decodeVersions, unparsable text and a single object in place of an array yield an
    // empty list, not an exception.
    EXPECT_TRUE(Provider::runtimeContainerNames("not json").empty());
    EXPECT_TRUE(Provider::runtimeContainerNames(R"({"configuration":{"id":"nuvra-code-abc"}})").empty());
}

// The digest comes from configuration.descriptor.digest of the first record, whether the output is
// an array or a single object. A non-object first element, an empty array, uppercase or short hex,
// a non-sha256 algorithm, a digest outside descriptor, or non-JSON all give nullopt.
TEST(AppleContainerRuntimeProviderImageInspection, ReadsTheDescriptorDigestOfTheFirstRecord) {
    const json record = {{"configuration", {{"descriptor", {{"digest", digest}}}}}};
    const json other = {{"configuration", {{"descriptor", {{"digest", "sha256:" + std::string(64, 'b')}}}}}};
    struct Case {
        std::string output;
        std::optional<std::string> digest;
    };
    // The third case shows that the first element alone decides: a leading string is not skipped
    // to reach the valid record behind it.
    const std::vector<Case> cases{
        {json::array({record, other}).dump(), digest},
        {record.dump(), digest},
        {json::array({"text", record}).dump(), std::nullopt},
        {json::array().dump(), std::nullopt},
        {R"({"configuration":{"descriptor":{"digest":"sha256:)" + std::string(64, 'A') + "\"}}}", std::nullopt},
        {R"({"configuration":{"descriptor":{"digest":"sha256:abc"}}})", std::nullopt},
        {R"({"configuration":{"descriptor":{"digest":"md5:)" + std::string(64, 'a') + "\"}}}", std::nullopt},
        {R"({"configuration":{"digest":")" + digest + "\"}}", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.output);
        EXPECT_EQ(Provider::installedImageDigest(testCase.output), testCase.digest);
    }
}

// The status comes from the first element whose configuration.id matches the name and whose status
// is text. One non-object element anywhere rejects the whole array, as do a bare object, an empty
// array and non-JSON.
TEST(AppleContainerRuntimeProviderInspection, StatusOfTheNamedContainer) {
    const std::string name = "nuvra-code-abc";
    struct Case {
        std::string output;
        std::optional<std::string> status;
    };
    const std::vector<Case> cases{
        {R"([{"configuration":{"id":"nuvra-code-abc"},"status":"stopped"}])", "stopped"},
        {R"([{"configuration":{"id":"other"},"status":"stopped"},{"configuration":{"id":"nuvra-code-abc"},"status":"running"}])",
         "running"},
        // A matching element without a text status is passed over.
        {R"([{"configuration":{"id":"nuvra-code-abc"}},{"configuration":{"id":"nuvra-code-abc"},"status":"stopped"}])",
         "stopped"},
        {R"([{"configuration":{"id":"nuvra-code-abc"},"status":1}])", std::nullopt},
        {R"([{"configuration":{"id":"nuvra-code-abc"},"status":"stopped"}, 3])", std::nullopt},
        {R"({"configuration":{"id":"nuvra-code-abc"},"status":"stopped"})", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.output);
        EXPECT_EQ(Provider::inspectedStatus(testCase.output, name), testCase.status);
    }
}

// Both predicates run on the same document with different rules. The id counts only under a
// configuration object. The owner label may sit anywhere and may take three forms: key=value text,
// an object member, or a key and value pair. It must carry the exact token.
TEST(AppleContainerRuntimeProviderInspection, OwnershipNeedsTheIdentifierAndTheLabelAnywhere) {
    const std::string name = "nuvra-code-abc";
    const std::string token = "11111111-2222-3333-4444-555555555555";
    struct Case {
        const char* what;
        json document;
        bool identifier;
        bool label;
    };
    // The key=value form matches only as a string value; the same text used as a member name, as
    // in the sixth case, is not a label.
    const std::vector<Case> cases{
        {"label as list text",
         json::array({{{"configuration", {{"id", name}, {"labels", {"nuvra-code-owner=" + token}}}}}}), true, true},
        {"label as member",
         json::array({{{"configuration", {{"id", name}, {"labels", {{"nuvra-code-owner", token}}}}}}}), true, true},
        {"label as key and value",
         json::array({{{"configuration", {{"id", name}}}},
                      {{"labels", json::array({{{"key", "nuvra-code-owner"}, {"value", token}}})}}}),
         true, true},
        {"another container's identifier",
         json::array({{{"configuration", {{"id", "nuvra-code-other"}, {"labels", {"nuvra-code-owner=" + token}}}}}}),
         false, true},
        {"another token",
         json::array({{{"configuration", {{"id", name}, {"labels", {{"nuvra-code-owner", "other"}}}}}}}), true, false},
        {"label text as a member name",
         json::array({{{"configuration", {{"id", name}}}, {"nuvra-code-owner=" + token, 1}}}), true, false},
        {"identifier outside configuration", json::array({{{"id", name}, {"nuvra-code-owner", token}}}), false, true},
        {"empty array", json::array(), false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // Each case states both results, which shows the two searches look in different places of
        // one document.
        EXPECT_EQ(Provider::containsConfigurationID(testCase.document, name), testCase.identifier);
        EXPECT_EQ(Provider::containsOwnershipLabel(testCase.document, token), testCase.label);
    }
}

// The label sits 100000 arrays deep. It must still be found, and the absent id must be reported
// false. Per the test name, both searches walk the tree without recursion.
TEST(AppleContainerRuntimeProviderInspection, DeeplyNestedDocumentsAreSearchedWithoutRecursion) {
    const std::size_t depth = 100000;
    const json document = json::parse(std::string(depth, '[') + "\"nuvra-code-owner=t\"" + std::string(depth, ']'));
    EXPECT_TRUE(Provider::containsOwnershipLabel(document, "t"));
    EXPECT_FALSE(Provider::containsConfigurationID(document, "x"));
}

// The second field is output and the third is standard error. The result is the trimmed error text
// when it has any non-blank content, otherwise the trimmed output.
TEST(AppleContainerRuntimeProviderDiagnostics, MessagePrefersStandardErrorThenOutput) {
    EXPECT_EQ(Provider::message({1, "word\n", "  \n"}), "word");
    // With both streams empty, the result is a fixed placeholder rather than an empty string.
    EXPECT_EQ(Provider::message({1, "", ""}), "no diagnostic output");
    EXPECT_EQ(Provider::message({1, "output", " error text \n"}), "error text");
}

// Lines break at LF, CR LF and the Unicode paragraph separator. Lines that are blank after
// trimming are skipped, and the last remaining line is trimmed and cut to 400 characters. Input
// that is blank throughout gives nullopt.
TEST(AppleContainerRuntimeProviderDiagnostics, LastOutputLineIsTheLastNonBlankOneCut) {
    EXPECT_EQ(Provider::lastOutputLine(std::string("one\ntwo\n") + "  three  \n\n"), "three");
    // Two parts joined without a line break form one line, so nothing separates them.
    EXPECT_EQ(Provider::lastOutputLine(std::string("out") + "err"), "outerr");
    EXPECT_EQ(Provider::lastOutputLine("first\r\nlast\u2029 \t \n"), "last");
    EXPECT_EQ(Provider::lastOutputLine(" \n\t\n"), std::nullopt);
    // 1000 identical characters are cut to 400.
    EXPECT_EQ(Provider::lastOutputLine(std::string(1000, 'x')), std::string(400, 'x'));
    // Characters, not bytes: 500 two-byte letters give 400 letters.
    std::string accented;
    for (int index = 0; index < 500; ++index) accented += "é";
    // size() counts bytes, and each kept é is 2 UTF-8 bytes, so 400 letters measure 800.
    EXPECT_EQ(Provider::lastOutputLine(accented)->size(), 800u);
}

// A cursor reads apple-container:<name>:<index>. A valid one for this container yields only the
// lines after that index. An empty index, non-digit text, a trailing space, a negative number,
// another container's name, or a number past 64 bits all fall back to the whole output.
TEST(AppleContainerRuntimeProviderLogs, CursorPicksTheFirstLine) {
    const std::string name = "nuvra-code-abc";
    const std::string prefix = "apple-container:" + name + ":";
    std::string output;
    for (int line = 0; line < 10; ++line) output += "line " + std::to_string(line) + "\n";
    struct Case {
        std::optional<std::string> cursor;
        std::size_t firstLine;
        std::size_t count;
    };
    const std::vector<Case> cases{
        {std::nullopt, 0, 10},
        {prefix + "5", 6, 4},
        {prefix + "+5", 6, 4},
        {prefix + "-3", 0, 10},
        {prefix, 0, 10},
        {prefix + "five", 0, 10},
        {prefix + "5 ", 0, 10},
        {"apple-container:nuvra-code-other:5", 0, 10},
        {prefix + "9", 10, 0},
        {prefix + "99999999999999999999", 0, 10},  // beyond 64 bits: not a number
        // The largest position has no next one; nothing lies after it.
        {prefix + std::to_string(std::numeric_limits<std::int64_t>::max()), 10, 0},
        {prefix + std::to_string(std::numeric_limits<std::int64_t>::min()), 0, 10},
    };
    // One timestamp goes to every call, so expected events can be compared field by field.
    const auto now = std::chrono::system_clock::now();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.cursor.value_or("<none>"));
        std::optional<RuntimeLogCursor> cursor;
        // No cursor means reading from the start; a cursor string is wrapped as it stands,
        // malformed ones included.
        if (testCase.cursor) cursor = RuntimeLogCursor{*testCase.cursor};
        const auto events = Provider::logEvents(output, name, cursor, now);
        // ASSERT ends the case on a count mismatch, so the loop below never indexes past events.
        ASSERT_EQ(events.size(), testCase.count);
        for (std::size_t index = 0; index < events.size(); ++index) {
            const auto line = testCase.firstLine + index;
            // Each event carries a cursor for its own index, so passing it back resumes right
            // after that line.
            EXPECT_EQ(events[index], (RuntimeLogEvent{RuntimeLogCursor{prefix + std::to_string(line)}, now,
                                                      RuntimeLogLevel::info, "line " + std::to_string(line)}));
        }
    }
}

// The empty line is dropped without using up an index, so the space-only line takes 1 and two
// takes 2. CR LF counts as one break, and the spaces are kept untrimmed.
TEST(AppleContainerRuntimeProviderLogs, EmptyLinesGetNoPositionAndBlankLinesKeepTheirSpaces) {
    const auto events = Provider::logEvents("one\n\n  \r\ntwo", "n", std::nullopt, {});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].cursor.value, "apple-container:n:0");
    EXPECT_EQ(events[1].message, "  ");
    EXPECT_EQ(events[2].cursor.value, "apple-container:n:2");
    EXPECT_EQ(events[2].message, "two");
}

// Both results are whole seconds within the 32-bit signed range. The shutdown value rounds up with
// a floor of 1, and the service-start value rounds down with a floor of 0. NaN and negative values
// take the floor; infinity and the largest double take 2147483647.
TEST(AppleContainerRuntimeProviderDurations, WholeSecondArgumentsStayDefinedForEveryValue) {
    struct Case {
        double seconds;
        const char* shutdown;
        const char* serviceStart;
    };
    // The largest finite double is used with both signs to show that clamping keeps the integer
    // text defined at either end.
    const double huge = std::numeric_limits<double>::max();
    // Worked: 10.1 gives 11 for shutdown by rounding up and 10 for service start by rounding down;
    // 0.2 gives 1 and 0.
    const std::vector<Case> cases{
        {0.2, "1", "0"},
        {10, "10", "10"},
        {10.1, "11", "10"},
        {60.9, "61", "60"},
        {-5, "1", "0"},
        {std::numeric_limits<double>::quiet_NaN(), "1", "0"},
        {std::numeric_limits<double>::infinity(), "2147483647", "2147483647"},
        {huge, "2147483647", "2147483647"},
        {-huge, "1", "0"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.seconds);
        EXPECT_EQ(Provider::shutdownTimeoutArgument(testCase.seconds), testCase.shutdown);
        EXPECT_EQ(Provider::serviceStartTimeoutArgument(testCase.seconds), testCase.serviceStart);
    }
}

}  // namespace
}  // namespace nz
