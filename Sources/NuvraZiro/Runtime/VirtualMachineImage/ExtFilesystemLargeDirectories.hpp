#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntryTree.hpp"

struct struct_ext2_filsys;

namespace nz {

// Keeps the disk build's time linear in a directory's names: mkfs.ext4 -d links each name by
// searching its directory from the start, so one directory of n names costs it n² steps. Before
// mkfs.ext4 runs, the names of every directory whose records pass four blocks move into buckets,
// small directories made inside it; mkfs.ext4 copies those quickly, and afterwards each bucket's
// names are appended to the directory itself and the bucket freed. A bucket is filled to nearly
// four blocks: the half again the budget charges every name then covers its blocks and its name,
// and it never needs a block of extent tree. Its inode is one of those the format adds beyond
// the tree's (mostBuckets). A bucket's name is one its directory holds no entry of, so that
// whatever a layer names its entries, each goes back where it was by what its bucket holds. A
// directory gathered gets the link count ext4 gives it: two and one per subdirectory.
class ExtFilesystemLargeDirectories {
public:
    // The most buckets a tree bound for a disk of that many inodes can need: its names are at
    // most twice its inodes, and a bucket holds at least 56 names.
    static std::uint64_t mostBuckets(std::uint64_t inodes);

    // Moves the large directories' names into buckets; the tree stays rearranged until restore.
    // A stop ends it between buckets, with what moved put back. Throws PlatformFileError or
    // CancellationError.
    ExtFilesystemLargeDirectories(const std::filesystem::path& tree, const ExtFilesystemEntryTree& entries,
                                  std::stop_token stop = {});
    // Restores the tree unless restore did, as well as it can: the build has failed then.
    ~ExtFilesystemLargeDirectories();
    ExtFilesystemLargeDirectories(const ExtFilesystemLargeDirectories&) = delete;
    ExtFilesystemLargeDirectories& operator=(const ExtFilesystemLargeDirectories&) = delete;

    // Every name moved back where the tree had it, going on past a failure. A stop is not heeded:
    // the tree is the caller's, and putting it back costs what spreading it did. Throws
    // VirtualMachineImageError telling how many names stay out of place.
    void restore();

    // In the file system mkfs.ext4 made from the rearranged tree: every bucket's names appended
    // to its directory and the bucket freed, each moved directory's ".." and each gathered
    // directory's link count set. Throws ExtFilesystemOutOfRoom, VirtualMachineImageError or
    // CancellationError.
    void gather(struct_ext2_filsys* filesystem, std::stop_token stop) const;

private:
    struct Bucket {
        std::string name;
        std::vector<std::string> names;  // moved into it
    };
    struct Directory {
        std::string path;  // below the tree, "" for the root
        std::vector<Bucket> buckets;
    };

    void spread(Directory& directory, const std::stop_token& stop);
    void gather(struct_ext2_filsys* filesystem, const Directory& directory, const std::stop_token& stop) const;

    std::filesystem::path tree_;
    // Parents before their children: gathered in this order, spread in the reverse.
    std::vector<Directory> directories_;
    bool restored_ = false;
};

}  // namespace nz
