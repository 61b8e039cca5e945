#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "AttributeValues.hpp"
#include "DescribedErrorPrinting.hpp"
#include "RawTar.hpp"
#include "Support/SHA256Digest.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemLargeDirectories.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/DescribedError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::TemporaryDirectory;
using Rules = ExtendedAttributeRules;

constexpr std::uint64_t capacity = 64 * 1024 * 1024;

std::string run(const std::string& executable, std::vector<std::string> arguments, int* status = nullptr) {
    Subprocess::Options options{executable, std::move(arguments), {}, std::nullopt};
    const auto output = Subprocess::run(options);
    if (status) *status = output.termination.status;
    return output.standardOutput;
}

// The builder's tree of the entries a test lists by path.
ExtFilesystemEntryTree treeOf(const std::map<std::string, ExtFilesystemEntry>& entries) {
    ExtFilesystemEntryTree tree;
    for (const auto& [path, entry] : entries) tree.declare(path, entry);
    return tree;
}

// The node of a declared path.
ExtFilesystemEntryTree::Node nodeAt(const ExtFilesystemEntryTree& tree, const std::string& path) {
    auto node = ExtFilesystemEntryTree::root;
    for (const auto name : ExtFilesystemEntryTree::components(path)) node = tree.child(node, name);
    return node;
}

// Makes a directory chain below parent one name at a time, so the whole path may exceed PATH_MAX.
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
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return 0;
    ext2_ino_t current = EXT2_ROOT_INO;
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
    EXPECT_EQ(described(disk.image, "/bin"), "missing");
    int status = -1;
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
    const std::size_t split = 8191 - std::string("cd \"/").size();
    while (directory.size() < split) directory += (directory.size() % 201 == 200) ? '/' : 'a';
    directory += command;
    for (int i = 0; i < 10; ++i) directory += "/b" + command + "\n\"" + command;
    ASSERT_GT(directory.size(), 8u * 1024);
    makeDirectoryChain(disk.tree, directory);
    const std::string device = directory + "/dev0";

    ExtFilesystemBuilder::system().build(disk.tree, treeOf({{device, {7, 8, 020644, 1, 5}}}), disk.image, capacity);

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
        std::filesystem::create_directories(disk.tree / "dev");
        std::ofstream(disk.tree / "dev" / "taken") << "";
        std::ofstream(disk.tree / "file") << "";
        std::filesystem::create_directory_symlink("dev", disk.tree / "link");
        try {
            std::map<std::string, ExtFilesystemEntry> entries{{testCase.devicePath, testCase.entry}};
            if (!testCase.earlierDevicePath.empty()) entries.emplace(testCase.earlierDevicePath, testCase.entry);
            ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, capacity);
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
    if (!directory.empty() &&
        ext2fs_namei(filesystem, EXT2_ROOT_INO, EXT2_ROOT_INO, directory.c_str(), &current) != 0) {
        ext2fs_close_free(&filesystem);
        return result;
    }
    struct Listing {
        ext2_filsys filesystem;
        std::map<std::string, std::string>* result;
    } listing{filesystem, &result};
    ext2fs_dir_iterate(
        filesystem, current, 0, nullptr,
        [](ext2_dir_entry* entry, int, int, char*, void* context) {
            auto* listing = static_cast<Listing*>(context);
            struct ext2_inode inode {};
            if (ext2fs_read_inode(listing->filesystem, entry->inode, &inode) != 0) return DIRENT_ABORT;
            if (!LINUX_S_ISCHR(inode.i_mode) && !LINUX_S_ISBLK(inode.i_mode)) return 0;
            unsigned major = 0, minor = 0;
            if (inode.i_block[0] != 0) {
                major = (inode.i_block[0] >> 8) & 0xff;
                minor = inode.i_block[0] & 0xff;
            } else {
                major = (inode.i_block[1] & 0xfff00) >> 8;
                minor = (inode.i_block[1] & 0xff) | ((inode.i_block[1] >> 12) & 0xfff00);
            }
            char description[96];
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
    EXPECT_NE(inodeNumber(disk.image, "/dev/regular"), 0u);
    EXPECT_EQ(described(disk.image, "/dev/sub/n1x"), "type character special mode 0601 owner 1:42 device 257:131");
    int status = -1;
    const auto report = run("/usr/sbin/e2fsck", {"-f", "-n", disk.image.string()}, &status);
    EXPECT_EQ(status, 0) << report;
}

// What an inode's three times read back as, decoded as the kernel does: the low 32 bits signed,
// the epoch bits above them, the nanoseconds above the epoch bits in the extra field.
struct ReadTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const ReadTime&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const ReadTime& time) {
    return stream << time.seconds << "." << time.nanoseconds;
}

ReadTime decodedTime(__u32 seconds, __u32 extra) {
    return {static_cast<std::int32_t>(seconds) + (static_cast<std::int64_t>(extra & EXT4_EPOCH_MASK) << 32),
            extra >> EXT4_EPOCH_BITS};
}

// Modification, access and change time; nothing for a missing path.
std::vector<ReadTime> timesOf(const std::filesystem::path& image, const std::string& path) {
    const auto number = inodeNumber(image, path);
    if (number == 0) return {};
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return {};
    std::vector<char> buffer(EXT2_INODE_SIZE(filesystem->super));
    std::vector<ReadTime> times;
    if (buffer.size() >= sizeof(struct ext2_inode_large) &&
        ext2fs_read_inode_full(filesystem, number, reinterpret_cast<struct ext2_inode*>(buffer.data()),
                               static_cast<int>(buffer.size())) == 0) {
        struct ext2_inode_large inode {};
        std::memcpy(&inode, buffer.data(), sizeof inode);
        if (inode_includes(EXT2_GOOD_OLD_INODE_SIZE + inode.i_extra_isize, i_atime_extra)) {
            times = {decodedTime(inode.i_mtime, inode.i_mtime_extra), decodedTime(inode.i_atime, inode.i_atime_extra),
                     decodedTime(inode.i_ctime, inode.i_ctime_extra)};
        }
    }
    ext2fs_close_free(&filesystem);
    return times;
}

// Every extended attribute of a path in an image, by name, values as ext4 holds them.
std::map<std::string, std::string> extendedAttributesOf(const std::filesystem::path& image, const std::string& path) {
    std::map<std::string, std::string> result;
    const auto number = inodeNumber(image, path);
    if (number == 0) return {{"", "missing"}};
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return {};
    struct ext2_xattr_handle* handle = nullptr;
    if (ext2fs_xattrs_open(filesystem, number, &handle) == 0) {
        if (ext2fs_xattrs_read(handle) == 0) {
            ext2fs_xattrs_iterate(
                handle,
                [](char* name, char* value, std::size_t length, void* context) {
                    (*static_cast<std::map<std::string, std::string>*>(context))[name] = std::string(value, length);
                    return 0;
                },
                &result);
        }
        ext2fs_xattrs_close(&handle);
    }
    ext2fs_close_free(&filesystem);
    return result;
}

void expectConsistent(const std::filesystem::path& image) {
    int status = -1;
    const auto report = run("/usr/sbin/e2fsck", {"-f", "-n", image.string()}, &status);
    EXPECT_EQ(status, 0) << report;
}

// 2**31 + 3 * 2**32 - 1: the last second ext4 holds, 2446-05-10.
constexpr std::int64_t latestSeconds = 15032385535;
constexpr std::int64_t earliestSeconds = -2147483648;

TEST(ExtFilesystemBuilderIntegrationTests, EveryDeclaredInodeKeepsItsWholeTimeWithinExt4sRange) {
    struct Case {
        std::string name;
        std::string path;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        ReadTime expected;
        std::uint32_t mode = 0100644;
    };
    const std::vector<Case> cases{
        {"nanoseconds", "f/nanoseconds", 1700000000, 123456789, {1700000000, 123456789}},
        {"the epoch", "f/epoch", 0, 0, {0, 0}},
        {"first second beyond 32 bits", "f/y2038", 2147483648, 1, {2147483648, 1}},
        {"year 2100", "f/y2100", 4102444800, 999999999, {4102444800, 999999999}},
        {"before 1970", "f/y1960", -315619200, 500, {-315619200, 500}},
        {"a second before the epoch", "f/minus1", -1, 999999999, {-1, 999999999}},
        {"last second ext4 holds", "f/last", latestSeconds - 1, 7, {latestSeconds - 1, 7}},
        {"ext4's last nanosecond", "f/lastNanosecond", latestSeconds, 999999999, {latestSeconds, 999999999}},
        {"ext4's first second", "f/first", earliestSeconds, 5, {earliestSeconds, 5}},
        {"beyond 2446", "f/y3000", 32503680000, 42, {latestSeconds, 0}},
        {"before 1901", "f/y1800", -5364662400, 42, {earliestSeconds, 0}},
        {"directory", "d", 4102444800, 250, {4102444800, 250}, 040700},
        {"symbolic link", "f/link", -315619200, 3, {-315619200, 3}, 0120777},
        {"device node", "f/device", 4102444800, 77, {4102444800, 77}, 020600},
        {"root", "", 4102444801, 11, {4102444801, 11}, 040755},
    };
    Image disk;
    std::filesystem::create_directories(disk.tree / "f");
    std::filesystem::create_directories(disk.tree / "d");
    std::filesystem::create_directories(disk.tree / "undeclared");
    std::filesystem::create_symlink("nanoseconds", disk.tree / "f" / "link");
    ExtFilesystemEntryTree tree;
    for (const auto& testCase : cases) {
        if ((testCase.mode & S_IFMT) == S_IFREG) std::ofstream(disk.tree / testCase.path) << testCase.name;
        ExtFilesystemEntry entry{0, 0, testCase.mode, 1, 3};
        entry.modifiedSeconds = testCase.seconds;
        entry.modifiedNanoseconds = testCase.nanoseconds;
        tree.declare(testCase.path, entry);
    }
    // mkfs.ext4 copies the seconds of a directory nobody declared.
    const timespec hostTimes[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (disk.tree / "undeclared").c_str(), hostTimes, 0), 0);

    // The smallest disk, where a host's mke2fs.conf may ask for inodes without room for the extra fields.
    ExtFilesystemBuilder::system().build(disk.tree, tree, disk.image, 16 * 1024 * 1024);

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto expected = std::vector<ReadTime>(3, testCase.expected);
        EXPECT_EQ(timesOf(disk.image, "/" + testCase.path), expected);
    }
    const auto undeclared = timesOf(disk.image, "/undeclared");  // its change time is the copy's
    ASSERT_EQ(undeclared.size(), 3u);
    EXPECT_EQ(undeclared[0], (ReadTime{1600000000, 0}));
    EXPECT_EQ(undeclared[1], (ReadTime{1600000000, 0}));
    expectConsistent(disk.image);
}

// One inode, two names: setting the second name's attributes must not undo the first's.
TEST(ExtFilesystemBuilderIntegrationTests, HardLinkedNamesShareTheirTimeAndAttributes) {
    for (const std::string named : {"first", "second"}) {
        SCOPED_TRACE("attributes declared on " + named);
        Image disk;
        std::ofstream(disk.tree / "first") << "shared";
        std::filesystem::create_hard_link(disk.tree / "first", disk.tree / "second");
        ASSERT_EQ(::setxattr((disk.tree / "first").c_str(), "user.host", "copied", 6, 0), 0) << std::strerror(errno);
        ExtFilesystemEntry entry{5, 6, 0100640};
        entry.modifiedSeconds = 4102444800;
        entry.modifiedNanoseconds = 123;
        ExtFilesystemEntryTree tree;
        tree.declare("first", entry);
        tree.declare("second", entry);
        tree.setExtendedAttributes(nodeAt(tree, named), {{"user.origin", "layer"}});

        ExtFilesystemBuilder::system().build(disk.tree, tree, disk.image, capacity);

        ASSERT_EQ(inodeNumber(disk.image, "/first"), inodeNumber(disk.image, "/second"));
        EXPECT_EQ(timesOf(disk.image, "/second"), std::vector<ReadTime>(3, ReadTime{4102444800, 123}));
        const std::map<std::string, std::string> expected{{"user.origin", "layer"}};
        EXPECT_EQ(extendedAttributesOf(disk.image, "/first"), expected);
        expectConsistent(disk.image);
    }
}

// The value ping carries: vfs_cap_data revision 2, effective, CAP_NET_RAW permitted.
const std::string pingCapability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                 20);

// An access control list as the kernel gives it in an attribute, as ext4 holds it: version 1, an
// id only in an entry that names a user or group.
std::string asExt4HoldsIt(const std::string& kernelValue) {
    std::string held = std::string("\x01\x00\x00\x00", 4);
    for (std::size_t at = 4; at + 8 <= kernelValue.size(); at += 8) {
        const auto tag = static_cast<unsigned char>(kernelValue[at]);
        held += kernelValue.substr(
            at, tag == test::AccessControlEntry::user || tag == test::AccessControlEntry::group ? 8 : 4);
    }
    return held;
}

// A POSIX access control list: owner rw, user 1000 r, group r, mask r, others r. As the kernel
// gives it in an attribute, or as ext4 holds it.
std::string accessControlList(bool asExt4) {
    using Entry = test::AccessControlEntry;
    const auto value = test::accessControlList(
        {{Entry::owner, 6}, {Entry::user, 4, 1000}, {Entry::owningGroup, 4}, {Entry::mask, 4}, {Entry::others, 4}});
    return asExt4 ? asExt4HoldsIt(value) : value;
}

TEST(ExtFilesystemBuilderIntegrationTests, EveryInodeCarriesExactlyItsDeclaredExtendedAttributes) {
    using Attributes = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        std::string path;
        std::uint32_t mode;  // 0: undeclared
        std::vector<ExtendedAttribute> declared;
        Attributes expected;
        bool hostCopy = false;  // the host file carries user.host, which mkfs.ext4 copies
    };
    const std::string binary("\0\xff\n=\"", 5);
    const std::vector<Case> cases{
        {"file capability",
         "usr/bin/ping",
         0104755,
         {{"security.capability", pingCapability}},
         {{"security.capability", pingCapability}}},
        {"host attributes replaced",
         "usr/bin/replaced",
         0100755,
         {{"user.origin", "layer"}, {"user.binary", binary}, {"trusted.note", ""}},
         {{"user.origin", "layer"}, {"user.binary", binary}, {"trusted.note", ""}},
         true},
        {"host attributes removed from a declared file", "usr/bin/plain", 0100644, {}, {}, true},
        {"host attributes removed from an undeclared file", "usr/bin/undeclared", 0, {}, {}, true},
        {"directory", "usr/share", 040755, {{"user.directory", "d"}}, {{"user.directory", "d"}}},
        {"default access control list",
         "usr/lib",
         040755,
         {{"system.posix_acl_default", accessControlList(false)}},
         {{"system.posix_acl_default", accessControlList(true)}}},
        {"access control list",
         "usr/acl",
         0100640,
         {{"system.posix_acl_access", accessControlList(false)}},
         {{"system.posix_acl_access", accessControlList(true)}}},
        {"block in use",
         "usr/big",
         0100644,
         {{"user.big", std::string(3000, 'b')}},
         {{"user.big", std::string(3000, 'b')}}},
        {"device node",
         "dev/labelled",
         020600,
         {{"security.label", "device"}, {"trusted.note", "made"}},
         {{"security.label", "device"}, {"trusted.note", "made"}}},
    };
    Image disk;
    std::filesystem::create_directories(disk.tree / "usr" / "bin");
    std::filesystem::create_directories(disk.tree / "usr" / "share");
    std::filesystem::create_directories(disk.tree / "usr" / "lib");
    std::filesystem::create_directories(disk.tree / "dev");
    ExtFilesystemEntryTree tree;
    for (const auto& testCase : cases) {
        const auto onHost = disk.tree / testCase.path;
        if ((testCase.mode & S_IFMT) == S_IFREG || testCase.mode == 0) std::ofstream(onHost) << testCase.name;
        if (testCase.hostCopy) {
            ASSERT_EQ(::setxattr(onHost.c_str(), "user.host", "copied", 6, 0), 0) << std::strerror(errno);
        }
        if (testCase.mode == 0) continue;
        tree.declare(testCase.path, {0, 0, testCase.mode, 1, 3});
        tree.setExtendedAttributes(nodeAt(tree, testCase.path), testCase.declared);
    }

    ExtFilesystemBuilder::system().build(disk.tree, tree, disk.image, capacity);

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(extendedAttributesOf(disk.image, "/" + testCase.path), testCase.expected);
    }
    expectConsistent(disk.image);
}

TEST(ExtFilesystemBuilderIntegrationTests, RefusesExtendedAttributesExt4CannotHold) {
    struct Case {
        std::string name;
        std::string path;
        std::uint32_t mode;
        std::vector<ExtendedAttribute> attributes;
        std::string message;  // empty: the image is built
    };
    const std::string tooMuch = "the extended attributes of /usr/bin/ping are more than ext4 holds for one inode";
    const std::vector<Case> cases{
        {"one value beyond a block", "usr/bin/ping", 0100755, {{"user.big", std::string(5000, 'v')}}, tooMuch},
        {"together beyond a block",
         "usr/bin/ping",
         0100755,
         {{"user.a", std::string(1500, 'a')}, {"user.b", std::string(1500, 'b')}, {"user.c", std::string(1500, 'c')}},
         tooMuch},
        {"almost a block", "usr/bin/ping", 0100755, {{"user.big", std::string(4000, 'v')}}, ""},
        {"device node beyond a block",
         "dev/node",
         020600,
         {{"security.big", std::string(5000, 'v')}},
         "the extended attributes of /dev/node are more than ext4 holds for one inode"},
        {"a name cut short by NUL",
         "usr/bin/ping",
         0100755,
         {{std::string("user.a\0b", 8), "v"}},
         "of /usr/bin/ping is not one ext4 holds"},
        {"inline data", "usr/bin/ping", 0100755, {{"system.data", "v"}}, "\"system.data\" of /usr/bin/ping"},
        {"no namespace", "usr/bin/ping", 0100755, {{"other.name", "v"}}, "\"other.name\" of /usr/bin/ping"},
        {"an empty name in its namespace", "usr/bin/ping", 0100755, {{"user.", "v"}}, "\"user.\" of /usr/bin/ping"},
        {"a name beyond 255 bytes",
         "usr/bin/ping",
         0100755,
         {{"user." + std::string(251, 'n'), "v"}},
         "is not one ext4 holds"},
        {"a malformed access control list",
         "usr/bin/ping",
         0100755,
         {{"system.posix_acl_access", "junk"}},
         "/usr/bin/ping"},
        {"an empty access control list",
         "usr/bin/ping",
         0100755,
         {{"system.posix_acl_access", ""}},
         "\"system.posix_acl_access\" of /usr/bin/ping has a value the image does not take: an access control "
         "list shorter than its 4-byte header"},
        {"a default access control list on a file",
         "usr/bin/ping",
         0100755,
         {{"system.posix_acl_default", accessControlList(false)}},
         "a default access control list on an entry other than a directory"},
        {"a capability of 5 bytes",
         "usr/bin/ping",
         0100755,
         {{"security.capability", pingCapability.substr(0, 5)}},
         "a revision 2 file capability of 5 bytes, not 20"},
        {"48, 48 and 4,052 bytes",
         "usr/bin/ping",
         0100755,
         {{"user.a", std::string(28, 'a')}, {"user.b", std::string(28, 'b')}, {"user.c", std::string(4032, 'c')}},
         tooMuch},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Image disk;
        std::filesystem::create_directories(disk.tree / "usr" / "bin");
        std::filesystem::create_directories(disk.tree / "dev");
        std::ofstream(disk.tree / "usr" / "bin" / "ping") << "ping";
        ExtFilesystemEntryTree tree;
        tree.declare(testCase.path, {0, 0, testCase.mode, 1, 3});
        tree.setExtendedAttributes(nodeAt(tree, testCase.path), testCase.attributes);
        try {
            ExtFilesystemBuilder::system().build(disk.tree, tree, disk.image, capacity);
            EXPECT_EQ(testCase.message, "") << "no error";
        } catch (const VirtualMachineImageError& error) {
            EXPECT_NE(testCase.message, "") << error.description();
            EXPECT_NE(error.description().find(testCase.message), std::string::npos) << error.description();
        }
    }
}

TEST(ExtFilesystemBuilderIntegrationTests, LostAndFoundIsRefusedAsAnythingButADirectory) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> makeOnHost;
        std::uint32_t mode;  // declared; 0 for undeclared
    };
    const std::vector<Case> cases{
        {"regular file", [](const auto& path) { std::ofstream(path) << "x"; }, 0100644},
        {"undeclared regular file", [](const auto& path) { std::ofstream(path) << "x"; }, 0},
        {"symbolic link", [](const auto& path) { std::filesystem::create_directory_symlink("etc", path); }, 0120777},
        {"hard link",
         [](const auto& path) { std::filesystem::create_hard_link(path.parent_path() / "etc" / "file", path); },
         0100644},
        {"device node", [](const auto&) {}, 020600},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Image disk;
        std::filesystem::create_directories(disk.tree / "etc");
        std::ofstream(disk.tree / "etc" / "file") << "file";
        testCase.makeOnHost(disk.tree / "lost+found");
        std::map<std::string, ExtFilesystemEntry> entries{{"etc", {0, 0, 040755}}};
        if (testCase.mode != 0) entries["lost+found"] = {0, 0, testCase.mode, 1, 3};
        try {
            ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, capacity);
            ADD_FAILURE() << "no error";
        } catch (const VirtualMachineImageError& error) {
            EXPECT_EQ(error.description(),
                      "the image's /lost+found is not a directory: ext4 keeps that name for its own directory");
        }
    }
}

TEST(ExtFilesystemBuilderIntegrationTests, ADeclaredLostAndFoundDirectoryKeepsItsAttributes) {
    for (const bool onHost : {true, false}) {
        SCOPED_TRACE(onHost ? "in the tree" : "declared only");
        Image disk;
        if (onHost) {
            std::filesystem::create_directories(disk.tree / "lost+found");
            std::ofstream(disk.tree / "lost+found" / "kept") << "kept";
        }
        ExtFilesystemEntry directory{7, 8, 040700};
        directory.modifiedSeconds = 4102444800;
        directory.modifiedNanoseconds = 9;
        ExtFilesystemEntryTree tree;
        tree.declare("lost+found", directory);
        tree.setExtendedAttributes(nodeAt(tree, "lost+found"), {{"user.kept", "yes"}});
        if (onHost) tree.declare("lost+found/kept", {1, 2, 0100600});

        ExtFilesystemBuilder::system().build(disk.tree, tree, disk.image, capacity);

        EXPECT_EQ(described(disk.image, "/lost+found"), "type directory mode 0700 owner 7:8");
        EXPECT_EQ(timesOf(disk.image, "/lost+found"), std::vector<ReadTime>(3, ReadTime{4102444800, 9}));
        EXPECT_EQ(extendedAttributesOf(disk.image, "/lost+found"),
                  (std::map<std::string, std::string>{{"user.kept", "yes"}}));
        if (onHost) {
            EXPECT_EQ(described(disk.image, "/lost+found/kept"), "type regular mode 0600 owner 1:2");
        }
        expectConsistent(disk.image);
    }
}

// One entry of a layer written by layerBlob.
struct LayerEntry {
    std::string path;
    unsigned type = AE_IFREG;
    std::string contents = {};
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    std::map<std::string, std::string> attributes = {};
    std::string hardLink = {};
};

// An uncompressed pax layer; answers its digest.
std::string layerBlob(const std::filesystem::path& blob, const std::vector<LayerEntry>& entries) {
    auto* archive = archive_write_new();
    archive_write_set_format_pax_restricted(archive);
    archive_write_open_filename(archive, blob.c_str());
    for (const auto& layerEntry : entries) {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, layerEntry.path.c_str());
        archive_entry_set_filetype(entry, layerEntry.type);
        archive_entry_set_perm(entry, layerEntry.type == AE_IFDIR ? 0750 : 0640);
        archive_entry_set_uid(entry, 7);
        archive_entry_set_size(entry, static_cast<la_int64_t>(layerEntry.contents.size()));
        archive_entry_set_mtime(entry, layerEntry.seconds, layerEntry.nanoseconds);
        if (!layerEntry.hardLink.empty()) archive_entry_set_hardlink(entry, layerEntry.hardLink.c_str());
        for (const auto& [name, value] : layerEntry.attributes) {
            archive_entry_xattr_add_entry(entry, name.c_str(), value.data(), value.size());
        }
        archive_write_header(archive, entry);
        archive_write_data(archive, layerEntry.contents.data(), layerEntry.contents.size());
        archive_entry_free(entry);
    }
    archive_write_close(archive);
    archive_write_free(archive);
    std::ifstream file(blob, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(file), {});
    SHA256Digest digest;
    digest.update(bytes.data(), bytes.size());
    return "sha256:" + digest.finalHex();
}

// From the layers to the image read back: what the layers give of times and attributes stands in
// it, and what a whiteout hid is gone from it, its attributes included.
TEST(ExtFilesystemBuilderIntegrationTests, TheImageCarriesWhatTheLayersGive) {
    Image image;
    const std::filesystem::path layers = image.root / "layers";
    std::filesystem::create_directories(layers);
    OCILayerApplier applier(image.tree, ExtFilesystemFormat::system().capacity(capacity, image.root.path()));
    const std::vector<LayerEntry> lower{
        {.path = "bin/ping",
         .contents = "ping",
         .seconds = 4102444800,
         .nanoseconds = 123456789,
         .attributes = {{"security.capability", pingCapability}, {"user.origin", "layer"}}},
        {.path = "bin/ping6", .hardLink = "bin/ping"},
        {.path = "d", .type = AE_IFDIR, .seconds = -86400, .attributes = {{"user.note", "lower"}}},
        {.path = "d/old", .contents = "old"},
    };
    // The whiteout follows the layer's own entry below it: d stays only as that entry's parent.
    const std::vector<LayerEntry> upper{{.path = "d/new", .contents = "new", .seconds = 1700000000}, {.path = ".wh.d"}};
    for (const auto& [name, entries] : {std::pair{"lower", lower}, std::pair{"upper", upper}}) {
        const auto digest = layerBlob(layers / name, entries);
        applier.apply(layers / name, digest, "application/vnd.oci.image.layer.v1.tar");
    }
    ExtFilesystemBuilder::system().build(image.tree, applier.entries(), image.image, capacity);

    const ReadTime pingTime{4102444800, 123456789};
    EXPECT_EQ(timesOf(image.image, "/bin/ping"), (std::vector<ReadTime>{pingTime, pingTime, pingTime}));
    const std::map<std::string, std::string> pingAttributes{{"security.capability", pingCapability},
                                                            {"user.origin", "layer"}};
    EXPECT_EQ(extendedAttributesOf(image.image, "/bin/ping"), pingAttributes);
    EXPECT_EQ(inodeNumber(image.image, "/bin/ping6"), inodeNumber(image.image, "/bin/ping"));
    EXPECT_EQ(described(image.image, "/bin/ping"), "type regular mode 0640 owner 7:0");

    EXPECT_EQ(described(image.image, "/d"), "type directory mode 0755 owner 0:0");
    EXPECT_TRUE(extendedAttributesOf(image.image, "/d").empty());
    EXPECT_EQ(inodeNumber(image.image, "/d/old"), 0u);
    EXPECT_EQ(timesOf(image.image, "/d/new").front(), (ReadTime{1700000000, 0}));
    expectConsistent(image.image);
}

// A tree the disk cannot hold, as mkfs.ext4 or libext2fs finds out: refused in the budget's
// words, with no image left behind.
TEST(ExtFilesystemBuilderIntegrationTests, ATreeTheDiskCannotHoldLeavesNoImage) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& tree, ExtFilesystemEntryTree& entries)> make;
        std::string message;
    };
    const auto file = [](const std::filesystem::path& path, std::size_t bytes) {
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    };
    const std::vector<Case> cases{
        {"more data than blocks",
         [&](const std::filesystem::path& tree, ExtFilesystemEntryTree&) { file(tree / "large", 70 << 20); },
         "the image's layers unpack to more than the disk's 67108864 bytes"},
        {"more files than inodes",
         [&](const std::filesystem::path& tree, ExtFilesystemEntryTree&) {
             for (int i = 0; i < 5000; ++i) file(tree / ("f" + std::to_string(i)), 0);
         },
         "the image's layers hold more entries than the disk's 4096 inodes"},
        {"attribute blocks beyond the blocks mkfs.ext4 left",
         [&](const std::filesystem::path& tree, ExtFilesystemEntryTree& entries) {
             file(tree / "large", 58 << 20);
             for (int i = 0; i < 1000; ++i) {
                 const auto name = "f" + std::to_string(i);
                 file(tree / name, 0);
                 entries.declare(name, {0, 0, 0100644});
                 entries.setExtendedAttributes(entries.lookup(name), {{"user.a", std::string(4000, 'v')}});
             }
         },
         "the image's layers unpack to more than the disk's 67108864 bytes"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Image disk;
        ExtFilesystemEntryTree entries;
        testCase.make(disk.tree, entries);
        try {
            ExtFilesystemBuilder::system().build(disk.tree, entries, disk.image, capacity);
            ADD_FAILURE() << "built";
        } catch (const VirtualMachineImageError& error) {
            EXPECT_EQ(error.description(), testCase.message);
        }
        EXPECT_FALSE(std::filesystem::exists(disk.image));
    }
}

// Whether the inode of a path in an image has an extended attribute block.
bool hasAttributeBlock(const std::filesystem::path& image, const std::string& path) {
    const auto number = inodeNumber(image, path);
    ext2_filsys filesystem = nullptr;
    if (number == 0 || ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) {
        ADD_FAILURE() << path << " cannot be read";
        return false;
    }
    struct ext2_inode inode {};
    const bool read = ext2fs_read_inode(filesystem, number, &inode) == 0;
    const bool block = read && ext2fs_file_acl_block(filesystem, &inode) != 0;
    ext2fs_close_free(&filesystem);
    return block;
}

// What a layer may carry is what the image holds: attributes that fit one inode only in some
// order are built in every order the layer gives them, and the block the budget charges is the
// one the image takes.
TEST(ExtFilesystemBuilderIntegrationTests, AttributesTheLayersMayCarryAreBuiltInAnyRecordOrder) {
    // A user attribute ext4 stores in exactly that many bytes.
    const auto storedIn = [](std::size_t bytes, char name) { return std::string(bytes - 20, name); };
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;  // for user.a, user.b, ...
        bool block;
    };
    std::vector<Case> cases{
        {"the inode's room exactly", {48, 40}, false},
        {"a step beyond it", {48, 44}, true},
        {"the inode's room and the block exactly", {88, 4060}, true},
        {"four in the inode, two in the block", {20, 24, 20, 24, 2000, 2060}, true},
    };
    // Added up 4,140 bytes fit; only with 80 in the inode does the block hold the rest.
    std::vector<std::size_t> sizes{48, 80, 4012};
    do {
        cases.push_back({std::to_string(sizes[0]) + ", " + std::to_string(sizes[1]) + ", " + std::to_string(sizes[2]),
                         sizes, true});
    } while (std::next_permutation(sizes.begin(), sizes.end()));
    Image image;
    const auto layer = image.root / "layer";
    std::vector<LayerEntry> entries;
    std::map<std::string, std::map<std::string, std::string>> expected;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        LayerEntry entry{.path = "f" + std::to_string(index)};
        for (std::size_t attribute = 0; attribute < cases[index].sizes.size(); ++attribute) {
            const char name = static_cast<char>('a' + attribute);
            entry.attributes[std::string("user.") + name] = storedIn(cases[index].sizes[attribute], name);
        }
        expected["/" + entry.path] = entry.attributes;
        entries.push_back(entry);
    }
    // 44 bytes as given, 28 as ext4 stores it: the inode's room with a 44-byte attribute.
    entries.push_back(
        {.path = "acl",
         .attributes = {{"system.posix_acl_access", accessControlList(false)}, {"user.x", std::string(24, 'x')}}});
    cases.push_back({"an access control list in ext4's form", {}, false});
    expected["/acl"] = {{"system.posix_acl_access", accessControlList(true)}, {"user.x", std::string(24, 'x')}};
    OCILayerApplier applier(image.tree, ExtFilesystemFormat::system().capacity(capacity, image.root.path()));
    applier.apply(layer, layerBlob(layer, entries), "application/vnd.oci.image.layer.v1.tar");

    ExtFilesystemBuilder::system().build(image.tree, applier.entries(), image.image, capacity);

    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        const auto path = "/" + entries[index].path;
        EXPECT_EQ(extendedAttributesOf(image.image, path), expected[path]);
        EXPECT_EQ(hasAttributeBlock(image.image, path), cases[index].block);
        const auto* attributes = applier.entries().extendedAttributes(applier.entries().lookup(entries[index].path));
        ASSERT_TRUE(attributes);
        EXPECT_EQ(ExtendedAttributeRules::needBlock(*attributes), cases[index].block) << "as the budget charges it";
    }
    expectConsistent(image.image);
}

// An image made with the build's own options, open in libext2fs for attributes set on fresh
// inodes, as the build sets them.
class AttributeDisk {
public:
    explicit AttributeDisk(std::uint64_t capacityBytes) {
        ExtFilesystemFormat::system().make(image_.tree, image_.image, capacityBytes);
        EXPECT_EQ(
            ext2fs_open(image_.image.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem_), 0);
        EXPECT_EQ(ext2fs_read_bitmaps(filesystem_), 0);
    }
    ~AttributeDisk() {
        if (filesystem_) ext2fs_close_free(&filesystem_);
    }
    AttributeDisk(const AttributeDisk&) = delete;
    AttributeDisk& operator=(const AttributeDisk&) = delete;

    struct Placed {
        bool held;
        bool block;
    };
    // Sets the attributes in that order on a fresh regular file's inode.
    Placed set(const std::vector<ExtendedAttribute>& attributes, const std::vector<std::size_t>& order) {
        ext2_ino_t number = 0;
        EXPECT_EQ(ext2fs_new_inode(filesystem_, EXT2_ROOT_INO, LINUX_S_IFREG | 0644, nullptr, &number), 0);
        ext2fs_inode_alloc_stats2(filesystem_, number, +1, 0);
        struct ext2_inode inode {};
        inode.i_mode = LINUX_S_IFREG | 0644;
        inode.i_links_count = 1;
        // Writes the extra fields too, as large as the build's inodes have them.
        EXPECT_EQ(ext2fs_write_new_inode(filesystem_, number, &inode), 0);
        struct ext2_xattr_handle* handle = nullptr;
        EXPECT_EQ(ext2fs_xattrs_open(filesystem_, number, &handle), 0);
        EXPECT_EQ(ext2fs_xattrs_read(handle), 0);
        Placed placed{true, false};
        for (const auto index : order) {
            const auto& attribute = attributes[index];
            if (ext2fs_xattr_set(handle, attribute.name.c_str(), attribute.value.data(), attribute.value.size()) != 0) {
                placed.held = false;
                break;
            }
        }
        ext2fs_xattrs_close(&handle);
        EXPECT_EQ(ext2fs_read_inode(filesystem_, number, &inode), 0);
        placed.block = ext2fs_file_acl_block(filesystem_, &inode) != 0;
        return placed;
    }

private:
    Image image_;
    ext2_filsys filesystem_ = nullptr;
};

// A user attribute ext4 stores in exactly that many bytes (a multiple of 4, at least 20).
ExtendedAttribute storedIn(std::uint64_t bytes, char name) {
    return {std::string("user.") + name, std::string(bytes - 20, name)};
}

std::vector<std::size_t> identity(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t index = 0; index < count; ++index) order[index] = index;
    return order;
}

// The rules against libext2fs itself: each set in each record order, set in the order the rules
// choose on a fresh inode, is held whole, and takes a block exactly where the rules (and so the
// budget) say; a set the rules refuse is held in none of its orders.
TEST(ExtFilesystemBuilderIntegrationTests, AttributePlacementIsWhatLibext2fsDoes) {
    AttributeDisk disk(1024 * 1024 * 1024);
    const auto list = [](std::vector<test::AccessControlEntry> entries) {
        return ExtendedAttribute{"system.posix_acl_access", test::accessControlList(entries)};
    };
    using Entry = test::AccessControlEntry;
    // 44 bytes as given, 28 as ext4 stores it (ids only where named).
    const auto named =
        list({{Entry::owner, 6}, {Entry::user, 4, 1000}, {Entry::owningGroup}, {Entry::mask}, {Entry::others}});
    struct Case {
        std::string name;
        std::vector<ExtendedAttribute> attributes;
        std::optional<bool> fits;  // nothing for a random set
    };
    std::vector<Case> cases{
        {"nothing", {}, true},
        {"the inode's room exactly", {storedIn(48, 'a'), storedIn(40, 'b')}, true},
        {"a step beyond the inode's room", {storedIn(48, 'a'), storedIn(44, 'b')}, true},
        {"the block exactly", {storedIn(4060, 'a')}, true},
        {"the inode's room and the block exactly", {storedIn(88, 'a'), storedIn(4060, 'b')}, true},
        {"a step beyond the block", {storedIn(4064, 'a')}, false},
        // Added up they fit; placed first-fit, the second 48 takes the room the 4,052 needs.
        {"48, 48 and 4,052", {storedIn(48, 'a'), storedIn(48, 'b'), storedIn(4052, 'c')}, false},
        {"48, 80 and 4,012", {storedIn(48, 'a'), storedIn(80, 'b'), storedIn(4012, 'c')}, true},
        {"the inode filled by later ones",
         {storedIn(68, 'a'), storedIn(40, 'b'), storedIn(48, 'c'), storedIn(3988, 'd')},
         true},
        {"four in the inode, the rest in the block",
         {storedIn(20, 'a'), storedIn(24, 'b'), storedIn(20, 'c'), storedIn(24, 'd'), storedIn(2000, 'e'),
          storedIn(2060, 'f')},
         true},
        {"an access control list and 44 bytes: the inode's room", {named, storedIn(44, 'a')}, true},
        {"an access control list and 48 bytes", {named, storedIn(48, 'a')}, true},
        {"an access control list, 44 and 4,060 bytes", {named, storedIn(44, 'a'), storedIn(4060, 'b')}, true},
        {"an access control list, 48 and 4,060 bytes", {named, storedIn(48, 'a'), storedIn(4060, 'b')}, false},
    };
    // Random sets of up to five, mostly small, now and then large.
    std::mt19937 random(20261216);
    for (int set = 0; set < 300; ++set) {
        std::vector<ExtendedAttribute> attributes;
        for (auto count = 1 + random() % 5; count > 0; --count) {
            const auto steps = random() % 4 == 0 ? random() % 1011 : random() % 20;
            attributes.push_back(storedIn(20 + 4 * steps, static_cast<char>('a' + attributes.size())));
        }
        cases.push_back({"random set " + std::to_string(set), attributes, std::nullopt});
    }
    int taken = 0, refused = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const bool random = !testCase.fits;
        auto permutation = identity(testCase.attributes.size());
        const bool fits = Rules::placementOrder(testCase.attributes).has_value();
        if (!random) {
            EXPECT_EQ(fits, testCase.fits);
        }
        if (!fits) {
            ++refused;
            do {
                EXPECT_FALSE(disk.set(testCase.attributes, permutation).held) << "held in some order";
            } while (std::next_permutation(permutation.begin(), permutation.end()));
            continue;
        }
        ++taken;
        // Each record order of the table's sets; one of each random set.
        do {
            std::vector<ExtendedAttribute> attributes;
            for (const auto at : permutation) attributes.push_back(testCase.attributes[at]);
            const auto order = Rules::placementOrder(attributes);
            ASSERT_TRUE(order);
            auto each = *order;
            std::sort(each.begin(), each.end());
            EXPECT_EQ(each, identity(attributes.size())) << "each attribute once";
            const auto placed = disk.set(attributes, *order);
            EXPECT_TRUE(placed.held);
            EXPECT_EQ(placed.block, Rules::needBlock(attributes));
        } while (!random && std::next_permutation(permutation.begin(), permutation.end()));
    }
    // The random sets reach both answers.
    EXPECT_GT(taken, 20);
    EXPECT_GT(refused, 5);
}

// Lists a header gives as text (bsdtar, GNU tar --acls) stand in the image as the kernel's
// attributes.
TEST(ExtFilesystemBuilderIntegrationTests, TheImageCarriesTheAccessControlListsLayersGiveAsText) {
    using Entry = test::AccessControlEntry;
    Image image;
    const auto blob = image.root / "layer.tar";
    std::ofstream(blob, std::ios::binary)
        << test::RawTar()
               .paxHeader(
                   {{"SCHILY.acl.access", "user::rwx,user:1000:r-x,group::r-x,group:50:rwx,mask::rwx,other::---"},
                    {"SCHILY.acl.default", "user::rwx,group::r-x,other::---"}})
               .directory("shared/")
               .paxHeader({{"SCHILY.acl.access", "user::rw-,user:1001:rw-,group::r--,mask::rw-,other::r--"}})
               .file("shared/notes", "notes")
               .bytes();
    OCILayerApplier applier(image.tree, ExtFilesystemFormat::system().capacity(capacity, image.root.path()));
    std::ifstream file(blob, std::ios::binary);
    applier.apply(blob, "sha256:" + SHA256Digest::hex(std::string(std::istreambuf_iterator<char>(file), {})),
                  "application/vnd.oci.image.layer.v1.tar");

    ExtFilesystemBuilder::system().build(image.tree, applier.entries(), image.image, capacity);

    const auto sharedAccess = test::accessControlList({{Entry::owner, 7},
                                                       {Entry::user, 5, 1000},
                                                       {Entry::owningGroup, 5},
                                                       {Entry::group, 7, 50},
                                                       {Entry::mask, 7},
                                                       {Entry::others, 0}});
    const auto sharedDefault =
        test::accessControlList({{Entry::owner, 7}, {Entry::owningGroup, 5}, {Entry::others, 0}});
    const auto notesAccess = test::accessControlList(
        {{Entry::owner, 6}, {Entry::user, 6, 1001}, {Entry::owningGroup, 4}, {Entry::mask, 6}, {Entry::others, 4}});
    EXPECT_EQ(extendedAttributesOf(image.image, "/shared"),
              (std::map<std::string, std::string>{{"system.posix_acl_access", asExt4HoldsIt(sharedAccess)},
                                                  {"system.posix_acl_default", asExt4HoldsIt(sharedDefault)}}));
    EXPECT_EQ(extendedAttributesOf(image.image, "/shared/notes"),
              (std::map<std::string, std::string>{{"system.posix_acl_access", asExt4HoldsIt(notesAccess)}}));
    expectConsistent(image.image);
}

// Every name of a directory in the image with its inode and the type its entry records.
std::map<std::string, std::pair<ext2_ino_t, int>> listed(const std::filesystem::path& image, const std::string& path) {
    std::map<std::string, std::pair<ext2_ino_t, int>> names;
    const auto directory = inodeNumber(image, path);
    ext2_filsys filesystem = nullptr;
    if (directory == 0 || ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) {
        return names;
    }
    ext2fs_dir_iterate2(
        filesystem, directory, 0, nullptr,
        [](ext2_ino_t, int, struct ext2_dir_entry* entry, int, int, char*, void* context) {
            const std::string name(entry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(entry)));
            if (name != "." && name != "..") {
                (*static_cast<std::map<std::string, std::pair<ext2_ino_t, int>>*>(context))[name] = {
                    entry->inode, ext2fs_dirent_file_type(entry)};
            }
            return 0;
        },
        &names);
    ext2fs_close_free(&filesystem);
    return names;
}

// The inodes of an image by number, read through one opening (each opening syncs on close).
std::map<ext2_ino_t, struct ext2_inode> inodesAt(const std::filesystem::path& image,
                                                 const std::vector<ext2_ino_t>& numbers) {
    std::map<ext2_ino_t, struct ext2_inode> inodes;
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return inodes;
    for (const auto number : numbers) {
        struct ext2_inode inode {};
        if (ext2fs_read_inode(filesystem, number, &inode) == 0) inodes[number] = inode;
    }
    ext2fs_close_free(&filesystem);
    return inodes;
}

struct ext2_inode inodeAt(const std::filesystem::path& image, ext2_ino_t number) {
    return inodesAt(image, {number})[number];
}

std::set<std::string> hostNames(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// A name of 1 to 255 bytes, every byte but NUL and '/' among them, unique by its number.
std::string oddName(int index) {
    std::string name = std::to_string(index) + "-";
    const auto length = static_cast<std::size_t>(1 + index * 37 % 255);
    for (std::size_t at = 0; name.size() < length; ++at) {
        auto byte = static_cast<char>(1 + (index + at * 11) % 255);
        name += byte == '/' ? '\xff' : byte;
    }
    return name;
}

// Directories far too large for mkfs.ext4 to link name by name in time, one inside another and
// the root among them (beside the lost+found mkfs.ext4 makes), hold every kind of entry.
TEST(ExtFilesystemBuilderIntegrationTests, LargeDirectoriesKeepEveryNameWhatItIsAndItsLinks) {
    Image disk;
    std::map<std::string, ExtFilesystemEntry> entries;
    const auto declare = [&](const std::string& path, std::uint32_t mode, std::uint32_t owner) {
        entries[path] = {owner, owner + 1, mode};
    };
    const auto file = [&](const std::filesystem::path& path, const std::string& contents) {
        std::ofstream(disk.tree / path, std::ios::binary) << contents;
    };
    std::filesystem::create_directories(disk.tree / "elsewhere");
    file("elsewhere/shared", "shared");
    declare("elsewhere", S_IFDIR | 0755, 0);
    declare("elsewhere/shared", S_IFREG | 0644, 5);
    std::filesystem::create_directories(disk.tree / "big");
    declare("big", S_IFDIR | 0750, 3);
    for (int index = 0; index < 80; ++index) {
        const auto name = "root-" + std::to_string(index) + std::string(240, 'r');
        file(name, "r");
        declare(name, S_IFREG | 0600, 1);
    }
    std::map<std::string, int> kinds;  // the entry type each name of big should have
    int sharedNames = 1;
    for (int index = 0; index < 2000; ++index) {
        const auto name = oddName(index);
        const auto path = "big/" + name;
        const auto owner = static_cast<std::uint32_t>(1000 + index);
        switch (index % 10) {
        case 0:
            std::filesystem::create_directory(disk.tree / path);
            file(path + "/inner", name);
            declare(path, S_IFDIR | 0711, owner);
            declare(path + "/inner", S_IFREG | 0640, owner);
            kinds[name] = EXT2_FT_DIR;
            break;
        case 1:
            std::filesystem::create_symlink("target-" + std::to_string(index), disk.tree / path);
            declare(path, S_IFLNK | 0777, owner);
            kinds[name] = EXT2_FT_SYMLINK;
            break;
        case 2:
            std::filesystem::create_hard_link(disk.tree / "elsewhere/shared", disk.tree / path);
            declare(path, S_IFREG | 0644, 5);
            ++sharedNames;
            kinds[name] = EXT2_FT_REG_FILE;
            break;
        case 3:
            declare(path, S_IFCHR | 0620, owner);
            kinds[name] = EXT2_FT_CHRDEV;
            break;
        default:
            file(path, name);
            declare(path, S_IFREG | 0604, owner);
            kinds[name] = EXT2_FT_REG_FILE;
        }
    }
    // A large directory inside the large one, moved there through a bucket of its parent.
    const auto nested = "big/" + oddName(0);
    for (int index = 0; index < 1000; ++index) {
        const auto name = "n" + std::to_string(index) + std::string(200, 'n');
        file(nested + "/" + name, "");
        declare(nested + "/" + name, S_IFREG | 0600, 7);
    }
    const auto hostBefore = hostNames(disk.tree / "big");

    ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, 4 * capacity);

    expectConsistent(disk.image);
    EXPECT_EQ(hostNames(disk.tree / "big"), hostBefore);
    EXPECT_EQ(hostNames(disk.tree / nested).size(), 1001u);
    const auto big = listed(disk.image, "/big");
    std::map<std::string, int> foundKinds;
    for (const auto& [name, found] : big) foundKinds[name] = found.second;
    EXPECT_EQ(foundKinds, kinds);
    std::vector<ext2_ino_t> numbers;
    for (const auto& [name, found] : big) numbers.push_back(found.first);
    const auto inodes = inodesAt(disk.image, numbers);
    const auto shared = inodeNumber(disk.image, "/elsewhere/shared");
    int subdirectories = 0;
    for (const auto& [name, found] : big) {
        const auto& inode = inodes.at(found.first);
        const auto index = std::stoi(name);
        SCOPED_TRACE(index);
        if (index % 10 == 2) {
            EXPECT_EQ(inode.i_links_count, sharedNames);
            EXPECT_EQ(found.first, shared);
        } else {
            EXPECT_EQ(inode.i_uid, 1000 + index);
        }
        if (index % 10 == 0) {
            ++subdirectories;
            EXPECT_EQ(inode.i_mode & 07777, 0711);
        }
    }
    EXPECT_NE(inodeNumber(disk.image, "/big/" + oddName(990) + "/inner"), 0u);
    EXPECT_EQ(inodeAt(disk.image, inodeNumber(disk.image, "/big")).i_links_count, subdirectories + 2);
    EXPECT_EQ(inodeAt(disk.image, EXT2_ROOT_INO).i_links_count, 5);  // lost+found, elsewhere, big
    EXPECT_EQ(listed(disk.image, "/").size(), 83u);
    EXPECT_EQ(listed(disk.image, "/" + nested).size(), 1001u);
    EXPECT_EQ(described(disk.image, "/big/" + oddName(3)),
              "type character special mode 0620 owner 1003:1004 device 00:00");
    const auto link = run("/usr/sbin/debugfs",
                          {"-R", "stat <" + std::to_string(big.at(oddName(11)).first) + ">", disk.image.string()});
    EXPECT_NE(link.find("Fast link dest: \"target-11\""), std::string::npos) << link;
}

// Entries named as the build names its buckets build as they are, listed before the buckets
// they clash with or after: a layer gives them both first and last, and scratch file systems list
// names newest first, oldest first or by their hash.
TEST(ExtFilesystemBuilderIntegrationTests, ALargeDirectoryBuildsWhateverItsEntriesAreNamed) {
    Image disk;
    const auto filler = [](const std::string& prefix, int index) {
        auto name = prefix + std::to_string(index);
        return name + std::string(80 - name.size(), 'x');
    };
    test::RawTar layer;
    layer.directory("d/");
    std::map<std::string, int> clashing;  // name: the entry type its record gives
    // Every kind of entry: a file, a directory large enough for buckets of its own, a link and
    // an empty directory.
    const auto addClashing = [&](int first) {
        const auto name = [&](int offset) { return ".bucket-" + std::to_string(first + offset); };
        layer.file("d/" + name(0), "file");
        layer.directory("d/" + name(1) + "/");
        for (int index = 0; index < 200; ++index) layer.file("d/" + name(1) + "/" + filler("n", index), "");
        layer.symbolicLink("d/" + name(2), "target");
        layer.directory("d/" + name(3) + "/");
        clashing.insert(
            {{name(0), EXT2_FT_REG_FILE}, {name(1), EXT2_FT_DIR}, {name(2), EXT2_FT_SYMLINK}, {name(3), EXT2_FT_DIR}});
    };
    addClashing(1);
    std::set<std::string> names;
    // About 15 buckets' worth.
    for (int index = 0; index < 2400; ++index) {
        names.insert(filler("f", index));
        layer.file("d/" + filler("f", index), "");
    }
    addClashing(5);
    for (const auto& [name, type] : clashing) names.insert(name);
    const auto blob = disk.root / "layer.tar";
    const auto bytes = layer.bytes();
    std::ofstream(blob, std::ios::binary) << bytes;
    OCILayerApplier applier(disk.tree, ExtFilesystemFormat::system().capacity(capacity, disk.root.path()));
    applier.apply(blob, "sha256:" + SHA256Digest::hex(bytes), "application/vnd.oci.image.layer.v1.tar");

    ExtFilesystemBuilder::system().build(disk.tree, applier.entries(), disk.image, capacity);

    expectConsistent(disk.image);
    const auto built = listed(disk.image, "/d");
    std::set<std::string> builtNames;
    for (const auto& [name, found] : built) builtNames.insert(name);
    EXPECT_EQ(builtNames, names);
    for (const auto& [name, type] : clashing) {
        EXPECT_EQ(built.contains(name) ? built.at(name).second : -1, type) << name;
    }
    EXPECT_EQ(listed(disk.image, "/d/.bucket-2").size(), 200u);
    EXPECT_EQ(listed(disk.image, "/d/.bucket-6").size(), 200u);
    EXPECT_TRUE(listed(disk.image, "/d/.bucket-4").empty());
    EXPECT_EQ(hostNames(disk.tree / "d"), names);
    EXPECT_EQ(hostNames(disk.tree / "d/.bucket-2").size(), 200u);
    EXPECT_EQ(hostNames(disk.tree / "d/.bucket-6").size(), 200u);
}

// Putting the tree back goes on past a name it cannot put back, and tells what stays out of
// place in the image's words.
TEST(ExtFilesystemBuilderIntegrationTests, PuttingALargeDirectoryBackGoesOnPastAFailure) {
    Image disk;
    std::filesystem::create_directory(disk.tree / "d");
    ExtFilesystemEntryTree entries;
    std::set<std::string> names;
    for (int index = 0; index < 400; ++index) {
        auto name = "f" + std::to_string(index);
        name += std::string(64 - name.size(), 'x');
        std::ofstream(disk.tree / "d" / name) << "";
        entries.declare("d/" + name, {0, 0, S_IFREG | 0644});
        names.insert(name);
    }
    ExtFilesystemLargeDirectories spread(disk.tree, entries);
    std::string bucket;
    for (const auto& name : hostNames(disk.tree / "d")) {
        if (!names.contains(name)) bucket = name;
    }
    ASSERT_FALSE(bucket.empty());
    const auto moved = *hostNames(disk.tree / "d" / bucket).begin();
    // A file cannot go back over a directory.
    std::filesystem::create_directories(disk.tree / "d" / moved / "inner");

    std::optional<VirtualMachineImageError> failed;
    try {
        spread.restore();
    } catch (const VirtualMachineImageError& error) {
        failed = error;
    }

    EXPECT_EQ(failed, VirtualMachineImageError("cannot put the unpacked tree back as it was: 2 names stay out of "
                                               "place, the first /d/" +
                                               moved + ": Is a directory"));
    auto left = names;
    left.insert(bucket);
    EXPECT_EQ(hostNames(disk.tree / "d"), left);
    EXPECT_EQ(hostNames(disk.tree / "d" / bucket), std::set<std::string>{moved});
}

// Subdirectories of the names longest ext4 takes, made as the layers give them.
std::vector<LayerEntry> subdirectories(const std::string& directory, int count) {
    std::vector<LayerEntry> entries{{.path = directory, .type = AE_IFDIR}};
    for (int index = 0; index < count; ++index) {
        // Long names: mkfs.ext4 makes each bucket's few names quickly.
        auto name = "d" + std::to_string(index);
        entries.push_back({.path = directory + "/" + name + std::string(255 - name.size(), 'x'), .type = AE_IFDIR});
    }
    return entries;
}

// mkfs.ext4 and the builder make linear directories, whose link count ext4 keeps up to 65,000,
// two and one per subdirectory: the guest's kernel makes no more subdirectories in one, and keeps
// the count of 1 that dir_nlink gives a larger directory only in an indexed one.
TEST(ExtFilesystemBuilderIntegrationTests, ADirectoryOfMoreSubdirectoriesThanExt4CountsIsRefused) {
    struct Case {
        std::string directory;  // "" for the root
        int subdirectories;
        std::string message;
    };
    const std::vector<Case> cases{
        {"many", 64999,
         "the image's directory /many holds 64999 subdirectories, more than the 64998 ext4 holds in one directory"},
        // mkfs.ext4 adds lost+found.
        {"", 64998,
         "the image's directory / holds 64999 subdirectories, more than the 64998 ext4 holds in one directory"},
    };
    for (const auto& [directory, count, message] : cases) {
        SCOPED_TRACE(message);
        Image disk;
        std::map<std::string, ExtFilesystemEntry> entries;
        const auto below = directory.empty() ? std::string() : directory + "/";
        if (!directory.empty()) {
            std::filesystem::create_directory(disk.tree / directory);
            entries[directory] = {0, 0, S_IFDIR | 0755};
        }
        // Refused from the declared tree before anything is moved or made: the host's
        // directories are left out, which would take long to make on a disk.
        for (int index = 0; index < count; ++index)
            entries[below + "d" + std::to_string(index)] = {0, 0, S_IFDIR | 0755};
        entries[below + "file"] = {0, 0, S_IFREG | 0644};
        std::ofstream(disk.tree / (below + "file")) << "";
        const auto hostBefore = hostNames(disk.tree / directory);

        std::optional<VirtualMachineImageError> refused;
        try {
            ExtFilesystemBuilder::system().build(disk.tree, treeOf(entries), disk.image, 1200ull << 20);
        } catch (const VirtualMachineImageError& error) {
            refused = error;
        }

        EXPECT_EQ(refused, VirtualMachineImageError(message));
        EXPECT_FALSE(std::filesystem::exists(disk.image));
        EXPECT_EQ(hostNames(disk.tree / directory), hostBefore);
    }
}

// As many subdirectories as ext4 counts build, counted as the image finally holds them: a later
// layer's whiteout takes one of the lower layer's away.
TEST(ExtFilesystemBuilderIntegrationTests, ADirectoryOfAsManySubdirectoriesAsExt4CountsBuilds) {
    Image disk;
    const auto layers = disk.root / "layers";
    std::filesystem::create_directories(layers);
    auto lower = subdirectories("many", 64999);
    const auto few = subdirectories("few", 100);
    lower.insert(lower.end(), few.begin(), few.end());
    const auto removed = lower[1].path.substr(std::string("many/").size());
    const std::vector<LayerEntry> upper{{.path = "many/.wh." + removed}};
    OCILayerApplier applier(disk.tree, ExtFilesystemFormat::system().capacity(1200ull << 20, disk.root.path()));
    for (const auto& [name, entries] : {std::pair{"lower", lower}, std::pair{"upper", upper}}) {
        applier.apply(layers / name, layerBlob(layers / name, entries), "application/vnd.oci.image.layer.v1.tar");
    }

    ExtFilesystemBuilder::system().build(disk.tree, applier.entries(), disk.image, 1200ull << 20);

    expectConsistent(disk.image);
    EXPECT_EQ(inodeAt(disk.image, inodeNumber(disk.image, "/many")).i_links_count, 65000);
    EXPECT_EQ(inodeAt(disk.image, inodeNumber(disk.image, "/few")).i_links_count, 102);
    EXPECT_EQ(inodeAt(disk.image, inodeNumber(disk.image, "/" + lower.back().path)).i_links_count, 2);
    const auto many = listed(disk.image, "/many");
    EXPECT_EQ(many.size(), 64998u);
    EXPECT_FALSE(many.contains(removed));
    const auto features = run("/usr/sbin/dumpe2fs", {"-h", disk.image.string()});
    EXPECT_NE(features.find("dir_nlink"), std::string::npos) << features;
}

// A build stopped while it runs ends soon, whatever its directories hold, and leaves no image.
TEST(ExtFilesystemBuilderIntegrationTests, AStoppedBuildEndsAndLeavesNoImage) {
    Image disk;
    std::map<std::string, ExtFilesystemEntry> entries;
    std::filesystem::create_directory(disk.tree / "d");
    entries["d"] = {0, 0, S_IFDIR | 0755};
    for (int index = 0; index < 40000; ++index) {
        auto name = "f" + std::to_string(index);
        name += std::string(255 - name.size(), 'x');
        const FileDescriptor made(::open((disk.tree / "d" / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(made);
        entries["d/" + name] = {0, 0, S_IFREG | 0644};
    }
    const auto tree = treeOf(entries);
    std::stop_source stop;
    std::atomic<bool> ended = false;
    std::optional<CancellationError> cancelled;
    std::jthread build([&] {
        try {
            ExtFilesystemBuilder::system().build(disk.tree, tree, disk.image, 8 * capacity, stop.get_token());
        } catch (const CancellationError& error) {
            cancelled = error;
        } catch (...) {
        }
        ended = true;
    });
    const auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(disk.image) || ended; }));
    stop.request_stop();
    ASSERT_TRUE(waitFor([&] { return ended.load(); }));
    build.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(std::filesystem::exists(disk.image));
    EXPECT_EQ(hostNames(disk.tree / "d").size(), 40000u);
}

}  // namespace
}  // namespace nz
