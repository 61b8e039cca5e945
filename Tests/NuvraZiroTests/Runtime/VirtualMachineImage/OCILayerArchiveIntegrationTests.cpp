// Layer blobs read as the tar archives their media types name, and nothing else: no outside
// decompressor ever starts, whatever the blob's first bytes claim.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>

#include "DescribedErrorPrinting.hpp"
#include "FileContents.hpp"
#include "RawTar.hpp"
#include "Runtime/VirtualMachineImage/OCILayerArchive.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/ScopeExit.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::fileContents;
using test::RawTar;
using test::TemporaryDirectory;

constexpr const char* tarType = "application/vnd.oci.image.layer.v1.tar";
constexpr const char* gzipType = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr const char* zstdType = "application/vnd.oci.image.layer.v1.tar+zstd";

// "" when the whole layer reads and matches its digest, else the error.
std::string readLayer(const std::filesystem::path& blob, const std::string& mediaType) {
    // Only VirtualMachineImageError is turned into text. Any other exception escapes readLayer,
    // and gtest reports it as a failure of the test.
    try {
        // The expected digest is computed from the blob's own bytes, so a digest mismatch never
        // explains a refusal in these tests. Only the format and the media type are under test.
        OCILayerArchive layer(blob, "sha256:" + SHA256Digest::hex(fileContents(blob)), mediaType);
        while (layer.nextEntry()) {
            const void* block = nullptr;
            std::size_t size = 0;
            std::int64_t offset = 0;
            // Every data block of every entry is drained, so finish() runs only after the whole
            // stream has been consumed.
            while (layer.nextData(block, size, offset)) {
            }
        }
        layer.finish();
        return "";
    } catch (const VirtualMachineImageError& error) {
        return error.description();
    }
}

class OCILayerArchiveIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from this plain layer: a tar holding the single file "f". compressed()
        // reads it back as its input, and the first two tests use it as the uncompressed blob.
        std::ofstream(root / "layer.tar", std::ios::binary) << RawTar().file("f", "layer contents\n").bytes();
    }
    // The plain layer through a compressor of the host ("{}" stands for the plain layer).
    std::filesystem::path compressed(const std::string& name, const std::string& command) {
        const auto blob = root / name;
        // Single quotes keep the shell from splitting or expanding the temporary path.
        const auto plain = "'" + (root / "layer.tar").string() + "'";
        std::string line = command;
        line.replace(line.find("{}"), 2, plain);
        // The compressor's output is redirected into the blob. EXPECT rather than ASSERT lets the
        // test go on and report its own failures as well, with the command line shown.
        EXPECT_EQ(std::system((line + " > '" + blob.string() + "'").c_str()), 0) << line;
        return blob;
    }
    // Writes bytes exactly as given, for blobs that no host tool produces or that RawTar builds.
    // It overwrites any earlier file of the same name.
    std::filesystem::path withBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(root / name, std::ios::binary) << bytes;
        return root / name;
    }

    // Constructed with the fixture, before SetUp runs, so SetUp can already write into it.
    TemporaryDirectory root{"nz-layer-archive"};
};

TEST_F(OCILayerArchiveIntegrationTests, ReadsEachMediaTypeInItsOwnCompression) {
    const auto plain = root / "layer.tar";
    const auto gzip = compressed("layer.tar.gz", "/usr/bin/gzip -n -c {}");
    const auto zstd = compressed("layer.tar.zst", "/usr/bin/zstd -q -c {}");
    // The same blob is read under every media type name that should map to its compression,
    // including the Docker gzip name. A plain blob is only ever read under a plain tar type here.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {plain, tarType},
        {plain, "application/vnd.oci.image.layer.nondistributable.v1.tar"},
        {gzip, gzipType},
        {gzip, "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip"},
        {gzip, "application/vnd.docker.image.rootfs.diff.tar.gzip"},
        {zstd, zstdType},
        {zstd, "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd"},
    };
    for (const auto& [blob, mediaType] : cases) {
        SCOPED_TRACE(blob.filename().string() + " as " + mediaType);
        EXPECT_EQ(readLayer(blob, mediaType), "");
    }
}

TEST_F(OCILayerArchiveIntegrationTests, RefusesABlobOtherThanItsMediaTypeSays) {
    const auto plain = root / "layer.tar";
    const auto gzip = compressed("layer.tar.gz", "/usr/bin/gzip -n -c {}");
    const auto zstd = compressed("layer.tar.zst", "/usr/bin/zstd -q -c {}");
    // The first gzip's output is piped into a second gzip, which gives a gzip stream whose content
    // is itself gzip.
    const auto twice = compressed("layer.tar.gz.gz", "/usr/bin/gzip -n -c {} | /usr/bin/gzip -n -c");
    struct Case {
        std::filesystem::path blob;
        std::string mediaType;
        std::string message;
    };
    // The first case checks the whole sentence including the media type. The rest check only the
    // part of the message before the type, so they hold whatever type is named.
    const std::vector<Case> cases{
        {gzip, tarType, "is compressed with gzip, not as its media type " + std::string(tarType) + " says"},
        {gzip, zstdType, "is compressed with gzip, not as its media type"},
        {zstd, tarType, "is compressed with zstd, not as its media type"},
        {zstd, gzipType, "is compressed with zstd, not as its media type"},
        {plain, gzipType, "is uncompressed, not as its media type"},
        {plain, zstdType, "is uncompressed, not as its media type"},
        {twice, gzipType, "is compressed with gzip more than once"},
        {gzip, "application/vnd.oci.image.layer.v1.tar+xz", "has the unsupported media type"},
        {plain, "application/octet-stream", "has the unsupported media type"},
        {plain, "", "has the unsupported media type"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.blob.filename().string() + " as " + testCase.mediaType);
        const auto answer = readLayer(testCase.blob, testCase.mediaType);
        // If a refused blob had read cleanly, answer would be "". Searching "" for a non-empty
        // message gives npos, so that also fails.
        EXPECT_NE(answer.find(testCase.message), std::string::npos) << answer;
    }
}

// Decompressors the host may have (or that a user's PATH may offer) stand in as scripts that
// leave a mark: a blob in their format is refused under every layer media type, and none runs.
TEST_F(OCILayerArchiveIntegrationTests, NoOtherCompressionIsReadAndNoProgramStarts) {
    // Four blobs come from real host compressors. The other five are hand-written leading bytes
    // followed by 64 filler bytes, for formats without a compressor run here.
    const std::vector<std::filesystem::path> blobs{
        compressed("layer.tar.xz", "/usr/bin/xz -c {}"),
        compressed("layer.tar.lzma", "/usr/bin/xz --format=lzma -c {}"),
        compressed("layer.tar.bz2", "/usr/bin/bzip2 -c {}"),
        compressed("layer.tar.lz4", "/usr/bin/lz4 -q -c {}"),
        withBytes("layer.tar.lzo", std::string("\x89LZO\x00\r\n\x1a\n", 9) + std::string(64, 'x')),
        withBytes("layer.tar.lrz", std::string("LRZI\x00\x06", 6) + std::string(64, 'x')),
        withBytes("layer.tar.grz", std::string("GRZipII\x00\x02\x04:)", 12) + std::string(64, 'x')),
        withBytes("layer.tar.lz", std::string("LZIP\x01\x0c", 6) + std::string(64, 'x')),
        withBytes("layer.tar.Z", std::string("\x1f\x9d\x90", 3) + std::string(64, 'x')),
    };
    const auto bin = root / "bin";
    const auto marks = root / "marks";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(marks);
    for (const char* program : {"lzop",   "lrzip", "grzip",   "xz",     "unxz",     "xzcat",      "lzma",    "unlzma",
                                "lzcat",  "bzip2", "bunzip2", "bzcat",  "lz4",      "unlz4",      "lzip",    "gzip",
                                "gunzip", "zcat",  "zstd",    "unzstd", "compress", "uncompress", "uudecode"}) {
        std::ofstream(bin / program) << "#!/bin/sh\n: > '" << (marks / program).string()
                                     << "'\ncat > /dev/null\nexit 1\n";
        // owner_all replaces the file's permissions with read, write and execute for the owner
        // alone, which is enough for the shell to run it.
        std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    }
    // getenv returns null when PATH is unset. In that case previousPath is "", and the restore
    // sets PATH to an empty string rather than unsetting it.
    const char* savedPath = std::getenv("PATH");
    const std::string previousPath = savedPath ? savedPath : "";
    ::setenv("PATH", (bin.string() + ":" + previousPath).c_str(), 1);
    // Restores PATH however the test body is left, including an early return from a failed ASSERT.
    ScopeExit restorePath([&] { ::setenv("PATH", previousPath.c_str(), 1); });

    // Nine blobs under three media types give 27 reads. Each must come back as a non-empty error,
    // whichever message it carries.
    for (const auto& blob : blobs) {
        for (const char* mediaType : {tarType, gzipType, zstdType}) {
            SCOPED_TRACE(blob.filename().string() + " as " + mediaType);
            EXPECT_NE(readLayer(blob, mediaType), "");
        }
    }
    restorePath.runNow();
    std::vector<std::string> ran;
    // Each file left in marks is named after a program that ran. Collecting the names puts them in
    // the failure message, and the empty vector expected means none ran.
    for (const auto& mark : std::filesystem::directory_iterator(marks)) ran.push_back(mark.path().filename());
    EXPECT_EQ(ran, std::vector<std::string>{});
}

// Runs check with the thread's locale set to name ("C", "C.UTF-8").
template <typename Check>
void inLocale(const char* name, const Check& check) {
    SCOPED_TRACE(name);
    // With no base locale (0), newlocale builds a fresh locale for all categories from name.
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    // A host without the named locale fails here. ASSERT returns from inLocale, so check is
    // skipped rather than run in the wrong locale.
    ASSERT_NE(locale, static_cast<locale_t>(0));
    // uselocale changes only the calling thread's locale and returns the one it replaces.
    const locale_t previous = ::uselocale(locale);
    // The previous locale is put back before the new one is freed, so the thread is never left
    // using a freed locale.
    ScopeExit restore([&] {
        ::uselocale(previous);
        ::freelocale(locale);
    });
    check();
}

// libarchive reads on past a header it could read only in part, warning or only noting an error,
// and keeps only its last error: the layer is refused, whatever the locale, also where a name it
// cannot convert is noted last.
TEST_F(OCILayerArchiveIntegrationTests, RefusesAHeaderReadOnlyInPart) {
    // Builds a raw pax header entry of type 'x' whose body is written verbatim. This allows
    // malformed records that paxHeader, which takes key and value pairs, would not produce.
    const auto special = [](const std::string& body) { return RawTar::Entry{"PaxHeader", 'x', 0644, "", body}; };
    RawTar nested;
    // Forty pax headers in a row before one file, past the limit of 32 named by the case below.
    for (int index = 0; index < 40; ++index) nested.paxHeader({{"comment", std::to_string(index)}});
    const std::string notUTF8 = "caf\xe9";
    // A valid access list with one "bogus" entry in the middle, so parsing gets part of the way
    // and then stops.
    const std::string halfRead = "user::rw-,user:1000:r--,bogus,group::r--,mask::r--,other::---";
    // In "11 novalue\n" the stated length is right (2 + 1 + 7 + 1 = 11 bytes), but the record has
    // no "=". "99 path=a\n" claims 99 bytes where only 10 follow. The 1048476 value bytes, with
    // key, "=", newline and length prefix, land just under 1,048,576 bytes.
    const std::vector<std::pair<std::string, RawTar>> cases{
        {"an attribute record of about 1 MiB",
         RawTar().paxHeader({{"SCHILY.xattr.user.big", std::string(1048476, 'v')}}).file("f", "x")},
        {"a malformed record length", RawTar().add(special("1x path=a\n")).file("f", "x")},
        {"a record without a value", RawTar().add(special("11 novalue\n")).file("f", "x")},
        {"a record longer than its header", RawTar().add(special("99 path=a\n")).file("f", "x")},
        {"more than 32 special headers in a row", nested.file("f", "x")},
        {"an unreadable sparse map", RawTar().paxHeader({{"GNU.sparse.map", "1,x"}}).file("f", "x")},
        // Read in part, it would make a 12,288-byte file of its first region alone.
        {"a sparse map read in part behind a name that is not UTF-8",
         RawTar()
             .paxHeader({{"GNU.sparse.map", "0,4096,8192,x"}, {"GNU.sparse.size", "12288"}, {"path", notUTF8}})
             .file("f", std::string(4096, 'x'))},
        {"an unknown sparse format",
         RawTar().paxHeader({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}}).file("f", "x")},
        {"an access control list it cannot parse",
         RawTar().paxHeader({{"SCHILY.acl.access", "garbage"}}).file("f", "x")},
        {"an access control list it parses in part",
         RawTar().paxHeader({{"SCHILY.acl.access", halfRead}}).file("f", "x")},
        {"an access control list parsed in part behind a name that is not UTF-8",
         RawTar().paxHeader({{"SCHILY.acl.default", halfRead}, {"path", notUTF8}}).directory("d/")},
        // Under C, a UTF-8 name that is not ASCII once warned too, after the list's error.
        {"an access control list it cannot parse behind a UTF-8 name",
         RawTar().paxHeader({{"SCHILY.acl.access", "garbage"}, {"path", "caf\xc3\xa9"}}).file("f", "x")},
    };
    // Every case runs under both locales, because which error libarchive keeps last can depend on
    // the locale.
    for (const char* locale : {"C", "C.UTF-8"}) {
        inLocale(locale, [&] {
            for (const auto& [name, layer] : cases) {
                SCOPED_TRACE(name);
                // Each case overwrites the same partial.tar before it is read.
                const auto answer = readLayer(withBytes("partial.tar", layer.bytes()), tarType);
                EXPECT_NE(answer.find("has an entry header that cannot be read whole"), std::string::npos) << answer;
            }
        });
    }
}

// libarchive refuses a GNU sparse map holding a number it cannot read without a word of why.
TEST_F(OCILayerArchiveIntegrationTests, SaysWhatIsWrongWithASparseMapItCannotRead) {
    const std::string why = "its sparse map holds an offset, size or count that is negative or not a decimal number";
    // Format 1.0 gives the map at the start of the entry's data, in lines of a 512-byte block.
    const auto format10 = [](const std::string& map) {
        return RawTar()
            .paxHeader({{"GNU.sparse.major", "1"},
                        {"GNU.sparse.minor", "0"},
                        {"GNU.sparse.name", "f"},
                        {"GNU.sparse.realsize", "8192"}})
            .file("GNUSparseFile.0/f", map + std::string(512 - map.size(), '\0') + "x");
    };
    // Format 0.1 gives offset,size pairs in the pax record: "-4096,1" is offset -4096 with size 1.
    // In format 1.0 the first line is the count, so "1\n-4096\n1\n" is one region at offset -4096
    // of size 1.
    const std::vector<std::pair<std::string, RawTar>> cases{
        {"format 0.1, a negative offset",
         RawTar().paxHeader({{"GNU.sparse.map", "-4096,1"}, {"GNU.sparse.size", "8192"}}).file("f", "x")},
        {"format 0.1, a size that is not a number",
         RawTar().paxHeader({{"GNU.sparse.map", "4096,x"}, {"GNU.sparse.size", "8192"}}).file("f", "x")},
        {"format 1.0, a negative offset", format10("1\n-4096\n1\n")},
        {"format 1.0, a negative size", format10("1\n4096\n-1\n")},
        {"format 1.0, a negative count", format10("-1\n")},
    };
    for (const auto& [name, layer] : cases) {
        SCOPED_TRACE(name);
        const auto answer = readLayer(withBytes("sparse.tar", layer.bytes()), tarType);
        // The reason must follow ": ", which places it after the rest of the message rather than
        // anywhere in it.
        EXPECT_NE(answer.find(": " + why), std::string::npos) << answer;
    }
}

// A UTF-8 name warns under no locale, so a sparse map or an access control list beside one is
// read as any other.
TEST_F(OCILayerArchiveIntegrationTests, ReadsSparseMapsAndAccessControlListsBesideUTF8NamesInAnyLocale) {
    // A non-ASCII UTF-8 name, mixing two-byte and three-byte sequences.
    const std::string name = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac";
    // The sparse map "8192,1" is one region of one byte at offset 8192 in a 12,288-byte file. The
    // stored data "x" is that byte, and the pax path replaces the name "placeholder".
    const auto blob = withBytes(
        "utf8.tar", RawTar()
                        .paxHeader({{"GNU.sparse.map", "8192,1"}, {"GNU.sparse.size", "12288"}, {"path", name}})
                        .file("placeholder", "x")
                        .paxHeader({{"SCHILY.acl.access", "user::rw-,user:1000:r--,group::r--,mask::r--,other::---"},
                                    {"path", name + "/acl"}})
                        .file("placeholder", "x")
                        .bytes());
    for (const char* locale : {"C", "C.UTF-8"}) {
        inLocale(locale, [&] {
            // Entries are only walked here, without reading data or calling finish(), so the
            // checks cover the headers alone.
            OCILayerArchive layer(blob, "sha256:" + SHA256Digest::hex(fileContents(blob)), tarType);
            auto* sparse = layer.nextEntry();
            ASSERT_TRUE(sparse);
            EXPECT_EQ(std::string(archive_entry_pathname(sparse)), name);
            // The size is the full sparse size from GNU.sparse.size, not the one stored byte.
            EXPECT_EQ(archive_entry_size(sparse), 12288);
            EXPECT_EQ(archive_entry_sparse_count(sparse), 1);
            auto* listed = layer.nextEntry();
            ASSERT_TRUE(listed);
            EXPECT_EQ(std::string(archive_entry_pathname(listed)), name + "/acl");
            EXPECT_NE(archive_entry_acl_types(listed), 0);
            // Exactly two entries: both pax headers are folded into the files that follow them.
            EXPECT_EQ(layer.nextEntry(), nullptr);
        });
    }
}

// Each entry's path and link target, as read.
std::vector<std::string> namesIn(const std::filesystem::path& blob) {
    std::vector<std::string> names;
    // Errors are not caught here. They propagate to the caller, where EXPECT_NO_THROW reports
    // them.
    OCILayerArchive layer(blob, "sha256:" + SHA256Digest::hex(fileContents(blob)), tarType);
    while (auto* entry = layer.nextEntry()) {
        // The hard-link target is preferred. The symlink target is consulted only when the entry
        // has no hard link, and an entry with neither gets no arrow.
        const char* link = archive_entry_hardlink(entry) ? archive_entry_hardlink(entry) : archive_entry_symlink(entry);
        names.push_back(std::string(archive_entry_pathname(entry)) + (link ? " -> " + std::string(link) : ""));
    }
    return names;
}

// Pax records name entries in UTF-8, or in any bytes for writers that copy them as they are:
// libarchive warns of a name the locale's character set cannot hold and keeps its bytes.
TEST_F(OCILayerArchiveIntegrationTests, ReadsNamesTheLocalesCharacterSetCannotHoldAsTheyAre) {
    const std::string utf8 = "caf\xc3\xa9/na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac";
    const std::string latin1 = "caf\xe9";
    // The pax records rename each "placeholder" entry and override the link targets given to
    // symbolicLink and hardLink. Non-ASCII uname and gname values ride along and must not stop the
    // read either.
    const auto blob = withBytes("names.tar", RawTar()
                                                 .directory("caf\xc3\xa9/")
                                                 .paxHeader({{"path", utf8}, {"uname", "\xc3\xa9"}})
                                                 .file("placeholder", "x")
                                                 .paxHeader({{"path", latin1}, {"gname", "\xe9"}})
                                                 .file("placeholder", "x")
                                                 .paxHeader({{"path", "link"}, {"linkpath", utf8}})
                                                 .symbolicLink("link", "placeholder")
                                                 .paxHeader({{"path", "hard"}, {"linkpath", latin1}})
                                                 .hardLink("hard", "placeholder")
                                                 .file("plain", "x")
                                                 .bytes());
    // Six entries in order: the UTF-8 directory, both renamed files, both links with their pax
    // targets, and the untouched "plain".
    const std::vector<std::string> expected{
        "caf\xc3\xa9/", utf8, latin1, "link -> " + utf8, "hard -> " + latin1, "plain",
    };
    for (const char* name : {"C", "C.UTF-8"}) {
        inLocale(name, [&] {
            std::vector<std::string> read;
            // The assignment sits inside EXPECT_NO_THROW, so a throw leaves read empty and the
            // comparison below fails too.
            EXPECT_NO_THROW(read = namesIn(blob));
            EXPECT_EQ(read, expected);
        });
    }
}

}  // namespace
}  // namespace nz
