/*
 * Integration tests for RuntimeBuildContextVerifier. Each test builds a Context: a temporary
 * directory holding six required build files and a SHA-256 manifest that writeManifest generates
 * from the files on disk. The test then changes the directory and checks that validateBuildContext
 * returns the Containerfile URL or throws the expected AppleContainerImageInstallerError, which
 * failure or failureFor catch and compare. Order matters: writeManifest must run after the last
 * intended file write for the context to pass. Damage done after the manifest is written isolates
 * the one check under test.
 */
#include "Runtime/Container/Installer/RuntimeBuildContextVerifier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"
#include "DescribedErrorPrinting.hpp"
#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

namespace fs = std::filesystem;
using nz::AppleContainerImageInstallerError;
using nz::RuntimeBuildContextVerifier;
using nz::URL;

namespace {

// Reasons for errors that name the context root rather than a single file; they are compared
// through rootError.
constexpr const char* invalidManifest = "the integrity manifest is missing or invalid";
constexpr const char* unsafeEntry = "the runtime build context contains an unsafe filesystem entry";
constexpr const char* inventoryMismatch = "the runtime build context file inventory does not match its manifest";
constexpr const char* digestMismatch = "a runtime build context file failed integrity verification";

// Hashes the bytes with OpenSSL's EVP_Digest, which sets length to the digest size (32 bytes for
// SHA-256). nz::hexString then renders them, giving the 64 hex characters that the manifest tests
// slice by position.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return nz::hexString(digest, length);
}

// Creates parent directories first so nested relative paths can be written in one call; trunc
// replaces any earlier contents.
void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Reads the whole file as raw bytes; binary mode keeps carriage returns and NULs intact for
// digesting and comparison.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Digest, exactly two spaces, path, line feed; the manifest tests show that one space or a
// binary-mode star is refused.
std::string manifestLine(const std::string& digest, const std::string& path) { return digest + "  " + path + "\n"; }

// A build context in a private directory that passes verification until a test breaks it.
class Context {
public:
    // The six files the verifier requires, with contents that pass its content checks;
    // writeManifest comes last so every digest matches.
    Context() {
        write("desktop/Runtime/Containerfile", "FROM scratch\n");
        write("desktop/Runtime/container-entrypoint.sh", "#!/bin/sh\nexec true\n");
        write("package.json", R"({"name":"runtime","version":"1.0.0"})");
        write("package-lock.json", lockfile("runtime"));
        write("desktop/Runtime/tools/package.json", R"({"name":"tools","version":"1.0.0"})");
        write("desktop/Runtime/tools/package-lock.json", lockfile("tools"));
        writeManifest();
    }

    // A minimal lockfile with name, string version, numeric lockfileVersion 3 and an object
    // "packages", which is what EachRequiredFileIsChecked shows is needed.
    static std::string lockfile(const std::string& name) {
        return R"({"name":")" + name + R"(","version":"1.0.0","lockfileVersion":3,"packages":{}})";
    }

    const fs::path& root() const { return directory_.path(); }
    std::string rootPath() const { return root().string(); }
    fs::path operator/(const fs::path& relative) const { return root() / relative; }
    URL url() const { return URL::fileURL(rootPath(), true); }

    void write(const std::string& relative, const std::string& contents) { writeFile(root() / relative, contents); }

    // Lists every regular file beneath the root (links and special files are not listed).
    void writeManifest() {
        std::map<std::string, std::string> digests;
        // The iterator does not descend into directory links by default. is_regular_file follows
        // links, so the is_symlink test is what keeps links to regular files out of the listing.
        for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file() || it->is_symlink()) continue;
            const auto relative = fs::relative(it->path(), root()).string();
            // Only the manifest at the root is skipped; a file of the same name in a subdirectory
            // is digested like any other.
            if (relative == RuntimeBuildContextVerifier::manifestName) continue;
            // std::map orders keys by byte comparison, so the lines come out in the byte order the
            // verifier requires.
            digests[relative] = sha256Hex(readFile(it->path()));
        }
        std::string text;
        for (const auto& [path, digest] : digests) text += manifestLine(digest, path);
        writeManifestText(text);
    }

    // Removing first means a link, pipe or file at the manifest path is replaced rather than
    // written through.
    void writeManifestText(const std::string& text) {
        const auto path = root() / std::string(RuntimeBuildContextVerifier::manifestName);
        fs::remove(path);
        writeFile(path, text);
    }

    std::string manifestText() const {
        return readFile(root() / std::string(RuntimeBuildContextVerifier::manifestName));
    }

    // Returns the Containerfile URL on success; errors propagate to the caller.
    URL verify() const { return RuntimeBuildContextVerifier(url()).validateBuildContext(); }

    // The error of a failed verification, or nothing when it passed.
    std::optional<AppleContainerImageInstallerError> failure() const { return failureFor(url()); }

    // Only AppleContainerImageInstallerError is caught, so any other exception still fails the
    // test. A passing verification yields nullopt.
    static std::optional<AppleContainerImageInstallerError> failureFor(const URL& url) {
        try {
            RuntimeBuildContextVerifier(url).validateBuildContext();
        } catch (const AppleContainerImageInstallerError& error) {
            return error;
        }
        return std::nullopt;
    }

    // Context-wide failures carry the root path; failures about one required file's content carry
    // that file's path instead.
    AppleContainerImageInstallerError rootError(const std::string& reason) const {
        return AppleContainerImageInstallerError::invalidBuildContext(rootPath(), reason);
    }

private:
    // Each Context owns a fresh directory, so cases that build their own Context cannot affect one
    // another.
    nz::test::TemporaryDirectory directory_{"nz-build-context"};
};

// Builds count sorted, well-formed lines that name absent files. Each line has a 64-character
// digest, and names padded to five digits keep the lines in byte order; for example, index 7 gives
// "f00007" and a 73-byte line.
std::string repeatedLines(std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        char path[32];
        std::snprintf(path, sizeof path, "f%05zu", index);
        text += manifestLine(std::string(64, 'a'), path);
    }
    return text;
}

}  // namespace

TEST(RuntimeBuildContextVerifierIntegrationTests, AcceptsAValidContextAndAnswersTheContainerfile) {
    Context context;
    // The result is the Containerfile beneath the root, given as a plain path.
    EXPECT_EQ(context.verify().path(), context.rootPath() + "/desktop/Runtime/Containerfile");
    // The standardised context directory is what counts.
    const auto dotted = URL::fileURL(context.rootPath() + "/desktop/..", true);
    EXPECT_EQ(RuntimeBuildContextVerifier(dotted).validateBuildContext().path(),
              context.rootPath() + "/desktop/Runtime/Containerfile");
}

TEST(RuntimeBuildContextVerifierIntegrationTests, TheBundledContextPassesAndInfoNamesItsManifestDigest) {
    // Checks the build context that ships with the tests, not a generated one.
    const auto contextDirectory = nz::test::bundleResourcesDirectory() / "ContainerRuntime";
    const RuntimeBuildContextVerifier verifier(URL::fileURL(contextDirectory.string(), true));
    EXPECT_NO_THROW(verifier.validateBuildContext());

    const auto info = nlohmann::json::parse(readFile(nz::test::bundleResourcesDirectory() / "Info.json"));
    const auto manifest = readFile(contextDirectory / std::string(RuntimeBuildContextVerifier::manifestName));
    // Info.json must record the SHA-256 of the manifest's exact bytes, prefixed with "sha256:".
    EXPECT_EQ(info.at("NuvraZiroRuntimeContextDigest"), "sha256:" + sha256Hex(manifest));
}

TEST(RuntimeBuildContextVerifierIntegrationTests, TheContextAddressMustBeAnAbsoluteRealDirectory) {
    Context context;
    // A directory link inside the context, used as the address in the link case below.
    fs::create_directory_symlink(context / "desktop", context / "link");
    const auto file = context / "package.json";
    struct Case {
        URL url;
        std::string path;
        std::string reason;
    };
    // The error path is the standardised address: "/tmp/.." is reported as "/", and a regular file
    // gets the same reason as a link.
    const std::vector<Case> cases = {
        {*URL::parse("https://example.com/context"), "/context", "the context must be an absolute file URL"},
        {*URL::parse("file:relative/context"), "relative/context", "the context must be an absolute file URL"},
        {URL::fileURL("/", true), "/", "the filesystem root cannot be used as a build context"},
        {URL::fileURL("/tmp/..", true), "/", "the filesystem root cannot be used as a build context"},
        {URL::fileURL(context.rootPath() + "/absent", true), context.rootPath() + "/absent",
         "the context directory does not exist"},
        {URL::fileURL(context.rootPath() + "/link", true), context.rootPath() + "/link",
         "the context must be a real directory and not a symbolic link"},
        {URL::fileURL(file.string()), file.string(), "the context must be a real directory and not a symbolic link"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.url.absoluteString());
        EXPECT_EQ(Context::failureFor(testCase.url),
                  AppleContainerImageInstallerError::invalidBuildContext(testCase.path, testCase.reason));
    }
}

TEST(RuntimeBuildContextVerifierIntegrationTests, RefusesMalformedManifests) {
    Context context;
    const auto valid = context.manifestText();
    // firstLine keeps its line feed. The path starts after the 64 digest characters and two
    // spaces, hence offset 66 and length size - 67. With byte ordering 'C' sorts before 'c', so
    // the first path is "desktop/Runtime/Containerfile" (29 bytes) and the line is 96 bytes.
    const auto firstLine = valid.substr(0, valid.find('\n') + 1);
    const auto digest = firstLine.substr(0, 64);
    const auto firstPath = firstLine.substr(66, firstLine.size() - 67);
    const auto rest = valid.substr(firstLine.size());
    auto upper = valid;
    // Changes one lower-case hex letter to 'A' to make the upper-case digest case.
    upper[upper.find_first_of("abcdef")] = 'A';
    auto crlf = valid;
    // Puts a carriage return just before the final line feed.
    crlf.insert(crlf.size() - 1, "\r");

    // Each text breaks one rule of form, order, path safety or size while everything else is taken
    // from the valid manifest. The NUL lands at offset 70, inside the first path; the short digest
    // has 63 characters; the limits exceeded are 512 path bytes, 4,096 lines and 4 MiB.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"no final line feed", valid.substr(0, valid.size() - 1)},
        {"empty last line", valid + "\n"},
        {"empty line inside", firstLine + "\n" + rest},
        {"carriage return", crlf},
        {"NUL", firstLine.substr(0, 70) + std::string(1, '\0') + firstLine.substr(70) + rest},
        {"invalid UTF-8", valid + manifestLine(digest, "b\xff")},
        {"one space", digest + " " + firstPath + "\n" + rest},
        {"binary-mode star", digest + " *" + firstPath + "\n" + rest},
        {"upper-case digest", upper},
        {"short digest", digest.substr(1) + "  " + firstPath + "\n" + rest},
        {"duplicate line", firstLine + valid},
        {"unsorted lines", rest + firstLine},
        {"dot-dot to the manifest", valid + manifestLine(digest, "zz/../ContainerRuntime.MANIFEST.sha256")},
        {"names the manifest", manifestLine(digest, "ContainerRuntime.MANIFEST.sha256") + valid},
        {"dot-dot component", manifestLine(digest, "../escape") + valid},
        {"dot component", manifestLine(digest, "./package.json") + valid},
        {"leading slash", manifestLine(digest, "/etc/passwd") + valid},
        {"doubled slash", valid + manifestLine(digest, "z//x")},
        {"trailing slash", valid + manifestLine(digest, "z/")},
        {"space in path", valid + manifestLine(digest, "z z")},
        {"path of 513 bytes", valid + manifestLine(digest, std::string(513, 'z'))},
        {"4,097 lines", repeatedLines(4'097)},
        {"4,194,305 bytes", valid + std::string(4'194'305 - valid.size() - 1, '#') + "\n"},
        // No valid manifest comes near 4 MiB (4,096 lines of at most 579 bytes), so a file at the
        // bound is refused too, by its line form rather than its size.
        {"4,194,304 bytes", valid + std::string(4'194'304 - valid.size() - 1, '#') + "\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The same context is reused and only the manifest is rewritten, so each failure comes
        // from the manifest text alone.
        context.writeManifestText(text);
        EXPECT_EQ(context.failure(), context.rootError(invalidManifest));
    }

    // A well-formed manifest of the largest size in lines decodes, then fails the inventory.
    context.writeManifestText(repeatedLines(4'096));
    // Those 4,096 lines name files that do not exist, so decoding succeeds and the inventory
    // comparison fails instead.
    EXPECT_EQ(context.failure(), context.rootError(inventoryMismatch));
    // Restoring the original text proves the context itself was never damaged.
    context.writeManifestText(valid);
    EXPECT_EQ(context.failure(), std::nullopt);
}

TEST(RuntimeBuildContextVerifierIntegrationTests, TheManifestMustBeARegularFile) {
    Context context;
    const auto manifest = context / std::string(RuntimeBuildContextVerifier::manifestName);
    // A missing manifest is reported as invalid, not as an inventory problem.
    fs::rename(manifest, context / "elsewhere");
    EXPECT_EQ(context.failure(), context.rootError(invalidManifest));

    // A link to a valid manifest is still refused.
    fs::create_symlink(context / "elsewhere", manifest);
    EXPECT_EQ(context.failure(), context.rootError(invalidManifest));
    fs::remove(manifest);

    // A named pipe at the manifest path.
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    EXPECT_EQ(context.failure(), context.rootError(invalidManifest));
    fs::remove(manifest);

    // A directory at the manifest path.
    fs::create_directory(manifest);
    EXPECT_EQ(context.failure(), context.rootError(invalidManifest));
}

// '-' (0x2D) sorts before '/' (0x2F) as bytes, so "a-b" must be listed before "a/b".
TEST(RuntimeBuildContextVerifierIntegrationTests, ByteOrderPutsHyphenBeforeSlash) {
    Context context;
    context.write("a-b", "hyphen");
    context.write("a/b", "slash");
    context.writeManifest();
    EXPECT_EQ(context.failure(), std::nullopt);
    const auto text = context.manifestText();
    const auto hyphen = text.find("  a-b\n");
    const auto slash = text.find("  a/b\n");
    ASSERT_LT(hyphen, slash);
    // Swap the two lines: "a/b" before "a-b" is out of order.
    const auto hyphenLine = text.substr(hyphen - 64, 70);
    const auto slashLine = text.substr(slash - 64, 70);
    auto swapped = text;
    // Both lines have the same length, so replacing the later one first leaves the earlier offset
    // valid.
    swapped.replace(slash - 64, 70, hyphenLine);
    swapped.replace(hyphen - 64, 70, slashLine);
    context.writeManifestText(swapped);
    // The swapped text still holds every correct digest, so the failure comes from ordering alone.
    EXPECT_EQ(context.failure(), context.rootError(invalidManifest));
}

TEST(RuntimeBuildContextVerifierIntegrationTests, RefusesUnsafeEntriesAnywhere) {
    struct Case {
        std::string name;
        std::function<void(Context&)> damage;
    };
    // Links of any kind, special files, names with spaces or bytes outside the allowed set, and
    // nesting past 64 levels are all refused as unsafe entries.
    const std::vector<Case> cases = {
        {"link to a listed file", [](Context& c) { fs::create_symlink("package.json", c / "alias.json"); }},
        {"link deep inside", [](Context& c) { fs::create_symlink("Containerfile", c / "desktop/Runtime/alias"); }},
        {"link to a directory", [](Context& c) { fs::create_directory_symlink("desktop", c / "linked"); }},
        {"dangling link", [](Context& c) { fs::create_symlink("absent", c / "desktop/dangling"); }},
        {"named pipe", [](Context& c) { ::mkfifo((c / "desktop/pipe").c_str(), 0600); }},
        {"file name with a space", [](Context& c) { c.write("desktop/a file", "x"); }},
        {"directory name with a space", [](Context& c) { c.write("a dir/file", "x"); }},
        {"file name outside the set", [](Context& c) { c.write("caf\xc3\xa9", "x"); }},
        {"level 65",
         [](Context& c) {
             // Creates 65 directories named "d", one inside the next, below the root.
             fs::path deep = c.root();
             for (int level = 1; level <= 65; ++level) deep /= "d";
             fs::create_directories(deep);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Context context;
        testCase.damage(context);  // after the manifest was written: nothing else is at fault
        EXPECT_EQ(context.failure(), context.rootError(unsafeEntry));
    }
}

TEST(RuntimeBuildContextVerifierIntegrationTests, SixtyFourLevelsAreAllowed) {
    Context context;
    std::string deep;
    for (int level = 1; level <= 64; ++level) deep += "d/";
    context.write(deep + "leaf", "deepest file");  // its directory is at level 64
    // The manifest is rewritten so that only depth can fail.
    context.writeManifest();
    EXPECT_EQ(context.failure(), std::nullopt);
}

TEST(RuntimeBuildContextVerifierIntegrationTests, CountsEveryEntryUpTo8192) {
    // The valid context has 10 entries: 6 files, 3 directories and the manifest.
    Context context;
    // Adds 8,182 empty directories, bringing the total to exactly 8,192. Directories are not
    // listed in the manifest, so it needs no rewrite.
    for (int index = 0; index < 8'192 - 10; ++index) fs::create_directory(context / ("e" + std::to_string(index)));
    EXPECT_EQ(context.failure(), std::nullopt);
    fs::create_directory(context / "one-more");
    // The 8,193rd entry is refused as unsafe even though it is only an unlisted directory.
    EXPECT_EQ(context.failure(), context.rootError(unsafeEntry));
}

TEST(RuntimeBuildContextVerifierIntegrationTests, HoldsAtMost4096Files) {
    Context context;
    // Writes 4,090 files, which with the six required files makes 4,096 listed files.
    for (int index = 0; index < 4'096 - 6; ++index) context.write("files/f" + std::to_string(index), "x");
    context.writeManifest();
    EXPECT_EQ(context.failure(), std::nullopt);
    context.write("files/one-more", "x");
    // The 4,097th file is unlisted, yet the error is an unsafe entry rather than an inventory
    // mismatch.
    EXPECT_EQ(context.failure(), context.rootError(unsafeEntry));
}

TEST(RuntimeBuildContextVerifierIntegrationTests, TheInventoryMustMatchTheManifest) {
    {
        SCOPED_TRACE("unlisted hidden file");
        Context context;
        // Hidden files are not skipped; an unlisted one fails the inventory.
        context.write(".env", "SECRET=1");
        EXPECT_EQ(context.failure(), context.rootError(inventoryMismatch));
    }
    {
        SCOPED_TRACE("listed file missing");
        Context context;
        context.write("extra.txt", "x");
        context.writeManifest();
        // A listed file that no longer exists also fails the inventory.
        fs::remove(context / "extra.txt");
        EXPECT_EQ(context.failure(), context.rootError(inventoryMismatch));
    }
    {
        SCOPED_TRACE("manifest name inside a subdirectory is an ordinary file");
        Context context;
        // Only the root manifest name is special; the nested file must be listed like any other.
        context.write("desktop/ContainerRuntime.MANIFEST.sha256", "nested");
        EXPECT_EQ(context.failure(), context.rootError(inventoryMismatch));
        context.writeManifest();
        EXPECT_EQ(context.failure(), std::nullopt);
    }
    {
        SCOPED_TRACE("listed hidden file");
        Context context;
        // A hidden file that is listed is accepted.
        context.write(".config/settings", "x");
        context.writeManifest();
        EXPECT_EQ(context.failure(), std::nullopt);
    }
}

TEST(RuntimeBuildContextVerifierIntegrationTests, OneChangedByteFailsWithTheContextPath) {
    Context context;
    // A one-byte version change keeps the JSON valid, so only the digest fails, and the error
    // names the root, not the file.
    context.write("desktop/Runtime/tools/package.json", R"({"name":"tools","version":"1.0.1"})");
    EXPECT_EQ(context.failure(), context.rootError(digestMismatch));
}

TEST(RuntimeBuildContextVerifierIntegrationTests, EachRequiredFileIsChecked) {
    struct Case {
        std::string file;
        std::string contents;
        std::string reason;
    };
    // Reasons for JSON files; these errors name the file that failed.
    const std::string notObject = "the required package manifest or lockfile is not a JSON object";
    const std::string noIdentity = "the required package manifest or lockfile has no package identity";
    const std::string notV3 = "the required npm lockfile is not lockfileVersion 3";
    // Whitespace-only or zero-length text counts as empty, and a broken UTF-8 sequence is refused.
    // For lockfiles, a missing version fails identity, while a lockfileVersion of 2 or "3" and a
    // "packages" that is missing or an array fail the version 3 check.
    const std::vector<Case> cases = {
        {"desktop/Runtime/Containerfile", " \n\t\r\n", "the required Containerfile is empty or not UTF-8"},
        {"desktop/Runtime/Containerfile", "", "the required Containerfile is empty or not UTF-8"},
        {"desktop/Runtime/container-entrypoint.sh", "#!/bin/sh\n\xc3\x28\n",
         "the required runtime entrypoint is empty or not UTF-8"},
        {"desktop/Runtime/container-entrypoint.sh", "\xe3\x80\x80\n",
         "the required runtime entrypoint is empty or not UTF-8"},
        {"package.json", R"([{"name":"runtime","version":"1.0.0"}])", notObject},
        {"package.json", R"({"name":"runtime",)", notObject},
        {"package.json", R"({"name":"runtime","version":1})", noIdentity},
        {"package.json", R"({"name":"","version":"1.0.0"})", noIdentity},
        {"package-lock.json", R"({"name":"runtime","lockfileVersion":3,"packages":{}})", noIdentity},
        {"package-lock.json", R"({"name":"runtime","version":"1.0.0","lockfileVersion":2,"packages":{}})", notV3},
        {"package-lock.json", R"({"name":"runtime","version":"1.0.0","lockfileVersion":"3","packages":{}})", notV3},
        {"desktop/Runtime/tools/package.json", "42", notObject},
        {"desktop/Runtime/tools/package-lock.json", R"({"name":"tools","version":"1.0.0","lockfileVersion":3})", notV3},
        {"desktop/Runtime/tools/package-lock.json",
         R"({"name":"tools","version":"1.0.0","lockfileVersion":3,"packages":[]})", notV3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.file + ": " + testCase.contents);
        Context context;
        // Overwrites one required file with bad contents.
        context.write(testCase.file, testCase.contents);
        context.writeManifest();  // the digest matches: only the content test can fail
        EXPECT_EQ(context.failure(), AppleContainerImageInstallerError::invalidBuildContext(
                                         (context / testCase.file).string(), testCase.reason));
    }

    Context context;
    // A lockfileVersion of 3.0 is accepted like 3, and extra package.json keys are allowed.
    context.write("package-lock.json", R"({"name":"runtime","version":"1.0.0","lockfileVersion":3.0,"packages":{}})");
    context.write("package.json", R"({"name":"runtime","version":"1.0.0","private":true,"extra":[1,2]})");
    context.writeManifest();
    EXPECT_EQ(context.failure(), std::nullopt);
}

TEST(RuntimeBuildContextVerifierIntegrationTests, ARequiredFileMustExistAsARegularFile) {
    {
        Context context;
        // The manifest is rewritten after the removal, so the inventory matches and only the
        // required-file check can fail.
        fs::remove(context / "desktop/Runtime/container-entrypoint.sh");
        context.writeManifest();
        EXPECT_EQ(context.failure(), AppleContainerImageInstallerError::invalidBuildContext(
                                         (context / "desktop/Runtime/container-entrypoint.sh").string(),
                                         "a required build file is missing or unreadable"));
    }
    {
        Context context;
        fs::remove(context / "package.json");
        // package.json becomes a directory holding a file, so the name exists but is not a regular
        // file.
        context.write("package.json/inner", "{}");
        context.writeManifest();
        EXPECT_EQ(context.failure(), AppleContainerImageInstallerError::invalidBuildContext(
                                         (context / "package.json").string(),
                                         "a required build file must be a regular file and not a symbolic link"));
    }
    {
        Context context;
        // With the whole tools directory gone, the error names tools/package.json rather than its
        // lockfile.
        fs::remove_all(context / "desktop/Runtime/tools");
        context.writeManifest();
        EXPECT_EQ(context.failure(), AppleContainerImageInstallerError::invalidBuildContext(
                                         (context / "desktop/Runtime/tools/package.json").string(),
                                         "a required build file is missing or unreadable"));
    }
}

// The static rule on its own: at most 512 bytes, no empty, leading, doubled or trailing slash, no
// "." or ".." component, and no space, backslash, colon or non-ASCII byte. Letters, digits, '.',
// '-', '_' and hidden names are allowed.
TEST(RuntimeBuildContextVerifierIntegrationTests, PathSafetyRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"package.json", true},
        {".hidden/file", true},
        {"a/b-c_d.E9", true},
        {std::string(512, 'a'), true},
        {std::string(513, 'a'), false},
        {"", false},
        {"/abs", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {"a b", false},
        {"a\\b", false},
        {"a:b", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [path, safe] : cases) {
        EXPECT_EQ(RuntimeBuildContextVerifier::isSafeManifestRelativePath(path), safe) << path;
    }
}
