#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemLargeDirectories.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemLibraryError.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Sleep.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

std::string lastLines(const std::string& text) {
    const auto trimmed = trimmingWhitespaceAndNewlines(text);
    return trimmed.size() > 2000 ? trimmed.substr(trimmed.size() - 2000) : trimmed;
}

void makeSparseFile(const std::filesystem::path& path, std::uint64_t capacityBytes) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) throw PlatformFileError("create", path.string(), errno);
    if (::ftruncate(file.get(), static_cast<off_t>(capacityBytes)) != 0) {
        throw PlatformFileError("size", path.string(), errno);
    }
}

// The blocks a file system in use takes, read from its superblock.
std::uint64_t usedBlocks(const std::filesystem::path& image) {
    ext2_filsys opened = nullptr;
    if (const auto code = ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &opened)) {
        throw VirtualMachineImageError("cannot open an empty file system: " + extFilesystemErrorText(code));
    }
    const std::unique_ptr<struct struct_ext2_filsys, void (*)(ext2_filsys)> filesystem(
        opened, [](ext2_filsys held) { ext2fs_close_free(&held); });
    return ext2fs_blocks_count(filesystem->super) - ext2fs_free_blocks_count(filesystem->super);
}

}  // namespace

ExtFilesystemFormat::ExtFilesystemFormat(std::string makeFilesystemPath)
    : makeFilesystemPath_(std::move(makeFilesystemPath)) {}

ExtFilesystemFormat ExtFilesystemFormat::system() { return ExtFilesystemFormat("/usr/sbin/mkfs.ext4"); }

std::uint64_t ExtFilesystemFormat::inodeCount(std::uint64_t capacityBytes) {
    return std::max<std::uint64_t>(capacityBytes / bytesPerInode, 64);
}

ExtFilesystemCapacity ExtFilesystemFormat::capacity(std::uint64_t capacityBytes,
                                                    const std::filesystem::path& scratchDirectory) const {
    std::string pattern = (scratchDirectory / "empty-XXXXXX").string();
    const FileDescriptor made(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!made) throw PlatformFileError("create", scratchDirectory.string(), errno);
    const std::filesystem::path image = pattern;
    struct Removal {
        const std::filesystem::path& path;
        ~Removal() { ::unlink(path.c_str()); }
    } removal{image};
    run(nullptr, image, capacityBytes, {});
    return {capacityBytes, inodeCount(capacityBytes), usedBlocks(image) * blockBytes};
}

void ExtFilesystemFormat::make(const std::filesystem::path& tree, const std::filesystem::path& destination,
                               std::uint64_t capacityBytes, std::stop_token stop) const {
    run(&tree, destination, capacityBytes, stop);
}

void ExtFilesystemFormat::run(const std::filesystem::path* tree, const std::filesystem::path& destination,
                              std::uint64_t capacityBytes, const std::stop_token& stop) const {
    makeSparseFile(destination, capacityBytes);
    Subprocess::Options options;
    options.executablePath = makeFilesystemPath_;
    // 256-byte inodes hold the times' extra fields whatever the host's mke2fs.conf says for small
    // disks; without inline data and attribute inodes, what one inode holds is the same everywhere.
    // dir_nlink lets the guest's kernel give an indexed directory more than 64,998 subdirectories,
    // counting its links as 1; the build makes only linear ones and refuses them so many.
    const auto inodes = inodeCount(capacityBytes);
    options.arguments = {"-q", "-F",
                         "-b", std::to_string(blockBytes),
                         "-I", "256",
                         "-O", "^inline_data,^ea_inode,dir_nlink",
                         "-N", std::to_string(inodes + ExtFilesystemLargeDirectories::mostBuckets(inodes))};
    if (tree) {
        options.arguments.push_back("-d");
        options.arguments.push_back(tree->string());
    }
    options.arguments.push_back(destination.string());
    const auto made = Subprocess::run(options, stop);
    checkCancellation(stop);
    if (made.termination.status == 0 && made.termination.reason == Subprocess::Termination::Reason::exit) return;
    // The budget leaves room for what mkfs.ext4 makes; should it still run out, the words are the budget's.
    const std::string_view output = made.standardError;
    if (output.find("Could not allocate block") != std::string_view::npos) {
        throw VirtualMachineImageError(moreBytesThanTheDisk(capacityBytes));
    }
    if (output.find("Could not allocate inode") != std::string_view::npos) {
        throw VirtualMachineImageError(moreEntriesThanTheDisk(inodeCount(capacityBytes)));
    }
    throw VirtualMachineImageError(std::filesystem::path(makeFilesystemPath_).filename().string() + " exited with " +
                                   std::to_string(made.termination.status) + ": " + lastLines(made.standardError));
}

}  // namespace nz
