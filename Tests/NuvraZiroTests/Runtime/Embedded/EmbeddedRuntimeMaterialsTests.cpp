/*
 * Checks how EmbeddedRuntimeMaterials reads manifest.txt from a directory and how it checks the
 * artifacts that manifest pins. Each test gets a fresh temporary directory, and the load helper
 * writes the manifest before calling EmbeddedRuntimeMaterials::load on the directory URL. Loading
 * succeeds without the artifacts; verifyArtifacts is the later step that opens image.tar,
 * kernel.bin and initfs.ext4.gz and compares their SHA-256 digests. Failures are compared as whole
 * EmbeddedRuntimeError values, so both the error case and the reason text must match.
 */
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeMaterials.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::TemporaryDirectory;
using test::thrownError;

// Each digest is 64 lower-case hex digits, the form the grammar cases accept; upper case, 63
// digits or 65 digits are rejected as unexpected artifacts.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');
const std::string digestC(64, 'c');
// Holds one digest line for each of the three artifacts the manifest must pin. Every line ends in
// a line feed, so cases can append further lines.
const std::string threeDigests = digestA + " image.tar\n" + digestB + " kernel.bin\n" + digestC + " initfs.ext4.gz\n";

class EmbeddedRuntimeMaterialsTests : public ::testing::Test {
protected:
    void writeFile(const std::string& name, const std::string& contents) {
        // Binary mode writes the bytes exactly as given, so CR LF and the other line-break bytes
        // in the grammar cases reach the parser unchanged.
        std::ofstream(directory / name, std::ios::binary) << contents;
    }
    URL url() const { return URL::fileURL(directory.path().string(), true); }
    EmbeddedRuntimeMaterials load(const std::string& manifest) {
        writeFile("manifest.txt", manifest);
        // Each call rewrites manifest.txt, so a second load in the same test replaces the earlier
        // manifest rather than adding to it.
        return EmbeddedRuntimeMaterials::load(url());
    }
    std::optional<EmbeddedRuntimeError> loadError(const std::string& manifest) {
        // Yields no value when loading succeeds, so a case that should load compares against
        // std::nullopt.
        return thrownError<EmbeddedRuntimeError>([&] { load(manifest); });
    }
    // Artifacts with the given contents and a manifest that pins them.
    EmbeddedRuntimeMaterials materialsWithArtifacts(const std::string& image, const std::string& kernel,
                                                    const std::string& initfs) {
        writeFile("image.tar", image);
        writeFile("kernel.bin", kernel);
        writeFile("initfs.ext4.gz", initfs);
        // The manifest has no schema line. Its digests are computed from the given contents, so
        // verifyArtifacts passes until one of the files changes.
        return load("image runtime\n" + SHA256Digest::hex(image) + " image.tar\n" + SHA256Digest::hex(kernel) +
                    " kernel.bin\n" + SHA256Digest::hex(initfs) + " initfs.ext4.gz\n");
    }

    TemporaryDirectory directory{"nz-materials"};
};

TEST_F(EmbeddedRuntimeMaterialsTests, ManifestGrammar) {
    struct Case {
        const char* name;
        std::string manifest;
        std::string reason;  // empty: loads
    };
    // The cases show that a line whose first word is neither image nor schemaVersion is read as a
    // digest and an artifact name, so a comment-like line, a bad digest and an unknown name all
    // end in this reason.
    const std::string unexpected = "manifest names an unexpected artifact";
    const std::string malformed = "manifest line is malformed";
    // The schema line is optional and may appear more than once. Its value keeps the spaces after
    // the first separator, so two spaces read as an unsupported schema. Leading spaces are
    // skipped, yet a line of spaces is malformed. Faults are reported in file order, but a missing
    // image is reported before a missing digest. Invalid UTF-8 is reported like a missing
    // manifest.
    const std::vector<Case> cases{
        {"empty", "", "manifest names no image"},
        {"blank lines only", "\n\n\r\n", "manifest names no image"},
        {"no schema line", "image x\n" + threeDigests, ""},
        {"schema 1 anywhere, twice", "schemaVersion 1\nimage x\n" + threeDigests + "schemaVersion 1", ""},
        {"schema 2", "schemaVersion 2\nimage x\n" + threeDigests, "unsupported manifest schema"},
        {"schema with two spaces", "schemaVersion  1\nimage x\n" + threeDigests, "unsupported manifest schema"},
        {"CR LF line ends",
         "schemaVersion 1\r\nimage x\r\n" + digestA + " image.tar\r\n" + digestB + " kernel.bin\r\n" + digestC +
             " initfs.ext4.gz\r\n",
         ""},
        {"every line break",
         "image x\x0b" + digestA + " image.tar\x0c" + digestB + " kernel.bin\xc2\x85" + digestC +
             " initfs.ext4.gz\xe2\x80\xa8schemaVersion 1\xe2\x80\xa9\r",
         ""},
        {"leading spaces skipped", "   image x\n" + threeDigests, ""},
        {"line of spaces", "image x\n   \n" + threeDigests, malformed},
        {"lone keyword", "image\n" + threeDigests, malformed},
        {"keyword and one space", "image x\n" + threeDigests + "schemaVersion ", malformed},
        {"tab separator", "image\tx\n" + threeDigests, malformed},
        {"number sign is no comment", "# a comment\nimage x\n" + threeDigests, unexpected},
        {"upper-case digest", "image x\n" + std::string(64, 'A') + " image.tar\n" + threeDigests, unexpected},
        {"63 digits", "image x\n" + std::string(63, 'a') + " image.tar\n" + threeDigests, unexpected},
        {"65 digits", "image x\n" + std::string(65, 'a') + " image.tar\n" + threeDigests, unexpected},
        {"unknown artifact", "image x\n" + digestA + " rootfs.ext4\n" + threeDigests, unexpected},
        {"artifact name with a trailing space", "image x\n" + digestA + " image.tar \n" + threeDigests, unexpected},
        {"first fault in file order", "image\n" + digestA + " nope\n", malformed},
        {"missing digest", "image x\n" + digestA + " image.tar\n" + digestB + " kernel.bin\n",
         "manifest is missing an artifact digest"},
        {"no image before missing digest", digestA + " image.tar\n", "manifest names no image"},
        {"invalid UTF-8", "image \xff\n" + threeDigests, "manifest.txt is missing"},
    };
    // A case with an empty reason must load without error; any other case must fail as
    // materialsUnreadable with exactly its listed reason.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto error = loadError(testCase.manifest);
        if (testCase.reason.empty()) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            EXPECT_EQ(error, EmbeddedRuntimeError::materialsUnreadable(testCase.reason));
        }
    }
}

TEST_F(EmbeddedRuntimeMaterialsTests, LaterLinesReplaceEarlierOnesAndValuesKeepTheirSpaces) {
    // Only the first space separates the keyword from its value, so the second image line keeps
    // its leading and trailing spaces and replaces the first image line. The final image.tar line
    // likewise replaces digestA with digestC.
    const auto materials =
        load("image first\nimage  registry.test/runtime image:1 \n" + threeDigests + digestC + " image.tar\n");
    EXPECT_EQ(materials.imageReference, " registry.test/runtime image:1 ");
    EXPECT_EQ(materials.digests.at("image.tar"), digestC);
    EXPECT_EQ(materials.directory, url());
    // A replaced line does not add an entry, so there are still exactly the three artifacts.
    EXPECT_EQ(materials.digests.size(), 3u);
}

TEST_F(EmbeddedRuntimeMaterialsTests, MissingManifest) {
    // No manifest is written in this test at all.
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { EmbeddedRuntimeMaterials::load(url()); }),
              EmbeddedRuntimeError::materialsUnreadable("manifest.txt is missing"));
}

TEST_F(EmbeddedRuntimeMaterialsTests, IdentityDependsOnTheDigestsOnly) {
    const auto first = load("image one\n" + threeDigests);
    // Differs from the first manifest only in its image line and an added schemaVersion line.
    const auto renamed = load("image two\nschemaVersion 1\n" + threeDigests);
    EXPECT_EQ(first.identity(), renamed.identity());
    // Sorted names, "name:digest", joined by line feeds, no line feed at the end.
    EXPECT_EQ(first.identity(),
              SHA256Digest::hex("image.tar:" + digestA + "\ninitfs.ext4.gz:" + digestC + "\nkernel.bin:" + digestB));
    // The later kernel.bin line replaces digestB, and that alone changes the identity.
    const auto changed = load("image one\n" + threeDigests + std::string(64, 'd') + " kernel.bin\n");
    EXPECT_NE(first.identity(), changed.identity());
}

TEST_F(EmbeddedRuntimeMaterialsTests, VerificationAcceptsMatchingArtifactsIncludingAnEmptyOne) {
    // A 5 MiB image (5 × 1024 × 1024 bytes) and an empty initfs still match the digests pinned
    // from the same contents.
    const auto materials = materialsWithArtifacts(std::string(5 * 1024 * 1024, 'i'), "kernel", "");
    EXPECT_NO_THROW(materials.verifyArtifacts());
}

TEST_F(EmbeddedRuntimeMaterialsTests, VerificationReportsMissingAndTamperedArtifacts) {
    const auto materials = materialsWithArtifacts("image", "kernel", "initfs");
    std::filesystem::remove(directory / "initfs.ext4.gz");
    // Loading still succeeds with an artifact gone; the missing file surfaces only when
    // verifyArtifacts runs.
    EXPECT_NO_THROW(EmbeddedRuntimeMaterials::load(url()));
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { materials.verifyArtifacts(); }),
              EmbeddedRuntimeError::materialsUnreadable("initfs.ext4.gz is missing"));

    // With initfs restored, kernel.bin now has one extra byte. Its digest no longer matches, so
    // the fault is materialsTampered naming that file rather than unreadable.
    writeFile("initfs.ext4.gz", "initfs");
    writeFile("kernel.bin", "kernel!");
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { materials.verifyArtifacts(); }),
              EmbeddedRuntimeError::materialsTampered("kernel.bin"));
}

TEST_F(EmbeddedRuntimeMaterialsTests, OnlyRegularFilesAreReadAndNeverWaitedOn) {
    // Each would block for ever (FIFO) or read without end (/dev/zero) if it were opened as is.
    const auto fifo = [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const auto linkToZero = [](const std::filesystem::path& path) {
        std::filesystem::create_symlink("/dev/zero", path);
    };
    const auto huge = [](const std::filesystem::path& path) {
        std::ofstream(path) << "image x\n";
        // 1ull << 40 is 1 TiB. The manifest starts with a valid line and is then extended to that
        // length, and the expected reason is that it is too large.
        std::filesystem::resize_file(path, 1ull << 40);
    };
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const std::filesystem::path&)> plant;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"manifest is a FIFO", "manifest.txt", fifo, "manifest.txt is not a regular file"},
        {"manifest links to /dev/zero", "manifest.txt", linkToZero, "manifest.txt is not a regular file"},
        {"manifest of a terabyte", "manifest.txt", huge, "manifest.txt is too large"},
        {"kernel is a FIFO", "kernel.bin", fifo, "kernel.bin is not a regular file"},
        {"image links to /dev/zero", "image.tar", linkToZero, "image.tar is not a regular file"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Rewrites all three artifacts and a matching manifest, so each case starts from a valid
        // set.
        const auto materials = materialsWithArtifacts("image", "kernel", "initfs");
        std::filesystem::remove(directory / testCase.file);
        // The planted file takes the removed one's place. For the manifest, load itself fails; for
        // an artifact, the failure comes from verifyArtifacts.
        testCase.plant(directory / testCase.file);
        const auto error =
            thrownError<EmbeddedRuntimeError>([&] { EmbeddedRuntimeMaterials::load(url()).verifyArtifacts(); });
        EXPECT_EQ(error, EmbeddedRuntimeError::materialsUnreadable(testCase.reason));
        // Removes the planted FIFO or link so that the next case can write a regular file there.
        std::filesystem::remove(directory / testCase.file);
    }
    // A link to a regular file is refused too: the artifacts are the directory's own files.
    const auto materials = materialsWithArtifacts("image", "kernel", "initfs");
    // The relative link points at a regular file in the same directory, yet it is still refused.
    std::filesystem::rename(directory / "kernel.bin", directory / "kernel.real");
    std::filesystem::create_symlink("kernel.real", directory / "kernel.bin");
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { materials.verifyArtifacts(); }),
              EmbeddedRuntimeError::materialsUnreadable("kernel.bin is not a regular file"));
}

// Each description embeds the reason or artifact name given to its factory. The last check shows
// that equality compares the error case, not only the text.
TEST(EmbeddedRuntimeErrorTests, Descriptions) {
    EXPECT_EQ(EmbeddedRuntimeError::materialsUnreadable("manifest.txt is missing").description(),
              "同梱のruntimeを読み込めませんでした（manifest.txt is missing）。アプリを入れ直してください。");
    EXPECT_EQ(EmbeddedRuntimeError::materialsTampered("kernel.bin").description(),
              "同梱のruntime（kernel.bin）が破損しています。アプリを入れ直してください。");
    EXPECT_EQ(EmbeddedRuntimeError::expansionFailed("gunzip exited with 1").description(),
              "runtimeの展開に失敗しました: gunzip exited with 1");
    EXPECT_NE(EmbeddedRuntimeError::expansionFailed("x"), EmbeddedRuntimeError::materialsUnreadable("x"));
}

}  // namespace
}  // namespace nz
