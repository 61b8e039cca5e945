/*
 * Builds ext4 images from small host trees with the system ExtFilesystemBuilder, inspects them
 * with libext2fs and debugfs, and has e2fsck check each one read-only. Each test makes an Image,
 * which is a temporary tree plus an image path, and declares attributes by path through treeOf. It
 * then compares what the image holds in two ways: described gives debugfs's view of type, mode,
 * owner and device numbers, and deviceNodesIn lists device nodes directly through libext2fs. The
 * cases cover declared and undeclared entries, a hostile device-node path, refused placements and
 * thousands of nodes spread over many directory blocks.
 */
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/VirtualMachine/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::TemporaryDirectory;

constexpr std::uint64_t capacity = 64 * 1024 * 1024;

// Runs a program and answers only its standard output; when status is given, the termination
// status is stored there as well.
std::string run(const std::string& executable, std::vector<std::string> arguments, int* status = nullptr) {
    Subprocess::Options options{executable, std::move(arguments), {}, std::nullopt};
    const auto output = Subprocess::run(options);
    if (status) *status = output.termination.status;
    return output.standardOutput;
}

// Makes a directory chain below parent one name at a time, so the whole path may exceed PATH_MAX.
// The builder's tree of the entries a test lists by path.
ExtFilesystemEntryTree treeOf(const std::map<std::string, ExtFilesystemEntry>& entries) {
    ExtFilesystemEntryTree tree;
    for (const auto& [path, entry] : entries) tree.declare(path, entry);
    return tree;
}

// Each name is created and then opened relative to the descriptor of the one before it, so no call
// ever receives more than a single component; a failed mkdirat reports the name's length.
void makeDirectoryChain(const std::filesystem::path& parent, const std::string& chain) {
    FileDescriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    std::size_t start = 0;
    while (start < chain.size()) {
        auto end = chain.find('/', start);
        if (end == std::string::npos) end = chain.size();
        const auto name = chain.substr(start, end - start);
        ASSERT_EQ(::mkdirat(directory.get(), name.c_str(), 0700), 0) << name.size();
        directory = FileDescriptor(::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(directory);
        start = end + 1;
    }
}

// The inode number of a path in an image, found name by name (the path may hold any byte but NUL).
ext2_ino_t inodeNumber(const std::filesystem::path& image, const std::string& path) {
    // Inode 0 never names a file, so it doubles as the not-found answer, and the walk stops as
    // soon as a lookup fails.
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return 0;
    ext2_ino_t current = EXT2_ROOT_INO;
    // Starting at 1 skips the leading slash. Each lookup is given a length rather than a
    // terminated string, so a name may hold newlines or quotes.
    std::size_t start = 1;
    while (current != 0 && start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        ext2_ino_t next = 0;
        if (ext2fs_lookup(filesystem, current, path.data() + start, static_cast<int>(end - start), nullptr, &next) !=
            0) {
            next = 0;
        }
        current = next;
        start = end + 1;
    }
    ext2fs_close_free(&filesystem);
    return current;
}

// What debugfs reads from an inode: "Type: ... Mode: ... User: ... Group: ... Device: M:m".
std::string described(const std::filesystem::path& image, const std::string& path) {
    const auto number = inodeNumber(image, path);
    if (number == 0) return "missing";
    const auto stat = run("/usr/sbin/debugfs", {"-R", "stat <" + std::to_string(number) + ">", image.string()});
    std::istringstream lines(stat);
    std::string line, result;
    // Reads the first whitespace-separated token after a label on the current line, or an empty
    // string when the label is absent.
    const auto field = [&](const std::string& name) {
        const auto at = line.find(name);
        if (at == std::string::npos) return std::string();
        std::istringstream rest(line.substr(at + name.size()));
        std::string value;
        rest >> value;
        return value;
    };
    while (std::getline(lines, line)) {
        if (line.starts_with("Inode:")) {
            // The type may be two words, such as character special, so it is cut out between Type:
            // and Mode: and trimmed rather than read as a single token.
            const auto type = line.substr(line.find("Type:") + 5, line.find("Mode:") - line.find("Type:") - 5);
            result += "type " + std::string(type.substr(type.find_first_not_of(' '),
                                                        type.find_last_not_of(' ') - type.find_first_not_of(' ') + 1));
            result += " mode " + field("Mode:");
        } else if (line.starts_with("User:")) {
            result += " owner " + field("User:") + ":" + field("Group:");
        } else if (line.find("Device major/minor number:") != std::string::npos) {  // "(New-style) Device ..." too
            result += " device " + field("number:");
        }
    }
    return result;
}

// root is declared first, so it already exists when tree and image are derived from it; the
// constructor then creates the empty tree.
struct Image {
    TemporaryDirectory root{"nz-ext-builder"};
    std::filesystem::path tree = root / "tree";
    std::filesystem::path image = root / "disk.ext4";
    Image() { std::filesystem::create_directories(tree); }
};

TEST(ExtFilesystemBuilderIntegrationTests, GivesEveryEntryItsDeclaredAttributesAndMakesDeviceNodes) {
    Image disk;
    std::filesystem::create_directories(disk.tree / "etc");
    std::filesystem::create_directories(disk.tree / "home" / "user");
    std::filesystem::create_directories(disk.tree / "opt" / "undeclared");
    std::filesystem::create_directories(disk.tree / "dev");
    std::ofstream(disk.tree / "etc" / "shadow") << "secret";
    std::filesystem::create_symlink("../etc/shadow", disk.tree / "home" / "link");
    // The empty path declares the root. home and opt are never declared, and opt/undeclared exists
    // only on the host, so both must come out 0755 and owned by 0:0. home/user carries the setgid
    // bit and owners above 16 bits, and dev/wide's major of 300 is too large for a single byte.
    const std::map<std::string, ExtFilesystemEntry> entries{
        {"", {0, 0, 040750}},
        {"etc", {0, 0, 040755}},
        {"etc/shadow", {0, 42, 0100640}},
        {"home/user", {70000, 80000, 042700}},
        {"home/link", {5, 6, 0120777}},
        {"bin/sh", {0, 0, 0100755}},  // declared but absent from the tree: nothing to set
        {"dev/null", {0, 0, 020666, 1, 3}},
        {"dev/sda", {0, 6, 060660, 8, 0}},
        {"dev/wide", {0, 0, 020600, 300, 70000}},
    };

    ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, capacity);

    const std::map<std::string, std::string> expected{
        {"/", "type directory mode 0750 owner 0:0"},
        {"/etc", "type directory mode 0755 owner 0:0"},
        {"/etc/shadow", "type regular mode 0640 owner 0:42"},
        {"/home", "type directory mode 0755 owner 0:0"},
        {"/home/user", "type directory mode 02700 owner 70000:80000"},
        {"/home/link", "type symlink mode 0777 owner 5:6"},
        {"/opt/undeclared", "type directory mode 0755 owner 0:0"},
        {"/dev/null", "type character special mode 0666 owner 0:0 device 01:03"},
        {"/dev/sda", "type block special mode 0660 owner 0:6 device 08:00"},
        {"/dev/wide", "type character special mode 0600 owner 0:0 device 300:70000"},
    };
    for (const auto& [path, description] : expected) EXPECT_EQ(described(disk.image, path), description) << path;
    // bin/sh is declared but has no host file, so not even its directory is created.
    EXPECT_EQ(described(disk.image, "/bin"), "missing");
    int status = -1;
    // -f forces a full check and -n opens the image read-only, answering no to every question; a
    // status of 0 means no errors.
    const auto report = run("/usr/sbin/e2fsck", {"-f", "-n", disk.image.string()}, &status);
    EXPECT_EQ(status, 0) << report;
}

// debugfs read its command files in lines of at most 8,191 bytes and ran a piece that began with
// "!" as a shell command; a device node's directory is unbounded since it never exists on the host.
TEST(ExtFilesystemBuilderIntegrationTests, AHostileDeviceNodePathIsOnlyEverAName) {
    Image disk;
    const auto marker = disk.root / "ran";
    const std::string command = "!touch " + marker.string() + " #";
    // Names of 200 bytes up to where a command line would have been split, the command there.
    std::string directory;
    // split is 8191 minus the five bytes of the cd prefix, which gives 8186. Every 201st byte is a
    // slash, so the names are 200 bytes long, and the command starts where a line would have been
    // cut.
    const std::size_t split = 8191 - std::string("cd \"/").size();
    while (directory.size() < split) directory += (directory.size() % 201 == 200) ? '/' : 'a';
    directory += command;
    // Ten more names each carry the command again along with a newline and a double quote, so the
    // device's directory runs well past 8 KiB.
    for (int i = 0; i < 10; ++i) directory += "/b" + command + "\n\"" + command;
    ASSERT_GT(directory.size(), 8u * 1024);
    makeDirectoryChain(disk.tree, directory);
    const std::string device = directory + "/dev0";

    ExtFilesystemBuilder::system().build(disk.tree, treeOf({{device, {7, 8, 020644, 1, 5}}}), disk.image, capacity);

    // The marker would exist only if some part of the path had been run as a command.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(described(disk.image, "/" + device), "type character special mode 0644 owner 7:8 device 01:05");
    int status = -1;
    const auto report = run("/usr/sbin/e2fsck", {"-f", "-n", disk.image.string()}, &status);
    EXPECT_EQ(status, 0) << report;
}

TEST(ExtFilesystemBuilderIntegrationTests, RefusesDeviceNodesItCannotPlace) {
    struct Case {
        std::string name;
        std::string devicePath;
        ExtFilesystemEntry entry;
        std::string message;
        std::string earlierDevicePath = "";  // a node made before it in the same build
    };
    // A major of 4096 needs 13 bits and a minor of 1 << 20 needs 21, one bit past each limit; a
    // 256-byte name is one byte past ext4's 255.
    const std::vector<Case> cases{
        {"missing directory", "nowhere/null", {0, 0, 020666, 1, 3}, "is missing"},
        {"beneath a file", "file/null", {0, 0, 020666, 1, 3}, "beneath a link or a file"},
        {"beneath a link", "link/null", {0, 0, 020666, 1, 3}, "beneath a link or a file"},
        {"name taken", "dev/taken", {0, 0, 020666, 1, 3}, "already in the image"},
        {"name too long", "dev/" + std::string(256, 'n'), {0, 0, 020666, 1, 3}, "too long a name"},
        {"major beyond 12 bits", "dev/big", {0, 0, 060600, 4096, 0}, "beyond what ext4 holds"},
        {"minor beyond 20 bits", "dev/big", {0, 0, 020600, 1, 1 << 20}, "beyond what ext4 holds"},
        {"beneath a node of the same build",
         "dev/node/null",
         {0, 0, 020666, 1, 3},
         "beneath a link or a file",
         "dev/node"},
        {"name taken by a node of the same build",
         "dev/./null",
         {0, 0, 020666, 1, 3},
         "already in the image",
         "dev/null"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Image disk;
        // Each case gets a fresh tree that holds dev/taken and file as files and link as a symlink
        // to dev. link/null is refused even though the link leads to a directory.
        std::filesystem::create_directories(disk.tree / "dev");
        std::ofstream(disk.tree / "dev" / "taken") << "";
        std::ofstream(disk.tree / "file") << "";
        std::filesystem::create_directory_symlink("dev", disk.tree / "link");
        try {
            std::map<std::string, ExtFilesystemEntry> entries{{testCase.devicePath, testCase.entry}};
            // An earlier path, when given, is declared too, so its node is made in the same build;
            // dev/./null must be treated as the same name as dev/null.
            if (!testCase.earlierDevicePath.empty()) entries.emplace(testCase.earlierDevicePath, testCase.entry);
            ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, capacity);
            // Reaching this line means build returned without throwing. A refusal is a
            // VirtualMachineImageError whose description must contain the case's message.
            ADD_FAILURE() << "no error";
        } catch (const VirtualMachineImageError& error) {
            EXPECT_NE(error.description().find(testCase.message), std::string::npos) << error.description();
        }
    }
}

// What the kernel reads from every device node directly in one directory of an image, by name:
// "c 0644 7:8 1:3" (type, permissions, owner, numbers as old_decode_dev / new_decode_dev see them).
std::map<std::string, std::string> deviceNodesIn(const std::filesystem::path& image, const std::string& directory) {
    std::map<std::string, std::string> result;
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return result;
    ext2_ino_t current = EXT2_ROOT_INO;
    // An empty directory lists the root itself. Any other path is resolved from the root, and a
    // failure answers an empty map.
    if (!directory.empty() &&
        ext2fs_namei(filesystem, EXT2_ROOT_INO, EXT2_ROOT_INO, directory.c_str(), &current) != 0) {
        ext2fs_close_free(&filesystem);
        return result;
    }
    // The iteration callback is a plain C function pointer, so the lambda captures nothing and
    // reaches the file system and the map through this context.
    struct Listing {
        ext2_filsys filesystem;
        std::map<std::string, std::string>* result;
    } listing{filesystem, &result};
    ext2fs_dir_iterate(
        filesystem, current, 0, nullptr,
        [](ext2_dir_entry* entry, int, int, char*, void* context) {
            auto* listing = static_cast<Listing*>(context);
            struct ext2_inode inode {};
            // A failed inode read aborts the whole iteration, while entries that are neither
            // character nor block devices are skipped by returning 0.
            if (ext2fs_read_inode(listing->filesystem, entry->inode, &inode) != 0) return DIRENT_ABORT;
            if (!LINUX_S_ISCHR(inode.i_mode) && !LINUX_S_ISBLK(inode.i_mode)) return 0;
            unsigned major = 0, minor = 0;
            // A nonzero first block word holds the old encoding, with the major in bits 8 to 15
            // and the minor in the low byte. Otherwise the second word holds the new one. For
            // 257:131 that word is 0x10183: bits 8 to 19 give major 0x101 = 257, and the low byte
            // joined with bits 20 and up, shifted down by 12, gives minor 0x83 = 131.
            if (inode.i_block[0] != 0) {
                major = (inode.i_block[0] >> 8) & 0xff;
                minor = inode.i_block[0] & 0xff;
            } else {
                major = (inode.i_block[1] & 0xfff00) >> 8;
                minor = (inode.i_block[1] & 0xff) | ((inode.i_block[1] >> 12) & 0xfff00);
            }
            char description[96];
            // The mode keeps only the permission and special bits. Directory entry names are not
            // terminated, so the name's length is taken from the entry.
            std::snprintf(description, sizeof description, "%c %04o %u:%u %u:%u",
                          LINUX_S_ISCHR(inode.i_mode) ? 'c' : 'b', inode.i_mode & 07777, inode_uid(inode),
                          inode_gid(inode), major, minor);
            (*listing->result)[std::string(entry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(entry)))] =
                description;
            return 0;
        },
        &listing);
    ext2fs_close_free(&filesystem);
    return result;
}

TEST(ExtFilesystemBuilderIntegrationTests, ThousandsOfDeviceNodesAcrossDirectoriesAreAllMade) {
    Image disk;
    std::filesystem::create_directories(disk.tree / "dev" / "sub");
    std::filesystem::create_directories(disk.tree / "srv");
    std::ofstream(disk.tree / "dev" / "regular") << "kept";
    std::map<std::string, ExtFilesystemEntry> entries;
    std::map<std::string, std::map<std::string, std::string>> expected;
    // Enough names to fill several directory blocks each; names of varied lengths, both number
    // encodings, both kinds, owners beyond 16 bits.
    const std::vector<std::pair<std::string, int>> directories{{"dev", 3000}, {"dev/sub", 1500}, {"srv", 700}};
    for (const auto& [directory, count] : directories) {
        for (int index = 0; index < count; ++index) {
            const std::string name =
                "n" + std::to_string(index) + std::string(static_cast<std::size_t>(index % 37), 'x');
            const bool character = index % 3 != 0;
            const auto major = static_cast<std::uint32_t>(index % 2 == 0 ? index % 256 : 256 + index % 3000);
            const auto minor = static_cast<std::uint32_t>(index % 2 == 0 ? (index * 7) % 256 : index * 131 % 0x100000);
            const auto mode = static_cast<std::uint32_t>((character ? 020000 : 060000) | (0600 + index % 0100));
            const auto user = static_cast<std::uint32_t>(index % 5 == 0 ? 70000 + index : index % 100);
            entries[directory + "/" + name] = {user, 42, mode, major, minor};
            char description[96];
            std::snprintf(description, sizeof description, "%c %04o %u:%u %u:%u", character ? 'c' : 'b', mode & 07777,
                          user, 42u, major, minor);
            expected[directory][name] = description;
        }
    }

    // Room for as many inodes.
    ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, 4 * capacity);

    for (const auto& [directory, count] : directories) {
        SCOPED_TRACE(directory);
        const auto found = deviceNodesIn(disk.image, directory);
        EXPECT_EQ(found.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(found, expected[directory]);
    }
    // The regular file placed in dev before the build must survive beside the thousands of nodes.
    EXPECT_NE(inodeNumber(disk.image, "/dev/regular"), 0u);
    // Index 1 in dev/sub is odd, so its major is 256 + 1 = 257 and its minor is 131. Since 1 % 3
    // != 0 it is a character device with mode 0600 + 1 = 0601, owner 1, and the name n1 plus one
    // x.
    EXPECT_EQ(described(disk.image, "/dev/sub/n1x"), "type character special mode 0601 owner 1:42 device 257:131");
    int status = -1;
    const auto report = run("/usr/sbin/e2fsck", {"-f", "-n", disk.image.string()}, &status);
    EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace nz
