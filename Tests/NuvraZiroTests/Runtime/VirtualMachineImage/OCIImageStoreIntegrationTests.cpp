/*
 * Builds a two-layer OCI image with the project's make-oci-layout script. It packs the image with
 * a kernel and a gzipped init file system into a materials directory whose manifest lists each
 * file's SHA-256. The materials are then expanded through EmbeddedRuntimeStore in a child process
 * running with the ids of the temporary directory's owner, as an unprivileged user would. The
 * expansion's JSON stamp is checked for the image's configuration, and the resulting rootfs.ext4
 * is read back with debugfs to check sizes, modes, owners, whiteouts, links and contents.
 * writeFile and run prepare the inputs; listing and catFile read the image without mounting it.
 */
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcessAnswer.hpp"
#include "DescribedErrorPrinting.hpp"
#include "FileContents.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"
#include "RuntimeFileOwner.hpp"
#include "Support/SHA256Digest.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

namespace nz {
namespace {

using test::answerFromChild;
using test::fileContents;
using test::RuntimeFileOwner;
using test::TemporaryDirectory;

// Parent directories are made first, and the mode is set after the contents are written, so a mode
// without write permission, such as 0400, does not stop the write.
void writeFile(const std::filesystem::path& path, const std::string& contents, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    std::filesystem::permissions(path, mode);
}

void run(const std::string& executable, std::vector<std::string> arguments) {
    // The command's environment holds only PATH; a nonzero exit status fails the test with the
    // command's standard error.
    Subprocess::Options options{executable, std::move(arguments), {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
    const auto output = Subprocess::run(options);
    ASSERT_EQ(output.termination.status, 0) << executable << ": " << output.standardError;
}

// "name" -> "mode uid gid" of the entries of one directory of an ext4 image.
std::map<std::string, std::string> listing(const std::filesystem::path& image, const std::string& directory) {
    // debugfs reads the image file directly, and ls -l prints one line per entry of the directory.
    Subprocess::Options options{"/usr/sbin/debugfs", {"-R", "ls -l " + directory, image.string()}, {}, std::nullopt};
    const auto output = Subprocess::run(options);
    std::map<std::string, std::string> result;
    for (const auto& line : splitLines(output.standardOutput)) {
        std::istringstream fields(line);
        std::string inode, mode, type, uid, gid, size, date, time, name;
        // Eight whitespace-separated fields come before the name, and lines with fewer are
        // skipped. The name is the rest of the line, so a name with spaces stays whole.
        if (!(fields >> inode >> mode >> type >> uid >> gid >> size >> date >> time)) continue;
        std::getline(fields >> std::ws, name);
        // The mode is kept as debugfs prints it, in octal with the file type included, such as
        // 40755 for a directory.
        result[name] = mode + " " + uid + " " + gid;
    }
    return result;
}

std::string catFile(const std::filesystem::path& image, const std::string& path) {
    Subprocess::Options options{"/usr/sbin/debugfs", {"-R", "cat " + path, image.string()}, {}, std::nullopt};
    return Subprocess::run(options).standardOutput;
}

// Runs the expansion in a child process with the given ids (when they differ from ours), as the
// application runs it: an unprivileged user. Answers the stamp or the error's description.
std::string expandAs(std::uint32_t uid, std::uint32_t gid, const std::filesystem::path& materials,
                     const std::filesystem::path& expansion) {
    return answerFromChild(
        [&]() -> std::string {
            // The ids change only when the effective uid differs from uid. Supplementary groups
            // are dropped and the gid is set before the uid, because once setresuid gives up root
            // the process may no longer change its groups or gid.
            if (::geteuid() != uid &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
                return "cannot change ids";
            }
            try {
                // A successful expansion answers its stamp as JSON, beginning with "{". A
                // DescribedError or any other exception answers a prefixed description instead,
                // which the test prints when the stamp check fails.
                return EmbeddedRuntimeStore::system(URL::fileURL(materials.string(), true),
                                                    URL::fileURL(expansion.string(), true))
                    ->expandedRuntime()
                    .encodedJSON();
            } catch (const DescribedError& error) {
                return "error: " + error.description();
            } catch (const std::exception& error) {
                return std::string("exception: ") + error.what();
            }
        },
        600);
}

TEST(OCIImageStoreIntegrationTests, ExpandsARealImageAsAnUnprivilegedUser) {
    TemporaryDirectory root("nz-oci-expansion");
    const auto lower = root / "lower";
    const auto upper = root / "upper";
    using std::filesystem::perms;
    // The lower layer holds an executable, a setuid file, a private file, a file the upper layer
    // whites out, a directory the upper layer makes opaque, a read-only directory, a hard link and
    // a symbolic link.
    writeFile(lower / "bin" / "tool", "#!/bin/sh\necho tool\n", static_cast<perms>(0755));
    writeFile(lower / "bin" / "su", "setuid", static_cast<perms>(04755));
    writeFile(lower / "etc" / "secret", "secret", static_cast<perms>(0600));
    writeFile(lower / "etc" / "gone", "removed by the upper layer", static_cast<perms>(0644));
    writeFile(lower / "data" / "old", "emptied by an opaque whiteout", static_cast<perms>(0644));
    writeFile(lower / "locked" / "file", "inside an unwritable directory", static_cast<perms>(0400));
    // locked is made read-only only after its file is written. The upper layer still adds
    // locked/added below it, so the expansion must add an entry beneath a directory whose lower
    // mode forbids writing.
    std::filesystem::permissions(lower / "locked", static_cast<perms>(0555));
    std::filesystem::create_hard_link(lower / "bin" / "tool", lower / "bin" / "tool-link");
    std::filesystem::create_symlink("tool", lower / "bin" / "sh");
    writeFile(upper / "etc" / ".wh.gone", "", static_cast<perms>(0644));
    writeFile(upper / "data" / ".wh..wh..opq", "", static_cast<perms>(0644));
    writeFile(upper / "data" / "new", "from the upper layer", static_cast<perms>(0640));
    writeFile(upper / "home" / "user" / "notes", "user's", static_cast<perms>(0600));
    writeFile(upper / "locked" / "added", "added below a read-only directory", static_cast<perms>(0644));

    const auto materials = root / "materials";
    std::filesystem::create_directories(materials);
    // --owner comes after the lower layer and before the upper one. The listings show 1234:2345
    // only on upper-layer entries (home, data/new, locked/added), while lower entries stay 0 0.
    // The record must join the entrypoint and cmd into one command.
    run((test::sourceDirectory() / "scripts" / "guest" / "make-oci-layout").string(),
        {"--output",     (materials / "image.tar").string(),
         "--reference",  "registry.test/runtime:1",
         "--entrypoint", R"(["/bin/tool"])",
         "--cmd",        R"(["--serve","now"])",
         "--env",        "PATH=/bin",
         "--env",        "MODE=a=b",
         "--workdir",    "/home/user",
         "--layer",      lower.string(),
         "--owner",      "1234:2345",
         "--layer",      upper.string()});
    std::ofstream(materials / "kernel.bin") << "kernel";
    std::ofstream(root / "initfs.ext4") << "initfs";
    // -n leaves the original name and time out of the gzip header, and -k keeps the input file;
    // the result is then moved into materials.
    run("/usr/bin/gzip", {"-n", "-k", (root / "initfs.ext4").string()});
    std::filesystem::rename(root / "initfs.ext4.gz", materials / "initfs.ext4.gz");
    {
        // The manifest names the image reference, then gives each material's SHA-256 in hex beside
        // its file name.
        std::ofstream manifest(materials / "manifest.txt");
        manifest << "image registry.test/runtime:1\n";
        for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) {
            manifest << SHA256Digest::hex(fileContents(materials / name)) << " " << name << "\n";
        }
    }
    const RuntimeFileOwner owner(root.path());
    const auto expansion = root / "expansion";

    const auto stamp = expandAs(owner.userID(), owner.groupID(), materials, expansion);
    // Only the first character is compared, so a refusal fails here with the whole answer printed.
    ASSERT_EQ(stamp.substr(0, 1), "{") << stamp;
    const auto record = ExpandedEmbeddedRuntime::decodeJSON(stamp);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entrypoint, (std::vector<std::string>{"/bin/tool", "--serve", "now"}));
    EXPECT_EQ(record->imageEnvironment, (std::vector<std::string>{"PATH=/bin", "MODE=a=b"}));
    EXPECT_EQ(record->workingDirectory, "/home/user");
    EXPECT_EQ(record->imageReference, "registry.test/runtime:1");
    EXPECT_FALSE(std::filesystem::exists(expansion / ".expansion-scratch"));

    const auto image = expansion / "rootfs.ext4";
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    // The image's size is 8 GiB (8589934592 = 8 × 1024³), yet fewer than 512 MiB of blocks are
    // allocated to it.
    EXPECT_EQ(status.st_size, 8589934592);
    EXPECT_LT(status.st_blocks * 512, 512 * 1024 * 1024);  // sparse
    EXPECT_EQ(status.st_uid, owner.userID());

    const auto top = listing(image, "/");
    // Lower-layer entries had no --owner and come out as 0 0.
    EXPECT_EQ(top.at("bin"), "40755 0 0");
    EXPECT_EQ(top.at("home"), "40755 1234 2345");
    EXPECT_EQ(top.at("locked"), "40755 1234 2345");  // the upper layer declares it again
    const auto bin = listing(image, "/bin");
    EXPECT_EQ(bin.at("tool"), "100755 0 0");
    // 104755 keeps the setuid bit, and the hard link has tool's mode and owner.
    EXPECT_EQ(bin.at("su"), "104755 0 0");
    EXPECT_EQ(bin.at("sh"), "120777 0 0");
    EXPECT_EQ(bin.at("tool-link"), "100755 0 0");
    const auto etc = listing(image, "/etc");
    EXPECT_EQ(etc.at("secret"), "100600 0 0");
    // Both the whited-out file and the whiteout marker itself are absent from the image.
    EXPECT_EQ(etc.count("gone"), 0u);
    EXPECT_EQ(etc.count(".wh.gone"), 0u);
    const auto data = listing(image, "/data");
    EXPECT_EQ(data.count("old"), 0u);
    EXPECT_EQ(data.count(".wh..wh..opq"), 0u);
    EXPECT_EQ(data.at("new"), "100640 1234 2345");
    EXPECT_EQ(listing(image, "/home/user").at("notes"), "100600 1234 2345");
    const auto locked = listing(image, "/locked");
    EXPECT_EQ(locked.at("file"), "100400 0 0");
    EXPECT_EQ(locked.at("added"), "100644 1234 2345");
    EXPECT_EQ(catFile(image, "/bin/tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(catFile(image, "/data/new"), "from the upper layer");
}

}  // namespace
}  // namespace nz
