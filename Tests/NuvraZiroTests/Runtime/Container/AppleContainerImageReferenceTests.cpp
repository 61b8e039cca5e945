/*
 * Checks parsing of image references pinned by digest. A pinned reference splits at its last '@'
 * into the tag and a sha256 digest of exactly 64 lower-case hexadecimal ASCII characters. Any
 * other reference gives no tag and no digest. The sample digest comes from the shared test
 * configuration.
 */
#include "Runtime/Container/AppleContainerImageReference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerTestConfiguration.hpp"

using nz::AppleContainerImageReference;
using nz::test::sampleDigestHex;

TEST(AppleContainerImageReferenceTests, PinnedReferenceGivesTagAndDigest) {
    const std::string reference = "nuvra-code-runtime:install-abc@sha256:" + sampleDigestHex;
    EXPECT_TRUE(AppleContainerImageReference::isDigestPinnedImage(reference));
    // The tag keeps its own ':install-abc' part; only the text after the last '@' is the digest.
    EXPECT_EQ(AppleContainerImageReference::pinnedImageTag(reference), "nuvra-code-runtime:install-abc");
    EXPECT_EQ(AppleContainerImageReference::pinnedImageDigest(reference), "sha256:" + sampleDigestHex);
    EXPECT_TRUE(AppleContainerImageReference::isPinnedDigest("sha256:" + sampleDigestHex));

    // A registry with a port and an "@" in front still pins; the digest is the last "@" piece.
    const std::string registry = "user@registry.local:5000/runtime@sha256:" + sampleDigestHex;
    // Splitting at the first '@' would give 'user' as the tag, which is why the last one is used.
    EXPECT_EQ(AppleContainerImageReference::pinnedImageTag(registry), "user@registry.local:5000/runtime");
    EXPECT_EQ(AppleContainerImageReference::pinnedImageDigest(registry), "sha256:" + sampleDigestHex);
}

TEST(AppleContainerImageReferenceTests, UnpinnedReferencesGiveNothing) {
    // An upper-case copy of the digest, which must be rejected because only lower-case hex pins.
    std::string upper = sampleDigestHex;
    for (auto& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    // Replacing the last character with a full-width look-alike makes the string non-ASCII and
    // longer in bytes, so both the character and the length checks must refuse it.
    std::string fullWidth = sampleDigestHex.substr(0, 63) + "\uff10";        // full-width zero
    std::string fullWidthLetter = sampleDigestHex.substr(0, 63) + "\uff41";  // full-width a
    // The list covers wrong case, 63 and 65 characters, an empty name before '@', a doubled
    // digest, full-width look-alikes, a non-hex 'g', a tag without a digest, another algorithm and
    // the empty string.
    const std::vector<std::string> references{
        "runtime@sha256:" + upper,
        "runtime@sha256:" + sampleDigestHex.substr(1),
        "runtime@sha256:" + sampleDigestHex + "0",
        "@sha256:" + sampleDigestHex,
        "runtime@sha256:" + sampleDigestHex + "@sha256:" + sampleDigestHex,
        "runtime@sha256:" + fullWidth,
        "runtime@sha256:" + fullWidthLetter,
        "runtime@sha256:" + sampleDigestHex.substr(0, 63) + "g",
        "runtime:latest",
        "runtime@sha512:" + sampleDigestHex,
        "",
    };
    for (const auto& reference : references) {
        EXPECT_FALSE(AppleContainerImageReference::isDigestPinnedImage(reference)) << reference;
        EXPECT_EQ(AppleContainerImageReference::pinnedImageTag(reference), std::nullopt) << reference;
        EXPECT_EQ(AppleContainerImageReference::pinnedImageDigest(reference), std::nullopt) << reference;
    }
    // isPinnedDigest wants the bare 'sha256:' form: the hex alone and a whole reference are both
    // rejected.
    EXPECT_FALSE(AppleContainerImageReference::isPinnedDigest(sampleDigestHex));
    EXPECT_FALSE(AppleContainerImageReference::isPinnedDigest("sha256:" + fullWidth));
    EXPECT_FALSE(AppleContainerImageReference::isPinnedDigest("runtime@sha256:" + sampleDigestHex));
}
