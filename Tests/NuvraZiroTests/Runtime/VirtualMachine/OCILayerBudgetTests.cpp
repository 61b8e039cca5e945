/*
 * Checks that OCILayerBudget charges unpacked layer contents against a disk's byte capacity and
 * inode count, in blocks and name records. The helper charged runs a set of charges on a budget
 * too large to run out and returns only the bytes those charges took. One table test turns file
 * data regions into blocks. Another traces each entry kind's name record and extra block. The last
 * test drives a tiny inode budget and a tiny byte budget until the first entry over either bound
 * throws VirtualMachineImageError with a message naming that bound.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/VirtualMachine/OCILayerBudget.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::thrownError;

constexpr std::uint64_t block = 4096;
constexpr std::uint64_t capacity = 1ull << 30;

// The bytes the charges took from an ample budget (the root directory's block left out).
std::uint64_t charged(const std::function<void(OCILayerBudget&)>& charges) {
    // 1u << 20 inodes is far more than any case here uses, so only bytes are measured.
    OCILayerBudget budget(capacity, 1u << 20);
    charges(budget);
    // A fresh budget has already spent one block on the root directory, so that block is
    // subtracted as well. For example, one byte of file data leaves capacity - 2 * 4096 remaining,
    // and the helper returns 4096.
    return capacity - block - budget.remainingBytes();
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
             // Offsets 0 to 999, 1000 to 3999 and 4000 to 4095 together fill block 0 exactly, so
             // the three pieces cost one block.
             data.charge(0, 1000);
             data.charge(1000, 3000);
             data.charge(4000, 96);
         },
         1},
        {"pieces across a block boundary",
         [](auto& data) {
             // Bytes 0 to 4199 reach past offset 4095 into block 1, so two blocks.
             data.charge(0, 4000);
             data.charge(4000, 200);
         },
         2},
        {"one byte in each of 100 blocks apart",
         [](auto& data) {
             // Offsets 0, 8192, 16384 and so on leave a gap block between each pair, so every byte
             // lands in its own run.
             for (std::uint64_t i = 0; i < 100; ++i) data.charge(i * 2 * block, 1);
         },
         100 + 1},  // and a block of the extent tree: the inode holds only four extents
        {"one byte in each of 4 blocks apart",
         [](auto& data) {
             // Four separate runs are expected to cost no block beyond their data, unlike the 100
             // runs above.
             for (std::uint64_t i = 0; i < 4; ++i) data.charge(i * 2 * block, 1);
         },
         4},
        {"a region given again",
         [](auto& data) {
             data.charge(0, block);
             // The same block given twice counts twice: the budget is not expected to merge
             // overlapping regions.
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
    // A name takes a record of 8 bytes and the name in steps of 4, charged twice.
    EXPECT_EQ(charged([](auto& budget) { budget.chargeFile("eightchr"); }), 2u * 16);
    // Nine characters round up to 12, plus the 8-byte record, gives 20, charged twice.
    EXPECT_EQ(charged([](auto& budget) { budget.chargeFile("ninechars"); }), 2u * 20);
    // A one-character name rounds up to 4, plus 8, gives 12; a hard link costs no block.
    EXPECT_EQ(charged([](auto& budget) { budget.chargeHardLink("h"); }), 2u * 12);
    // A directory also takes a block of its own.
    EXPECT_EQ(charged([](auto& budget) { budget.chargeDirectory("d"); }), 2u * 12 + block);
    // A 59-byte link target adds nothing beyond the name; at 60 bytes the test expects a block for
    // the target.
    EXPECT_EQ(charged([](auto& budget) { budget.chargeSymbolicLink("l", 59); }), 2u * 12);
    EXPECT_EQ(charged([](auto& budget) { budget.chargeSymbolicLink("l", 60); }), 2u * 12 + block);
}

TEST(OCILayerBudgetTests, StopsAtTheFirstEntryOverEitherBound) {
    // With 13 inodes, a file, a directory and a hard link pass. The symbolic link then throws the
    // entries message. A further hard link still passes, and the next one throws a message of its
    // own.
    OCILayerBudget inodes(capacity, 11 + 2);
    inodes.chargeFile("a");
    inodes.chargeDirectory("b");
    inodes.chargeHardLink("c");
    EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { inodes.chargeSymbolicLink("d", 1); }),
              VirtualMachineImageError("the image's layers hold more entries than the disk's 13 inodes"));
    inodes.chargeHardLink("e");
    EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { inodes.chargeHardLink("f"); }),
              VirtualMachineImageError("the image's layers hold more hard links than the disk's 13 inodes"));

    // A capacity of 3 * 4096 = 12288 bytes; the byte message reports this total.
    OCILayerBudget bytes(3 * block, 64);
    bytes.chargeDirectory("d");  // with the root's block, two blocks and 24 bytes
    // A second directory would need a third block plus its 24 name bytes, which goes over 12288.
    EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { bytes.chargeDirectory("e"); }),
              VirtualMachineImageError("the image's layers unpack to more than the disk's 12288 bytes"));
}

}  // namespace
}  // namespace nz
