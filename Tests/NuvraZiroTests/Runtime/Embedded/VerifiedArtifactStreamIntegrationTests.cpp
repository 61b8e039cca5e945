#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "FileContents.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/Embedded/VerifiedArtifactStream.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::fileContents;
using test::TemporaryDirectory;
using test::thrownError;

// Writes an uncompressed tar entry by entry, so a test can give it shapes no tree on disk needs
// to hold first.
class TarWriter {
public:
    explicit TarWriter(const std::filesystem::path& path) : archive_(archive_write_new()) {
        archive_write_set_format_pax_restricted(archive_);
        archive_write_open_filename(archive_, path.c_str());
    }
    ~TarWriter() { archive_write_free(archive_); }
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    void directory(const std::string& path) { add(path, AE_IFDIR, ""); }
    void file(const std::string& path, const std::string& contents) { add(path, AE_IFREG, contents); }
    void close() { archive_write_close(archive_); }

private:
    void add(const std::string& path, unsigned type, const std::string& contents) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
        ASSERT_EQ(archive_write_header(archive_, entry), ARCHIVE_OK) << archive_error_string(archive_);
        archive_entry_free(entry);
        if (!contents.empty()) archive_write_data(archive_, contents.data(), contents.size());
    }

    struct archive* archive_;
};

// What everything below root takes on the host: allocated bytes and entries.
struct Usage {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
};

Usage usage(const std::filesystem::path& root) {
    Usage result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) continue;
        result.bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
        ++result.entries;
    }
    return result;
}

struct Unpack {
    TemporaryDirectory root{"nz-untar"};
    std::filesystem::path archive = root / "image.tar";
    std::filesystem::path layout = root / "layout";

    Unpack() { std::filesystem::create_directories(layout); }

    void run() {
        const auto file = openRegularFileForReading(archive);
        VerifiedArtifactStream stream("image.tar", file.get(), SHA256Digest::hex(fileContents(archive)));
        untarArtifact(stream, layout);
    }
};

std::string digestName(int index) { return SHA256Digest::hex("blob " + std::to_string(index)); }

TEST(VerifiedArtifactStreamIntegrationTests, LayoutsUnpackWithOrWithoutTheirDirectoryEntries) {
    // As "tar -cf layout.tar -C layout ." writes one, and as tools that list files only do.
    for (const bool directoryEntries : {true, false}) {
        SCOPED_TRACE(directoryEntries ? "with directory entries" : "files only");
        Unpack unpack;
        std::vector<std::pair<std::string, std::string>> files{
            {"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
            {"index.json", R"({"schemaVersion":2,"manifests":[]})"},
        };
        // Manifests and configurations of a few platforms, and one layer of each.
        for (int index = 0; index < 24; ++index) {
            files.emplace_back("blobs/sha256/" + digestName(index),
                               std::string(index % 3 == 2 ? 200 * 1024 + index : 300 + 40 * index, 'b'));
        }
        {
            TarWriter tar(unpack.archive);
            if (directoryEntries) {
                tar.directory("./");
                tar.directory("./blobs/");
                tar.directory("./blobs/sha256/");
            }
            for (const auto& [path, contents] : files) tar.file((directoryEntries ? "./" : "") + path, contents);
            tar.close();
        }

        ASSERT_NO_THROW(unpack.run());

        for (const auto& [path, contents] : files) EXPECT_EQ(fileContents(unpack.layout / path), contents) << path;
        EXPECT_EQ(usage(unpack.layout).entries, files.size() + 2);
    }
}

// The bombs are scaled down: their archives are far below the fixed allowance's reach only when
// they hold hundreds of entries, which an unbounded unpack turns into tens of megabytes.
TEST(VerifiedArtifactStreamIntegrationTests, EntriesAreChargedWhatTheyCostOnTheHost) {
    struct Case {
        const char* name;
        std::function<void(TarWriter&)> write;
        std::string reason;
    };
    std::string chain;
    for (std::size_t level = 0; level + 1 < UntarBudget::depthLimit; ++level) chain += "/d";
    const std::vector<Case> cases{
        {"nested directories implied by deep files",
         [&](TarWriter& tar) {
             for (int index = 0; index < 300; ++index) tar.file("n" + std::to_string(index) + chain, "x");
         },
         " unpacks to more than it holds"},
        {"nested directories",
         [&](TarWriter& tar) {
             for (int index = 0; index < 300; ++index) tar.directory("n" + std::to_string(index) + chain + "/");
         },
         " unpacks to more than it holds"},
        {"sibling directories",
         [](TarWriter& tar) {
             for (int index = 0; index < 2000; ++index) tar.directory("s" + std::to_string(index) + "/");
         },
         " unpacks to more than it holds"},
        {"one-byte files",
         [](TarWriter& tar) {
             for (int index = 0; index < 2000; ++index) tar.file("f" + std::to_string(index), "x");
         },
         " unpacks to more than it holds"},
        {"empty files",
         [](TarWriter& tar) {
             for (int index = 0; index < 3000; ++index) tar.file("e" + std::to_string(index), "");
         },
         " unpacks to more entries than its size allows"},
        {"one entry too deep", [&](TarWriter& tar) { tar.directory("deep" + chain + "/d/d/"); },
         " holds an entry deeper than " + std::to_string(UntarBudget::depthLimit) + " levels: deep/d/d"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Unpack unpack;
        {
            TarWriter tar(unpack.archive);
            testCase.write(tar);
            tar.close();
        }
        const auto budget = UntarBudget::forArchive(std::filesystem::file_size(unpack.archive));

        const auto error = thrownError<EmbeddedRuntimeError>([&] { unpack.run(); });

        if (error) {
            EXPECT_EQ(error->errorCase(), EmbeddedRuntimeError::Case::expansionFailed);
            EXPECT_TRUE(error->text().starts_with("image.tar" + testCase.reason)) << error->text();
        } else {
            ADD_FAILURE() << "unpacked";
        }
        const auto used = usage(unpack.layout);
        EXPECT_LE(used.bytes, budget.bytes);
        EXPECT_LE(used.entries, budget.entries);
    }
}

}  // namespace
}  // namespace nz
