#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AttributeValues.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"

namespace nz {
namespace {

using Rules = ExtendedAttributeRules;

using test::accessControlList;
using test::fileCapability;
using ListEntry = test::AccessControlEntry;
using enum test::AccessControlEntry::Tag;

struct ValueCase {
    std::string name;
    ExtendedAttribute attribute;
    std::string problem;  // empty: taken
    bool onDirectory = false;
};

void expectProblems(const std::vector<ValueCase>& cases) {
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto problem = Rules::valueProblem(testCase.attribute, testCase.onDirectory);
        if (testCase.problem.empty()) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(testCase.problem), std::string::npos) << *problem;
        }
    }
}

TEST(ExtendedAttributeRulesTests, TakesAccessControlListsAsLinuxDoes) {
    const std::string access = "system.posix_acl_access";
    const std::string defaults = "system.posix_acl_default";
    const std::vector<ListEntry> plain{{owner, 6}, {owningGroup}, {others}};
    const std::vector<ListEntry> named{{owner, 7},       {user, 5, 1001}, {user, 5, 1000}, {owningGroup},
                                       {group, 5, 1000}, {mask, 5},       {others, 0}};
    const std::string order = "not one owner, named users, one owning group, named groups, a mask and one others";
    const std::vector<ValueCase> cases{
        {"owner, group and others", {access, accessControlList(plain)}, ""},
        {"a mask without names", {access, accessControlList({{owner}, {owningGroup}, {mask}, {others}})}, ""},
        // posix_acl_valid leaves ids unsorted, and a user and a group may share one.
        {"named users and groups with a mask", {access, accessControlList(named)}, ""},
        {"a default list on a directory", {defaults, accessControlList(named)}, "", true},
        {"an access list on a directory", {access, accessControlList(plain)}, "", true},
        {"a default list on a file", {defaults, accessControlList(plain)}, "default access control list on an entry"},
        {"empty", {access, ""}, "shorter than its 4-byte header"},
        {"three bytes", {access, std::string("\x02\x00\x00", 3)}, "shorter than its 4-byte header"},
        {"version 1", {access, accessControlList(plain, 1)}, "of version 1, not 2"},
        {"an odd length", {access, accessControlList(plain) + "odd"}, "of 31 bytes, not a header and whole entries"},
        {"a header alone", {access, accessControlList({})}, "without entries"},
        {"an unknown tag", {access, accessControlList({{owner}, {0x40}, {owningGroup}, {others}})}, "tag 0x40"},
        {"permissions beyond rwx",
         {access, accessControlList({{owner, 010}, {owningGroup}, {others}})},
         "more than read, write and execute"},
        {"owning group first", {access, accessControlList({{owningGroup}, {owner}, {others}})}, order},
        {"two owners", {access, accessControlList({{owner}, {owner}, {owningGroup}, {others}})}, order},
        {"no others", {access, accessControlList({{owner}, {owningGroup}, {mask}})}, order},
        {"an entry after others", {access, accessControlList({{owner}, {owningGroup}, {others}, {mask}})}, order},
        {"a named user after the owning group",
         {access, accessControlList({{owner}, {owningGroup}, {user, 4, 5}, {mask}, {others}})},
         order},
        {"a named user without a mask",
         {access, accessControlList({{owner}, {user, 4, 5}, {owningGroup}, {others}})},
         "naming users or groups without a mask"},
        {"a user named twice",
         {access, accessControlList({{owner}, {user, 4, 5}, {user, 6, 5}, {owningGroup}, {mask}, {others}})},
         "naming user 5 twice"},
        {"a group named twice",
         {defaults, accessControlList({{owner}, {owningGroup}, {group, 4, 9}, {group, 4, 9}, {mask}, {others}})},
         "naming group 9 twice",
         true},
        {"the undefined id",
         {access, accessControlList({{owner}, {user, 4, 0xffffffff}, {owningGroup}, {mask}, {others}})},
         "undefined user id"},
    };
    expectProblems(cases);
}

TEST(ExtendedAttributeRulesTests, TakesFileCapabilitiesOfTheRevisionsExecReads) {
    const std::string name = "security.capability";
    const std::vector<ValueCase> cases{
        {"revision 1", {name, fileCapability(0x01000000, 12)}, ""},
        {"revision 2", {name, fileCapability(0x02000000, 20)}, ""},
        {"revision 2, effective", {name, fileCapability(0x02000001, 20)}, ""},
        {"revision 3", {name, fileCapability(0x03000000, 24)}, ""},
        {"empty", {name, ""}, "shorter than its 4-byte revision"},
        {"three bytes", {name, fileCapability(0x02000000, 3)}, "shorter than its 4-byte revision"},
        {"five bytes", {name, fileCapability(0x02000000, 5)}, "a revision 2 file capability of 5 bytes, not 20"},
        {"revision 2 at revision 3's size", {name, fileCapability(0x02000000, 24)}, "of 24 bytes, not 20"},
        {"revision 3 at revision 2's size", {name, fileCapability(0x03000000, 20)}, "of 20 bytes, not 24"},
        {"revision 1 at revision 2's size", {name, fileCapability(0x01000000, 20)}, "of 20 bytes, not 12"},
        {"revision 0", {name, fileCapability(0, 20)}, "unknown revision 0"},
        {"revision 4", {name, fileCapability(0x04000000, 24)}, "unknown revision 4"},
        {"any bytes elsewhere", {"user.capability", "\x01"}, ""},
        {"any bytes in another security name", {"security.capabilityx", ""}, ""},
    };
    expectProblems(cases);
}

// A user attribute that ext4 stores in exactly that many bytes (a multiple of 4, at least 20).
ExtendedAttribute storedIn(std::uint64_t bytes, char name) {
    return {std::string("user.") + name, std::string(bytes - 20, name)};
}

// Whether setting the attributes in that order leaves them all held, as libext2fs places each:
// in the inode's room while it fits there, else in the block.
bool libext2fsHolds(const std::vector<std::uint64_t>& sizes, const std::vector<std::size_t>& order) {
    auto inodeLeft = Rules::inodeRoomBytes, blockLeft = Rules::blockRoomBytes;
    for (const auto index : order) {
        auto& room = sizes[index] <= inodeLeft ? inodeLeft : blockLeft;
        if (sizes[index] > room) return false;
        room -= sizes[index];
    }
    return true;
}

TEST(ExtendedAttributeRulesTests, PlacesAttributesSoThatLibext2fsHoldsThemInAnyRecordOrder) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> sizes;
        bool fits;
        bool needsBlock = true;
    };
    const std::vector<Case> cases{
        {"nothing", {}, true, false},
        {"the inode's room exactly", {48, 40}, true, false},
        {"a step beyond the inode's room", {48, 44}, true},
        {"the block exactly", {4060}, true},
        {"the inode's room and the block exactly", {88, 4060}, true},
        {"a step beyond the block", {4064}, false},
        // Added up they fit; placed first-fit, the second 48 takes the room the 4,052 needs.
        {"48, 48 and 4,052", {48, 48, 4052}, false},
        // Only 80 in the inode leaves the block room for the rest.
        {"48, 80 and 4,012", {48, 80, 4012}, true},
        {"the inode filled by the later ones", {68, 40, 48, 3988}, true},
        {"four in the inode, the rest in the block", {20, 24, 20, 24, 2000, 2060}, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::size_t> permutation(testCase.sizes.size());
        for (std::size_t index = 0; index < permutation.size(); ++index) permutation[index] = index;
        do {
            std::vector<ExtendedAttribute> attributes;
            std::vector<std::uint64_t> sizes;
            for (const auto index : permutation) {
                attributes.push_back(storedIn(testCase.sizes[index], static_cast<char>('a' + attributes.size())));
                sizes.push_back(testCase.sizes[index]);
            }
            const auto order = Rules::placementOrder(attributes);
            ASSERT_EQ(order.has_value(), testCase.fits);
            if (order) {
                auto sorted = *order;
                std::sort(sorted.begin(), sorted.end());
                auto each = permutation;
                std::sort(each.begin(), each.end());
                EXPECT_EQ(sorted, each) << "each attribute once";
                EXPECT_TRUE(libext2fsHolds(sizes, *order));
                EXPECT_EQ(Rules::needBlock(attributes), testCase.needsBlock);
            }
        } while (std::next_permutation(permutation.begin(), permutation.end()));
    }

    // Their own order wherever it serves; otherwise what fills the inode's room goes first.
    EXPECT_EQ(Rules::placementOrder({storedIn(80, 'a'), storedIn(48, 'b'), storedIn(4012, 'c')}),
              (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(Rules::placementOrder({storedIn(48, 'a'), storedIn(80, 'b'), storedIn(4012, 'c')}),
              (std::vector<std::size_t>{1, 0, 2}));
}

TEST(ExtendedAttributeRulesTests, SizesAccessControlListsAsExt4StoresThem) {
    // 44 bytes as given, 28 as ext4 stores them (ids only where named): with its 16-byte entry and
    // a 44-byte attribute, the inode's 88 bytes exactly.
    const ExtendedAttribute list{
        "system.posix_acl_access",
        accessControlList({{owner, 6}, {user, 4, 1000}, {owningGroup}, {mask}, {others}}),
    };
    EXPECT_FALSE(Rules::needBlock({list, storedIn(44, 'a')}));
    EXPECT_TRUE(Rules::needBlock({list, storedIn(48, 'a')}));
}

}  // namespace
}  // namespace nz
