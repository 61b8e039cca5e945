#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/OCILayerBudget.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::thrownError;

constexpr std::uint64_t block = 4096;
constexpr std::uint64_t capacity = 1ull << 30;

// The bytes the charges took from an ample budget (what the file system takes left out).
std::uint64_t charged(const std::function<void(OCILayerBudget&)>& charges) {
    OCILayerBudget budget({capacity, 1u << 20, block});
    const auto before = budget.remainingBytes();
    charges(budget);
    return before - budget.remainingBytes();
}

// One region of that many blocks in every other run of that many blocks.
std::function<void(OCILayerBudget::FileData&)> regions(std::uint64_t count, std::uint64_t blocks) {
    return [=](OCILayerBudget::FileData& data) {
        for (std::uint64_t i = 0; i < count; ++i) data.charge(i * 2 * blocks * block, blocks * block);
    };
}

TEST(OCILayerBudgetTests, ChargesFileDataAsTheBlocksItTouches) {
    struct Case {
        std::string name;
        std::function<void(OCILayerBudget::FileData&)> regions;
        std::uint64_t blocks;
    };
    const std::vector<Case> cases{
        {"one byte", [](auto& data) { data.charge(0, 1); }, 1},
        {"a block in unaligned pieces",
         [](auto& data) {
             data.charge(0, 1000);
             data.charge(1000, 3000);
             data.charge(4000, 96);
         },
         1},
        {"pieces across a block boundary",
         [](auto& data) {
             data.charge(0, 4000);
             data.charge(4000, 200);
         },
         2},
        {"one byte in each of 100 blocks apart",
         [](auto& data) {
             for (std::uint64_t i = 0; i < 100; ++i) data.charge(i * 2 * block, 1);
         },
         100 + 1},  // and a block of the extent tree: the inode holds only four extents
        {"one byte in each of 4 blocks apart",
         [](auto& data) {
             for (std::uint64_t i = 0; i < 4; ++i) data.charge(i * 2 * block, 1);
         },
         4},
        // Full blocks of the tree hold 339 extents, the inode 4: a block per 339 counting them all,
        // and an index block once there are more than 4.
        {"5 one-block regions", regions(5, 1), 5 + 1},
        {"680 one-block regions", regions(680, 1), 680 + 3},
        {"1,361 one-block regions", regions(1361, 1), 1361 + 5 + 1},
        // A block of the tree made within a region splits it: with the split the first leaf made,
        // 340 regions are 341 extents, two leaves.
        {"340 two-block regions", regions(340, 2), 2 * 340 + 2},
        {"a region given again",
         [](auto& data) {
             data.charge(0, block);
             data.charge(0, block);
         },
         2},
        {"nothing", [](auto& data) { data.charge(12345, 0); }, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(charged([&](OCILayerBudget& budget) {
                      OCILayerBudget::FileData data(budget);
                      testCase.regions(data);
                  }),
                  testCase.blocks * block);
    }
}

TEST(OCILayerBudgetTests, ChargesEachEntryItsNameAndBlocks) {
    // A name takes a record of 8 bytes and the name in steps of 4, charged half as much again.
    EXPECT_EQ(charged([](auto& budget) { budget.chargeFile("eightchr"); }), 24u);
    EXPECT_EQ(charged([](auto& budget) { budget.chargeFile("ninechars"); }), 30u);
    EXPECT_EQ(charged([](auto& budget) { budget.chargeHardLink("h"); }), 18u);
    EXPECT_EQ(charged([](auto& budget) { budget.chargeDirectory("d"); }), 18u + block);
    EXPECT_EQ(charged([](auto& budget) { budget.chargeSymbolicLink("l", 59); }), 18u);
    EXPECT_EQ(charged([](auto& budget) { budget.chargeSymbolicLink("l", 60); }), 18u + block);
}

TEST(OCILayerBudgetTests, StopsAtTheFirstEntryOverEitherBound) {
    OCILayerBudget inodes({capacity, 11 + 2, block});
    inodes.chargeFile("a");
    inodes.chargeDirectory("b");
    inodes.chargeHardLink("c");
    EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { inodes.chargeSymbolicLink("d", 1); }),
              VirtualMachineImageError("the image's layers hold more entries than the disk's 13 inodes"));
    inodes.chargeHardLink("e");
    EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { inodes.chargeHardLink("f"); }),
              VirtualMachineImageError("the image's layers hold more hard links than the disk's 13 inodes"));

    // The file system's block, two kept for runs of data its own blocks split, and a directory's.
    OCILayerBudget bytes({5 * block, 64, block});
    bytes.chargeDirectory("d");
    EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { bytes.chargeDirectory("e"); }),
              VirtualMachineImageError("the image's layers unpack to more than the disk's 20480 bytes"));
}

TEST(OCILayerBudgetTests, GivesBackWhatRemovedEntriesHeld) {
    OCILayerBudget budget({capacity, 11 + 2, block});
    const auto start = budget.remainingBytes();
    const auto directoryBytes = budget.chargeDirectory("d");
    EXPECT_EQ(directoryBytes, block);
    EXPECT_EQ(budget.chargeFile("f"), 0u);
    EXPECT_THROW(budget.chargeFile("g"), VirtualMachineImageError);
    budget.releaseName("f");
    budget.releaseInode(0);
    budget.chargeFile("g");  // the inode f held
    budget.releaseName("g");
    budget.releaseInode(0);
    budget.releaseName("d");
    budget.releaseInode(directoryBytes);
    EXPECT_EQ(budget.remainingBytes(), start);

    budget.chargeHardLink("h");
    budget.chargeHardLink("h");
    EXPECT_THROW(budget.chargeHardLink("h"), VirtualMachineImageError);
    budget.releaseHardLink();
    budget.chargeHardLink("h");
}

TEST(OCILayerBudgetTests, ChargesExtendedAttributesBeyondTheInodesRoomABlock) {
    struct Case {
        std::string name;
        std::vector<ExtendedAttribute> attributes;
        bool fits;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases{
        {"a capability", {{"security.capability", std::string(20, 'c')}}, true, 0},
        // 16 + 4 + 68 = 88 bytes: the inode's room exactly
        {"the inode's room", {{"user.name", std::string(68, 'v')}}, true, 0},
        {"a byte more", {{"user.name", std::string(69, 'v')}}, true, block},
        {"a block's room", {{"user.name", std::string(4040, 'v')}}, true, block},
        {"more than a block holds", {{"user.name", std::string(4041, 'v')}}, false, 0},
        {"the inode's room and a block, shared",
         {{"user.a", std::string(64, 'v')}, {"user.b", std::string(4036, 'v')}},
         true,
         block},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ExtendedAttributeRules::placementOrder(testCase.attributes).has_value(), testCase.fits);
        if (!testCase.fits) continue;
        OCILayerBudget budget({capacity, 64, block});
        const auto before = budget.remainingBytes();
        budget.chargeExtendedAttributes(testCase.attributes);
        EXPECT_EQ(before - budget.remainingBytes(), testCase.bytes);
        budget.releaseExtendedAttributes(testCase.attributes);
        EXPECT_EQ(budget.remainingBytes(), before);
        // Another name of the inode holds the block: only what holding them costs in memory.
        budget.chargeExtendedAttributes(testCase.attributes, true);
        EXPECT_EQ(budget.remainingBytes(), before);
        EXPECT_GT(budget.books().attributeBytes, 0u);
        budget.releaseExtendedAttributes(testCase.attributes, true);
        EXPECT_EQ(budget.remainingBytes(), before);
        EXPECT_EQ(budget.books().attributeBytes, 0u);
    }

    // What is held in memory is bounded apart from the disk, and given back too.
    OCILayerBudget budget({capacity, 1u << 20, block});
    const std::vector<ExtendedAttribute> large{{"user.name", std::string(4000, 'v')}};
    int held = 0;
    const auto error = thrownError<VirtualMachineImageError>([&] {
        while (true) {
            budget.chargeExtendedAttributes(large);
            ++held;
        }
    });
    EXPECT_EQ(error,
              VirtualMachineImageError("the image's layers carry more than 33554432 bytes of extended attributes"));
    EXPECT_GT(held, 7000);
    budget.releaseExtendedAttributes(large);
    budget.chargeExtendedAttributes(large);
}

}  // namespace
}  // namespace nz
