// The extended attributes of a layer's entries as the pax records of real layer blobs give them,
// read through libarchive.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "AttributeValues.hpp"
#include "FileContents.hpp"
#include "RawTar.hpp"
#include "Runtime/VirtualMachineImage/OCILayerArchive.hpp"
#include "Runtime/VirtualMachineImage/OCILayerEntryAttributes.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::fileContents;
using test::RawTar;
using test::TemporaryDirectory;
using Records = std::vector<std::pair<std::string, std::string>>;

// One entry of an uncompressed layer, named "entry", and its header's pax records.
struct Layer {
    // Each Layer gets its own scratch directory, so every case in a loop builds a separate blob.
    // blob is computed from root, so root must stay declared first because members initialize in
    // declaration order.
    TemporaryDirectory root{"nz-layer-entry-attributes"};
    std::filesystem::path blob = root / "layer.tar";

    // The type is a tar type flag. The default '0' is a regular file; the cases below also use '2'
    // for a symbolic link, '3' and '4' for device nodes, '5' for a directory and '6' for a FIFO.
    Layer(const Records& records, char type = '0') {
        // The pax header comes right before the entry, so its records apply to that entry alone.
        // Only a symbolic link ('2') is given a target to name.
        std::ofstream(blob, std::ios::binary)
            << RawTar().paxHeader(records).add({"entry", type, 0755, type == '2' ? "target" : "", ""}).bytes();
    }

    // What libarchive and then extendedAttributesOf read of the entry.
    template <typename Read>
    void read(const Read& readEntry) {
        // The digest is computed over the blob exactly as written, so the descriptor agrees with
        // the file. The media type names an uncompressed tar layer, so no decompression is
        // involved.
        OCILayerArchive layer(blob, "sha256:" + SHA256Digest::hex(fileContents(blob)),
                              "application/vnd.oci.image.layer.v1.tar");
        // libarchive folds the pax header's records into the entry that follows, so the first
        // entry returned is "entry" itself and the header is not an entry of its own.
        auto* entry = layer.nextEntry();
        // ASSERT_NE returns from read on failure, which is why read returns void; readEntry is
        // never called with a null entry.
        ASSERT_NE(entry, nullptr);
        readEntry(entry);
    }

    // The attributes, or the error's description.
    std::pair<std::vector<ExtendedAttribute>, std::string> attributes() {
        // Only one half of the pair gets filled. An empty description means no error, which the
        // cases test by comparing it with "".
        std::pair<std::vector<ExtendedAttribute>, std::string> result;
        try {
            // "etc/entry" is the path passed for messages, so every expected message names
            // etc/entry even though the tar entry is called "entry". Only VirtualMachineImageError
            // is caught; any other exception escapes and fails the test.
            read([&](struct archive_entry* entry) { result.first = extendedAttributesOf(entry, "etc/entry"); });
        } catch (const VirtualMachineImageError& error) {
            result.second = error.description();
        }
        return result;
    }
};

// pax records named SCHILY.xattr.<name> carry one extended attribute each; this builds that record
// key for an attribute name.
std::string xattr(const std::string& name) { return "SCHILY.xattr." + name; }

TEST(OCILayerEntryAttributesIntegrationTests, ListsAHeadersAttributesInItsOrderEachNameWithItsLastValue) {
    // libarchive's own writer gives each attribute twice, as LIBARCHIVE.xattr (its value in
    // base64: "b2xk" is "old") and then as SCHILY.xattr.
    Layer layer({{xattr("user.a"), "1"},
                 {xattr("user.z"), "z"},
                 {xattr("user.a"), "2"},
                 {"LIBARCHIVE.xattr.user.m", "b2xk"},
                 {xattr("user.m"), "new"},
                 {xattr("user.a"), "3"}});

    // libarchive lists them last first.
    layer.read([](struct archive_entry* entry) {
        std::vector<std::string> listed;
        // All six records come back, including the duplicates and the LIBARCHIVE one. So
        // libarchive collapses nothing, and it is extendedAttributesOf alone that merges repeated
        // names.
        ASSERT_EQ(archive_entry_xattr_reset(entry), 6);
        const char* name = nullptr;
        const void* value = nullptr;
        std::size_t size = 0;
        while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
            listed.push_back(std::string(name) + "=" + std::string(static_cast<const char*>(value), size));
        }
        EXPECT_EQ(listed, (std::vector<std::string>{"user.a=3", "user.m=new", "user.m=old", "user.a=2", "user.z=z",
                                                    "user.a=1"}));
    });
    // The structured binding takes both halves. An empty error together with the attribute list
    // shows the repeated names were merged rather than refused.
    const auto [attributes, error] = layer.attributes();
    EXPECT_EQ(error, "");
    // Names keep the order they first appear in the header (a, z, m), and each takes its last
    // value. user.a ends as 3, and user.m ends as "new" because its SCHILY record comes after the
    // LIBARCHIVE one holding "old".
    EXPECT_EQ(attributes, (std::vector<ExtendedAttribute>{{"user.a", "3"}, {"user.z", "z"}, {"user.m", "new"}}));
}

// An access control list as setxattr takes it: owner rw, group r, others r.
std::string ownerGroupOthers(std::uint32_t version = 2) {
    using Entry = test::AccessControlEntry;
    // The version parameter lets a case build an otherwise well-formed list with the wrong header
    // version, as the "version 1" case does.
    return test::accessControlList({{Entry::owner, 6}, {Entry::owningGroup}, {Entry::others}}, version);
}

// A user attribute ext4 stores in exactly that many bytes.
std::pair<std::string, std::string> storedIn(std::size_t bytes, char name) {
    // The 20 subtracted bytes cover the 16-byte entry header plus the one-letter name rounded up
    // to 4 bytes. For example, storedIn(48, 'a') gives 28 value bytes, and 16 + 4 + 28 = 48,
    // matching the budget tests' 16 + 4 + 68 = 88.
    return {xattr(std::string("user.") + name), std::string(bytes - 20, name)};
}

// What the guest's kernel would refuse, or would take as something else (a list without entries
// as removing the list), and sets the disk cannot hold.
TEST(OCILayerEntryAttributesIntegrationTests, RefusesValuesTheGuestsKernelWouldRefuseOrMisreadAndSetsTooLarge) {
    const std::string access = xattr("system.posix_acl_access");
    const std::string defaults = xattr("system.posix_acl_default");
    // Messages are matched as substrings, so most cases give only the distinctive tail of the
    // message and not this prefix.
    const std::string refused = "layer entry etc/entry carries the extended attribute ";
    struct Case {
        std::string name;
        Records records;
        std::string message;  // empty: taken
        char type = '0';
    };
    // For the last two cases, the inode holds 88 bytes and a block holds 4,060 (20 + 4,040). In
    // the first, only one 48 fits the inode, and 48 + 4,052 = 4,100 overflows the block. In the
    // second, 80 fills the inode and 48 + 4,012 = 4,060 fills the block exactly.
    const std::vector<Case> cases{
        {"an empty access control list",
         {{access, ""}},
         refused + "system.posix_acl_access with a value the image does not take: an access control list shorter "
                   "than its 4-byte header"},
        {"three bytes", {{access, std::string("\x02\x00\x00", 3)}}, "shorter than its 4-byte header"},
        {"version 1", {{access, ownerGroupOthers(1)}}, "of version 1, not 2"},
        {"an odd length", {{access, ownerGroupOthers() + "x"}}, "not a header and whole entries"},
        {"a header alone",
         {{access, ownerGroupOthers().substr(0, 4)}},
         "system.posix_acl_access with a value the image does not take: an access control list without entries, "
         "which setxattr would take as removing the list"},
        {"an unknown tag",
         {{access, ownerGroupOthers().replace(4, 1, 1, '\x40')}},
         "system.posix_acl_access with a value the image does not take: an access control list entry of the "
         "unknown tag 0x40"},
        {"a valid access control list", {{access, ownerGroupOthers()}}, ""},
        {"a default list on a file",
         {{defaults, ownerGroupOthers()}},
         refused + "system.posix_acl_default with a value the image does not take: a default access control list "
                   "on an entry other than a directory"},
        {"a default list on a directory", {{defaults, ownerGroupOthers()}}, "", '5'},
        {"a capability of 5 bytes",
         {{xattr("security.capability"), test::fileCapability(0x02000000, 5)}},
         refused + "security.capability with a value the image does not take: a revision 2 file capability of 5 "
                   "bytes, not 20"},
        {"a capability of an unknown revision",
         {{xattr("security.capability"), test::fileCapability(0x07000000, 20)}},
         "unknown revision 7"},
        {"a revision 3 capability", {{xattr("security.capability"), test::fileCapability(0x03000000, 24)}}, ""},
        {"a revision 1 capability",
         {{xattr("security.capability"), test::fileCapability(0x01000000, 12)}},
         refused + "security.capability with a value the image does not take: a revision 1 file capability, "
                   "which setxattr no longer takes"},
        {"a capability with a stray flag",
         {{xattr("security.capability"), test::fileCapability(0x02000002, 20)}},
         refused + "security.capability with a value the image does not take: a file capability with the flags "
                   "0x2"},
        {"a capability whose root is -1",
         {{xattr("security.capability"), test::fileCapability(0x03000000, 24, 0xffffffff)}},
         refused + "security.capability with a value the image does not take: a revision 3 file capability whose "
                   "root user id is -1"},
        {"a capability on a symbolic link",
         {{xattr("security.capability"), test::fileCapability(0x02000000, 20)}},
         refused + "security.capability with a value the image does not take: a file capability on a symbolic "
                   "link, which exec never heeds: it runs the file the link names",
         '2'},
        {"an access control list on a symbolic link",
         {{access, ownerGroupOthers()}},
         refused + "system.posix_acl_access with a value the image does not take: an access control list on a "
                   "symbolic link",
         '2'},
        {"a security attribute on a symbolic link", {{xattr("security.selinux"), "label"}}, "", '2'},
        {"a refused value given again validly", {{access, ""}, {access, ownerGroupOthers()}}, ""},
        {"a valid value given again as refused",
         {{access, ownerGroupOthers()}, {access, ownerGroupOthers(1)}},
         "of version 1, not 2"},
        {"48, 48 and 4,052 bytes: fit in no order",
         {storedIn(48, 'a'), storedIn(48, 'b'), storedIn(4052, 'c')},
         "layer entry etc/entry carries more extended attributes than ext4 holds for one inode"},
        {"48, 80 and 4,012 bytes: fit with 80 in the inode",
         {storedIn(48, 'a'), storedIn(80, 'b'), storedIn(4012, 'c')},
         ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh Layer per case means no blob or directory carries over between cases.
        Layer layer(testCase.records, testCase.type);
        const auto [attributes, error] = layer.attributes();
        if (testCase.message.empty()) {
            EXPECT_EQ(error, "");
            // An accepted case must also return attributes, so a value that is silently dropped
            // does not pass as accepted.
            EXPECT_FALSE(attributes.empty());
        } else {
            // On failure the whole description is printed, since the expectation only shows
            // whether the fragment was found.
            EXPECT_NE(error.find(testCase.message), std::string::npos) << error;
        }
    }
}

// The guest's kernel takes "user." attributes only on regular files and directories: elsewhere
// it would list a name it can neither read nor remove.
TEST(OCILayerEntryAttributesIntegrationTests, TakesUserAttributesOnlyOnRegularFilesAndDirectories) {
    // Built from a shared prefix and suffix because this test compares whole messages, not
    // fragments.
    const std::string refused =
        "layer entry etc/entry carries the extended attribute user.note with a value the image does not take: a "
        "user attribute on ";
    const std::string where = ", where the guest's kernel takes them only on regular files and directories";
    struct Case {
        std::string name;
        char type;
        std::string message;  // empty: taken
    };
    const std::vector<Case> cases{
        {"a symbolic link", '2', refused + "a symbolic link" + where},
        {"a character device", '3', refused + "a device node, FIFO or socket" + where},
        {"a block device", '4', refused + "a device node, FIFO or socket" + where},
        {"a FIFO", '6', refused + "a device node, FIFO or socket" + where},
        {"a regular file", '0', ""},
        {"a directory", '5', ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Every entry also carries a trusted attribute. A refusal can then only come from the user
        // attribute, and the accepted types show the two can sit together.
        Layer layer({{xattr("user.note"), "n"}, {xattr("trusted.note"), "t"}}, testCase.type);
        const auto [attributes, error] = layer.attributes();
        // An empty message for a regular file or a directory requires no error at all.
        EXPECT_EQ(error, testCase.message);
    }
    // Other namespaces stay where ext4 keeps them.
    Layer fifo({{xattr("trusted.note"), "t"}, {xattr("security.selinux"), "s"}}, '6');
    // On a FIFO the non-user attributes are kept, in the order the header gives them.
    EXPECT_EQ(fifo.attributes().first,
              (std::vector<ExtendedAttribute>{{"trusted.note", "t"}, {"security.selinux", "s"}}));
}

using Entry = test::AccessControlEntry;

// bsdtar and GNU tar --acls write a list as text, which libarchive parses into the entry.
TEST(OCILayerEntryAttributesIntegrationTests, KeepsSchilyAccessControlListsAsTheAttributesTheKernelReads) {
    // Expected values are the binary lists the kernel reads, built in its entry order, whatever
    // order the text gave.
    const std::string access = "system.posix_acl_access";
    const std::string defaults = "system.posix_acl_default";
    struct Case {
        std::string name;
        Records records;
        std::vector<ExtendedAttribute> expected;
        // Defaults to a regular file; only the case with a default list needs a directory ('5').
        char type = '0';
    };
    const std::vector<Case> cases{
        {"bsdtar's form",
         {{"SCHILY.acl.access", "user::rw-,user:1000:r--,group::r--,mask::r--,other::---"}},
         {{access, test::accessControlList({{Entry::owner, 6},
                                            {Entry::user, 4, 1000},
                                            {Entry::owningGroup, 4},
                                            {Entry::mask, 4},
                                            {Entry::others, 0}})}}},
        // Names are never looked up; the id beside one is taken.
        {"GNU tar's form, a name beside its id",
         {{"SCHILY.acl.access", "user::rwx\nuser:bob:r--:1001\ngroup::r-x\nmask::r-x\nother::---\n"}},
         {{access, test::accessControlList({{Entry::owner, 7},
                                            {Entry::user, 4, 1001},
                                            {Entry::owningGroup, 5},
                                            {Entry::mask, 5},
                                            {Entry::others, 0}})}}},
        {"entries in any order, ordered as the kernel wants them",
         {{"SCHILY.acl.access", "other::---,group:7:rw-,user:9:r--,mask::rw-,user::rw-,user:3:--x,group::r--"}},
         {{access, test::accessControlList({{Entry::owner, 6},
                                            {Entry::user, 1, 3},
                                            {Entry::user, 4, 9},
                                            {Entry::owningGroup, 4},
                                            {Entry::group, 6, 7},
                                            {Entry::mask, 6},
                                            {Entry::others, 0}})}}},
        {"both lists of a directory, beside an attribute",
         {{"SCHILY.acl.default", "user::rwx,group::r-x,other::---"},
          {"SCHILY.xattr.user.note", "n"},
          {"SCHILY.acl.access", "user::rwx,user:5:r-x,group::r-x,mask::r-x,other::r-x"}},
         {{"user.note", "n"},
          {access, test::accessControlList({{Entry::owner, 7},
                                            {Entry::user, 5, 5},
                                            {Entry::owningGroup, 5},
                                            {Entry::mask, 5},
                                            {Entry::others, 5}})},
          {defaults, test::accessControlList({{Entry::owner, 7}, {Entry::owningGroup, 5}, {Entry::others, 0}})}},
         '5'},
        // Only the owner, group and others: the mode says it all (the entry's mode becomes 0640).
        {"a list the mode holds", {{"SCHILY.acl.access", "user::rw-,group::r--,other::---"}}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Layer layer(testCase.records, testCase.type);
        const auto [attributes, error] = layer.attributes();
        // Every case here must parse without error. An empty expected list then means no attribute
        // is produced at all.
        EXPECT_EQ(error, "");
        EXPECT_EQ(attributes, testCase.expected);
    }
    // Layer's default mode is 0755, so reading 0640 shows the owner rw-, group r-- and other ---
    // of the list replaced the mode.
    Layer modeOnly(Records{{"SCHILY.acl.access", "user::rw-,group::r--,other::---"}});
    modeOnly.read([](struct archive_entry* entry) { EXPECT_EQ(archive_entry_perm(entry), 0640u); });
}

// Each case refuses the entry, with the message checked as a substring.
TEST(OCILayerEntryAttributesIntegrationTests, RefusesSchilyAccessControlListsTheGuestCouldNotUseOrGivenTwice) {
    const std::string refused = "layer entry etc/entry carries the access control list ";
    struct Case {
        std::string name;
        Records records;
        std::string message;
        char type = '0';
    };
    // In the "both ways" cases the conflict is reported whichever of the two records the header
    // gives first.
    const std::vector<Case> cases{
        {"a default list on a file",
         {{"SCHILY.acl.default", "user::rwx,group::r-x,other::---"}},
         refused + "SCHILY.acl.default with a value the image does not take: a default access control list on an "
                   "entry other than a directory"},
        {"a named user without a mask",
         {{"SCHILY.acl.access", "user::rw-,user:5:r--,group::r--,other::---"}},
         refused + "SCHILY.acl.access with a value the image does not take: an access control list naming users "
                   "or groups without a mask"},
        {"a user by name alone",
         {{"SCHILY.acl.access", "user::rw-,user:bob:r--,group::r--,mask::r--,other::---"}},
         refused + "SCHILY.acl.access naming the user bob without a numeric id"},
        {"a group by name alone",
         {{"SCHILY.acl.default", "user::rwx,group::r-x,group:staff:rwx,mask::rwx,other::---"}},
         refused + "SCHILY.acl.default naming the group staff without a numeric id",
         '5'},
        {"a list on a symbolic link",
         {{"SCHILY.acl.access", "user::rw-,user:5:r--,group::r--,mask::r--,other::---"}},
         refused + "SCHILY.acl.access with a value the image does not take: an access control list on a symbolic "
                   "link, where ext4 keeps none",
         '2'},
        {"an NFSv4 list",
         {{"SCHILY.acl.ace",
           "owner@:rwxp--aARWcCos::allow,group@:r-x---a-R-c--s::allow,everyone@:r-x---a-R-c--s::allow"}},
         "layer entry etc/entry carries an NFSv4 access control list (SCHILY.acl.ace), which ext4 does not hold"},
        {"a list given both ways",
         {{"SCHILY.acl.access", "user::rw-,user:5:r--,group::r--,mask::r--,other::---"},
          {xattr("system.posix_acl_access"), ownerGroupOthers()}},
         refused + "SCHILY.acl.access and the extended attribute system.posix_acl_access both; one of them must go"},
        {"a default list given both ways",
         {{xattr("system.posix_acl_default"), ownerGroupOthers()},
          {"SCHILY.acl.default", "user::rwx,group::r-x,other::---"}},
         refused + "SCHILY.acl.default and the extended attribute system.posix_acl_default both",
         '5'},
        {"an unparsable list", {{"SCHILY.acl.access", "garbage"}}, "has an entry header that cannot be read whole"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case builds its own layer, so one case's refused records never reach the next.
        Layer layer(testCase.records, testCase.type);
        const auto [attributes, error] = layer.attributes();
        // Only the error text is checked; the attributes are left unexamined once an error is
        // expected.
        EXPECT_NE(error.find(testCase.message), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace nz
