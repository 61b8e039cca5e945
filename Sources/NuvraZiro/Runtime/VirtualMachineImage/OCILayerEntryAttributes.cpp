#include "Runtime/VirtualMachineImage/OCILayerEntryAttributes.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <archive.h>
#include <archive_entry.h>

#include "Runtime/VirtualMachineImage/AccessControlList.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"

namespace nz {

namespace {

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

// The start of a path or name from a layer, for messages: layers can hold them of any length.
std::string shown(std::string_view text) { return std::string(text.substr(0, 200)) + (text.size() > 200 ? "..." : ""); }

using Kind = ExtendedAttributeRules::EntryKind;

std::optional<AccessControlEntry::Tag> kernelTag(int tag) {
    switch (tag) {
    case ARCHIVE_ENTRY_ACL_USER_OBJ: return AccessControlEntry::owner;
    case ARCHIVE_ENTRY_ACL_USER: return AccessControlEntry::user;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ: return AccessControlEntry::owningGroup;
    case ARCHIVE_ENTRY_ACL_GROUP: return AccessControlEntry::group;
    case ARCHIVE_ENTRY_ACL_MASK: return AccessControlEntry::mask;
    case ARCHIVE_ENTRY_ACL_OTHER: return AccessControlEntry::others;
    default: return std::nullopt;
    }
}

struct ListRecord {
    int type;
    const char* record;
    const char* attribute;
};

// A list a header gives as "SCHILY.acl." records (bsdtar, GNU tar --acls), as libarchive parses
// it into the entry: entries ordered as posix_acl_valid wants them, ids as read.
struct TextList {
    ListRecord record;
    std::vector<AccessControlEntry> entries;
};

// libarchive reads an id given as text into an int, and any larger id as this one: text cannot
// tell such an id from another user's.
constexpr std::uint32_t textIDCeiling = INT_MAX;

bool named(const AccessControlEntry& entry) {
    return entry.tag == AccessControlEntry::user || entry.tag == AccessControlEntry::group;
}

void sortAsTheKernelWantsThem(std::vector<AccessControlEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
        return std::tie(left.tag, left.id) < std::tie(right.tag, right.id);
    });
}

// A list's entries as the kernel reads them (it heeds an id only where a user or group is named),
// and as libarchive would have read them from text: an id beyond the ceiling as the ceiling, an
// entry naming the same id again taking the later permissions.
std::vector<AccessControlEntry> asReadFromText(const std::vector<AccessControlEntry>& entries) {
    std::vector<AccessControlEntry> read;
    for (auto entry : entries) {
        entry.id = named(entry) ? std::min(entry.id, textIDCeiling) : AccessControlEntry::undefinedID;
        const auto same = std::find_if(read.begin(), read.end(), [&](const auto& other) {
            return other.tag == entry.tag && other.id == entry.id;
        });
        if (same != read.end()) {
            same->permissions = entry.permissions;
        } else {
            read.push_back(entry);
        }
    }
    sortAsTheKernelWantsThem(read);
    return read;
}

// Names are never looked up: the host's users are not the guest's.
std::vector<TextList> accessControlListsOf(struct archive_entry* entry, const std::string& path) {
    std::vector<TextList> lists;
    const int types = archive_entry_acl_types(entry);
    if (types == 0) return lists;
    const auto carries = "layer entry " + shown(path) + " carries ";
    if (types & ARCHIVE_ENTRY_ACL_TYPE_NFS4) {
        fail(carries + "an NFSv4 access control list (SCHILY.acl.ace), which ext4 does not hold");
    }
    for (const auto& list :
         {ListRecord{ARCHIVE_ENTRY_ACL_TYPE_ACCESS, "SCHILY.acl.access", "system.posix_acl_access"},
          ListRecord{ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, "SCHILY.acl.default", "system.posix_acl_default"}}) {
        if (!(types & list.type)) continue;
        const auto refused = carries + "the access control list " + list.record + " ";
        std::vector<AccessControlEntry> entries;
        archive_entry_acl_reset(entry, list.type);
        int type = 0, permissions = 0, tag = 0, id = 0;
        const char* name = nullptr;
        while (archive_entry_acl_next(entry, list.type, &type, &permissions, &tag, &id, &name) == ARCHIVE_OK) {
            const auto kernel = kernelTag(tag);
            if (!kernel) fail(refused + "with an entry ext4 does not hold");
            AccessControlEntry listed{*kernel, static_cast<std::uint16_t>(permissions)};
            if (named(listed)) {
                if (id < 0) {
                    fail(refused + "naming the " + (*kernel == AccessControlEntry::user ? "user " : "group ") +
                         shown(name ? name : "") +
                         " without a numeric id; names are never looked up, as the host's users and groups are "
                         "not the guest's");
                }
                listed.id = static_cast<std::uint32_t>(id);
            }
            entries.push_back(listed);
        }
        sortAsTheKernelWantsThem(entries);
        lists.push_back({list, std::move(entries)});
    }
    return lists;
}

}  // namespace

std::vector<ExtendedAttribute> extendedAttributesOf(struct archive_entry* entry, const std::string& path) {
    // A hard link is a name of a file already read, whatever type its header claims; libarchive
    // reads any type it does not know as a regular file.
    const auto type = archive_entry_hardlink(entry) ? AE_IFREG : archive_entry_filetype(entry);
    const auto kind = type == AE_IFDIR   ? Kind::directory
                      : type == AE_IFLNK ? Kind::symbolicLink
                      : type == AE_IFREG ? Kind::regularFile
                                         : Kind::special;
    const auto lists = accessControlListsOf(entry, path);
    std::vector<ExtendedAttribute> attributes;
    archive_entry_xattr_reset(entry);
    const auto tooMany =
        "layer entry " + shown(path) + " carries more extended attributes than ext4 holds for one inode";
    std::vector<ExtendedAttribute> records;
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
        // Twice what one inode holds, for a header naming each twice (SCHILY.xattr and LIBARCHIVE.xattr).
        if (records.size() == 2 * ExtendedAttributeRules::mostAttributes) fail(tooMany);
        const std::string_view full = name ? name : "";
        // The rest would be refused by the guest's kernel too.
        if (!ExtendedAttributeRules::storedName(full)) {
            fail("layer entry " + shown(path) + " carries the extended attribute " + shown(full) +
                 ", which ext4 does not hold");
        }
        if (full.size() > ExtendedAttributeRules::maximumNameBytes) {
            fail("layer entry " + shown(path) + " carries an extended attribute name longer than ext4 holds");
        }
        records.push_back({std::string(full), std::string(static_cast<const char*>(value), value ? size : 0)});
    }
    // libarchive lists the header's records last first. A name given again takes its later
    // value where it first stood, as setting each in turn would leave it.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const auto same = std::find_if(attributes.begin(), attributes.end(), [&](const ExtendedAttribute& attribute) {
            return attribute.name == record->name;
        });
        if (same != attributes.end()) {
            same->value = std::move(record->value);
        } else {
            attributes.push_back(std::move(*record));
        }
    }
    for (const auto& attribute : attributes) {
        if (const auto problem = ExtendedAttributeRules::valueProblem(attribute, kind)) {
            fail("layer entry " + shown(path) + " carries the extended attribute " + shown(attribute.name) +
                 " with a value the image does not take: " + *problem);
        }
    }
    // GNU tar --acls --xattrs gives each list both ways, and the attribute holds it exactly; neither
    // of two that differ may silently win over the other. Text alone holds an id at the ceiling
    // only where it is what was given.
    for (const auto& list : lists) {
        const auto refused = "layer entry " + shown(path) + " carries the access control list " + list.record.record;
        const auto same = std::find_if(attributes.begin(), attributes.end(),
                                       [&](const auto& other) { return other.name == list.record.attribute; });
        if (same != attributes.end()) {
            if (asReadFromText(accessControlEntries(same->value).value()) != list.entries) {
                fail(refused + " and the extended attribute " + list.record.attribute +
                     " both; one of them must go, as they differ");
            }
            continue;
        }
        for (const auto& listed : list.entries) {
            if (!named(listed) || listed.id != textIDCeiling) continue;
            const std::string who = listed.tag == AccessControlEntry::user ? "user" : "group";
            fail(refused + " naming the " + who + " " + std::to_string(textIDCeiling) +
                 ", as which libarchive reads any larger id given as text: the list may grant another " + who +
                 "'s access; the extended attribute " + list.record.attribute +
                 " beside it would give the ids exactly");
        }
        ExtendedAttribute attribute{list.record.attribute, accessControlListValue(list.entries)};
        if (const auto problem = ExtendedAttributeRules::valueProblem(attribute, kind)) {
            fail(refused + " with a value the image does not take: " + *problem);
        }
        attributes.push_back(std::move(attribute));
    }
    if (!ExtendedAttributeRules::placementOrder(attributes)) fail(tooMany);
    return attributes;
}

}  // namespace nz
