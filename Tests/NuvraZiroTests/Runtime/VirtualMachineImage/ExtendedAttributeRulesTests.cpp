/*
 * Checks the rules that judge extended attributes before they go onto an ext4 image.
 * Rules::valueProblem judges one attribute's value for an entry of a given kind, and
 * placementOrder and needBlock decide where a set of attributes is stored. Each value case names
 * the attribute, the kind of entry it sits on and a fragment the refusal must contain, or nothing
 * where the value must be taken. expectProblems runs a list of such cases, each under a trace of
 * its name. Access control lists and file capabilities come from helpers, so the cases read as
 * entries and revisions rather than as bytes.
 */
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

using Kind = Rules::EntryKind;

// One call of valueProblem: the attribute, the entry kind it sits on and a fragment of the
// expected refusal; the kind is a regular file unless a case names another.
struct ValueCase {
    std::string name;
    ExtendedAttribute attribute;
    std::string problem;  // empty: taken
    Kind kind = Kind::regularFile;
};

// An expected problem is matched as a substring of the refusal, so a case need give only its
// telling part. ASSERT_TRUE returns from expectProblems itself, so a case that finds no problem
// where one is due also skips the cases after it, and *problem is never read from an empty
// optional.
void expectProblems(const std::vector<ValueCase>& cases) {
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto problem = Rules::valueProblem(testCase.attribute, testCase.kind);
        if (testCase.problem.empty()) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(testCase.problem), std::string::npos) << *problem;
        }
    }
}

// As setxattr and posix_acl_valid take them, but for two refusals of their own: a header
// without entries (the kernel's "remove the list") and an id named twice (the kernel heeds the
// first).
TEST(ExtendedAttributeRulesTests, TakesAccessControlListsAsTheKernelDoesButNoneEmptyOrNamingAnIdTwice) {
    const std::string access = "system.posix_acl_access";
    const std::string defaults = "system.posix_acl_default";
    const std::vector<ListEntry> plain{{owner, 6}, {owningGroup}, {others}};
    // named holds every kind of entry in the required order, with the mask that naming ids calls
    // for.
    const std::vector<ListEntry> named{{owner, 7},       {user, 5, 1001}, {user, 5, 1000}, {owningGroup},
                                       {group, 5, 1000}, {mask, 5},       {others, 0}};
    // The single refusal shared by every misordered, missing or repeated tag below; those cases
    // match it whole.
    const std::string order = "not one owner, named users, one owning group, named groups, a mask and one others";
    // In "an odd length" the three-entry list is 4 + 3 × 8 = 28 bytes, and the three bytes of
    // "odd" make 31, which no 4-byte header plus whole 8-byte entries can add up to.
    const std::vector<ValueCase> cases{
        {"owner, group and others", {access, accessControlList(plain)}, ""},
        {"a mask without names", {access, accessControlList({{owner}, {owningGroup}, {mask}, {others}})}, ""},
        // posix_acl_valid leaves ids unsorted, and a user and a group may share one.
        {"named users and groups with a mask", {access, accessControlList(named)}, ""},
        {"a default list on a directory", {defaults, accessControlList(named)}, "", Kind::directory},
        {"an access list on a directory", {access, accessControlList(plain)}, "", Kind::directory},
        {"an access list on a symbolic link",
         {access, accessControlList(plain)},
         "an access control list on a symbolic link, where ext4 keeps none",
         Kind::symbolicLink},
        {"a default list on a symbolic link",
         {defaults, accessControlList(plain)},
         "an access control list on a symbolic link",
         Kind::symbolicLink},
        {"a default list on a file", {defaults, accessControlList(plain)}, "default access control list on an entry"},
        {"empty", {access, ""}, "shorter than its 4-byte header"},
        {"three bytes", {access, std::string("\x02\x00\x00", 3)}, "shorter than its 4-byte header"},
        {"version 1", {access, accessControlList(plain, 1)}, "of version 1, not 2"},
        {"an odd length", {access, accessControlList(plain) + "odd"}, "of 31 bytes, not a header and whole entries"},
        {"a header alone",
         {access, accessControlList({})},
         "an access control list without entries, which setxattr would take as removing the list"},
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
         "naming user 5 twice, of which the guest's kernel would heed only the first"},
        {"a group named twice",
         {defaults, accessControlList({{owner}, {owningGroup}, {group, 4, 9}, {group, 4, 9}, {mask}, {others}})},
         "naming group 9 twice",
         Kind::directory},
        {"the undefined id",
         {access, accessControlList({{owner}, {user, 4, 0xffffffff}, {owningGroup}, {mask}, {others}})},
         "undefined user id"},
    };
    expectProblems(cases);
}

// A revision 2 value must be exactly 20 bytes and a revision 3 value exactly 24, with
// fileCapability's third argument giving revision 3's root user id. Only the name
// security.capability is judged, so user, trusted and other security names pass with any bytes,
// whatever the entry's kind.
TEST(ExtendedAttributeRulesTests, TakesFileCapabilitiesAsSetxattrDoes) {
    const std::string name = "security.capability";
    // The revision sits in the value's top byte and the flags in the low 24 bits, of which only
    // 0x1 is allowed. For example, 0x03010001 is revision 3 with flags 0x10001, and its refusal
    // names the stray 0x10000 once the effective bit is set aside.
    const std::vector<ValueCase> cases{
        {"revision 2", {name, fileCapability(0x02000000, 20)}, ""},
        {"revision 2, effective", {name, fileCapability(0x02000001, 20)}, ""},
        {"revision 3", {name, fileCapability(0x03000000, 24)}, ""},
        {"revision 3, effective, root 1000", {name, fileCapability(0x03000001, 24, 1000)}, ""},
        {"revision 3, root 0xfffffffe", {name, fileCapability(0x03000000, 24, 0xfffffffe)}, ""},
        {"revision 2 on a directory", {name, fileCapability(0x02000000, 20)}, "", Kind::directory},
        {"empty", {name, ""}, "shorter than its 4-byte revision"},
        {"three bytes", {name, fileCapability(0x02000000, 3)}, "shorter than its 4-byte revision"},
        {"five bytes", {name, fileCapability(0x02000000, 5)}, "a revision 2 file capability of 5 bytes, not 20"},
        {"revision 2 at revision 3's size", {name, fileCapability(0x02000000, 24)}, "of 24 bytes, not 20"},
        {"revision 3 at revision 2's size", {name, fileCapability(0x03000000, 20)}, "of 20 bytes, not 24"},
        // exec still reads revision 1, but setxattr takes it no more.
        {"revision 1", {name, fileCapability(0x01000000, 12)}, "a revision 1 file capability, which setxattr"},
        {"revision 1 at revision 2's size", {name, fileCapability(0x01000000, 20)}, "a revision 1 file capability"},
        {"revision 0", {name, fileCapability(0, 20)}, "unknown revision 0"},
        {"revision 4", {name, fileCapability(0x04000000, 24)}, "unknown revision 4"},
        {"a flag beside the effective one",
         {name, fileCapability(0x02000002, 20)},
         "a file capability with the flags 0x2, where setxattr takes only the effective flag 0x1"},
        {"a flag in the middle byte", {name, fileCapability(0x02000100, 20)}, "with the flags 0x100"},
        {"the highest flag", {name, fileCapability(0x02800000, 20)}, "with the flags 0x800000"},
        {"stray flags with the effective one", {name, fileCapability(0x03010001, 24)}, "with the flags 0x10000"},
        {"revision 3, root -1",
         {name, fileCapability(0x03000000, 24, 0xffffffff)},
         "a revision 3 file capability whose root user id is -1"},
        {"on a symbolic link",
         {name, fileCapability(0x02000000, 20)},
         "a file capability on a symbolic link, which exec never heeds: it runs the file the link names",
         Kind::symbolicLink},
        {"any bytes elsewhere", {"user.capability", "\x01"}, ""},
        {"any bytes in another security name", {"security.capabilityx", ""}, ""},
        {"any bytes in another security name on a symbolic link", {"security.selinux", "x"}, "", Kind::symbolicLink},
        {"any bytes in a trusted name on a symbolic link", {"trusted.overlay.opaque", "y"}, "", Kind::symbolicLink},
    };
    expectProblems(cases);
}

// A user attribute that ext4 stores in exactly that many bytes (a multiple of 4, at least 20).
ExtendedAttribute storedIn(std::uint64_t bytes, char name) {
    // The value is bytes − 20 long, so bytes must be at least 20. For example, storedIn(80, 'a')
    // names user.a with a 60-byte value.
    return {std::string("user.") + name, std::string(bytes - 20, name)};
}

// Whether libext2fs holds what the rules place is proven against libext2fs itself
// (ExtFilesystemBuilderIntegrationTests); here, which order they choose.
TEST(ExtendedAttributeRulesTests, KeepsTheHeadersOrderWhereItServesElseFillsTheInodesRoomFirst) {
    // The inode holds 88 bytes of attributes (see the access-list test below). Here 80 fits there
    // in header order, and 48 + 4012 = 4060 go to the block together, so the order stands.
    EXPECT_EQ(Rules::placementOrder({storedIn(80, 'a'), storedIn(48, 'b'), storedIn(4012, 'c')}),
              (std::vector<std::size_t>{0, 1, 2}));
    // With the first two swapped, header order would put 48 in the inode and leave 80 + 4012 =
    // 4092 for the block, more than it takes. Moving 80 to the front lets both fit.
    EXPECT_EQ(Rules::placementOrder({storedIn(48, 'a'), storedIn(80, 'b'), storedIn(4012, 'c')}),
              (std::vector<std::size_t>{1, 0, 2}));
    // The later ones fill the room: they go first, the rest keep their order.
    EXPECT_EQ(Rules::placementOrder({storedIn(68, 'a'), storedIn(40, 'b'), storedIn(48, 'c'), storedIn(3988, 'd')}),
              (std::vector<std::size_t>{1, 2, 0, 3}));
    // In the case above, header order would put 68 alone in the inode and leave 40 + 48 + 3988 =
    // 4076 for the block; instead, 40 + 48 fill the 88 bytes exactly and 68 + 3988 = 4056 fit the
    // block. Here only one 48 fits the inode, and the other 48 with 4052 makes 4100 for the block,
    // so no order places them all and the answer is empty.
    EXPECT_EQ(Rules::placementOrder({storedIn(48, 'a'), storedIn(48, 'b'), storedIn(4052, 'c')}), std::nullopt);
}

TEST(ExtendedAttributeRulesTests, SizesAccessControlListsAsExt4StoresThem) {
    // 44 bytes as given, 28 as ext4 stores them (ids only where named): with its 16-byte entry and
    // a 44-byte attribute, the inode's 88 bytes exactly.
    const ExtendedAttribute list{
        "system.posix_acl_access",
        accessControlList({{owner, 6}, {user, 4, 1000}, {owningGroup}, {mask}, {others}}),
    };
    // 44 more bytes fill the inode's room exactly, so no block is needed; at 48, four bytes over,
    // one is.
    EXPECT_FALSE(Rules::needBlock({list, storedIn(44, 'a')}));
    EXPECT_TRUE(Rules::needBlock({list, storedIn(48, 'a')}));
}

}  // namespace
}  // namespace nz
