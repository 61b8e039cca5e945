/*
 * Decides which extended attributes an inode of the root disk can carry and how libext2fs will lay
 * them out. storedName and valueProblem filter names and values. permissionsBeside folds an access
 * list's mask into the mode bits. placementOrder and needBlock size each entry as ext4 stores it
 * (16-byte header, name without prefix, value, each padded to 4) against the inode's 88 bytes and
 * one block's 4060. The helpers parse the two binary value formats, POSIX access control lists and
 * file capabilities, reading little-endian fields by hand.
 */
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include "Runtime/VirtualMachineImage/AccessControlList.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"

namespace nz {

namespace {

// Beyond the 160 bytes the inode and its extra fields take, a 4-byte header and a 4-byte end; a
// block's 32-byte header and 4-byte end.
static_assert(ExtendedAttributeRules::inodeRoomBytes == 256 - 160 - 8);
// The block room must track the format's block size; changing either one alone stops the build
// here.
static_assert(ExtendedAttributeRules::blockRoomBytes == ExtFilesystemFormat::blockBytes - 36);

constexpr std::string_view accessListName = "system.posix_acl_access";
constexpr std::string_view defaultListName = "system.posix_acl_default";

using Tag = AccessControlEntry::Tag;
constexpr std::size_t listHeaderBytes = 4;
constexpr std::size_t listEntryBytes = 8;

// Assembles width bytes starting at at, last byte first, so the bytes 02 00 00 00 read as 2; at +
// width must not exceed bytes.size().
std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t index = width; index-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
    return value;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

bool isAccessControlList(std::string_view name) { return name == accessListName || name == defaultListName; }

// The list's form, then the states of the kernel's posix_acl_valid.
std::optional<std::string> accessControlListProblem(std::string_view value) {
    if (value.size() < listHeaderBytes) return "an access control list shorter than its 4-byte header";
    if (const auto version = littleEndian(value, 0, 4); version != 2) {
        return "an access control list of version " + std::to_string(version) + ", not 2";
    }
    // Once the header is removed, the rest must split into 8-byte entries: 28 bytes is a header
    // and three entries, while 30 is refused.
    if ((value.size() - listHeaderBytes) % listEntryBytes != 0) {
        return "an access control list of " + std::to_string(value.size()) + " bytes, not a header and whole entries";
    }
    // Stricter than the kernel here and for an id named twice below: neither means what it seems.
    if (value.size() == listHeaderBytes) {
        return "an access control list without entries, which setxattr would take as removing the list";
    }
    // Walks the entries as a state machine over the required order, where each state names the
    // next kind of entry allowed.
    enum class State { owner, users, groups, others, done };
    auto state = State::owner;
    // Set once any named user or group is seen, so that a later others entry can demand a mask.
    bool named = false;
    std::unordered_set<std::uint32_t> users, groups;
    const std::string order =
        "an access control list whose entries are not one owner, named users, one owning group, named groups, a "
        "mask and one others entry, in that order";
    const auto entries = accessControlEntries(value);
    for (const auto& [tag, permissions, id] : *entries) {
        // Only the low three bits (read 4, write 2, execute 1) may be set, so a value of 010 is
        // refused.
        if (permissions & ~07u) return "an access control list entry granting more than read, write and execute";
        switch (tag) {
        case Tag::owner:
            if (state != State::owner) return order;
            state = State::users;
            break;
        case Tag::user:
        case Tag::group: {
            // A named user is allowed only between owner and owning group, and a named group only
            // between owning group and mask.
            if (state != (tag == Tag::user ? State::users : State::groups)) return order;
            const std::string kind = tag == Tag::user ? "user" : "group";
            if (id == AccessControlEntry::undefinedID) {
                return "an access control list naming the undefined " + kind + " id";
            }
            // insert reports false when the id is already in the set, which marks the repeat.
            if (!(tag == Tag::user ? users : groups).insert(id).second) {
                return "an access control list naming " + kind + " " + std::to_string(id) +
                       " twice, of which the guest's kernel would heed only the first";
            }
            named = true;
            break;
        }
        case Tag::owningGroup:
            if (state != State::users) return order;
            state = State::groups;
            break;
        case Tag::mask:
            if (state != State::groups) return order;
            state = State::others;
            break;
        case Tag::others:
            // Others may follow the owning group or named groups directly only when nothing was
            // named. Example: owner, owning group, others reaches done without a mask.
            if (state == State::groups && named) return "an access control list naming users or groups without a mask";
            if (state != State::others && state != State::groups) return order;
            state = State::done;
            break;
        default: return "an access control list entry of the unknown tag " + hex(tag);
        }
    }
    // A list that stops early, for instance without an others entry, leaves the state short of
    // done.
    if (state != State::done) return order;
    return std::nullopt;
}

// As the kernel's cap_convert_nscap takes a value at setxattr (<linux/capability.h>): revision 1
// is read by exec but no longer written, and a root user id of -1 maps to no user.
std::optional<std::string> capabilityProblem(std::string_view value) {
    if (value.size() < 4) return "a file capability shorter than its 4-byte revision";
    const auto magic = littleEndian(value, 0, 4);
    // The first little-endian word holds the revision in its top byte and the flags in its low 24
    // bits.
    const auto revision = magic >> 24;
    if (revision == 1) return "a revision 1 file capability, which setxattr no longer takes (only revisions 2 and 3)";
    if (revision != 2 && revision != 3) return "a file capability of the unknown revision " + std::to_string(revision);
    // Revision 3 adds a 4-byte root user id after revision 2's 20 bytes, which is why that id is
    // read at offset 20.
    const std::size_t bytes = revision == 2 ? 20 : 24;
    if (value.size() != bytes) {
        return "a revision " + std::to_string(revision) + " file capability of " + std::to_string(value.size()) +
               " bytes, not " + std::to_string(bytes);
    }
    constexpr std::uint32_t effectiveFlag = 0x000001;
    // Masks off the revision byte and the effective flag, so any bit left over is a flag setxattr
    // refuses. Example: 0x02000001 leaves 0, while 0x02000003 leaves 0x2.
    if (const auto flags = magic & 0x00ffffff & ~effectiveFlag) {
        return "a file capability with the flags " + hex(flags) + ", where setxattr takes only the effective flag 0x1";
    }
    if (revision == 3 && littleEndian(value, 20, 4) == AccessControlEntry::undefinedID) {
        return "a revision 3 file capability whose root user id is -1, which names no user";
    }
    return std::nullopt;
}

// Pads to a multiple of 4: 5 becomes 8, and both 8 and 0 stay as they are.
std::uint64_t roundedUp(std::uint64_t bytes) { return (bytes + 3) / 4 * 4; }

// libext2fs stores a valid access control list in ext4's own form: an id only where the entry
// names a user or group.
std::uint64_t storedValueBytes(const ExtendedAttribute& attribute) {
    // Only a list that parses is re-encoded; any other value, including a list that does not
    // parse, is counted at its given size.
    const auto entries = isAccessControlList(attribute.name) ? accessControlEntries(attribute.value) : std::nullopt;
    if (!entries) return attribute.value.size();
    std::uint64_t bytes = listHeaderBytes;
    // Named entries keep a 4-byte id after their 4-byte tag and permissions, and the others drop
    // it. Example: owner, owning group, others is 28 bytes given but 4 + 3 × 4 = 16 stored.
    for (const auto& entry : *entries) bytes += entry.tag == Tag::user || entry.tag == Tag::group ? 8 : 4;
    return bytes;
}

// An entry's 16-byte header and its stored name, then its value, each in steps of 4.
std::uint64_t storedBytes(const ExtendedAttribute& attribute) {
    // A name ext4 does not hold is counted whole, so even an unchecked set gets a size. Example:
    // user.mime with a 5-byte value takes roundedUp(16 + 4) + roundedUp(5) = 20 + 8 = 28 bytes.
    const auto name = ExtendedAttributeRules::storedName(attribute.name).value_or(attribute.name);
    return roundedUp(16 + name.size()) + roundedUp(storedValueBytes(attribute));
}

}  // namespace

std::optional<std::string_view> ExtendedAttributeRules::storedName(std::string_view name) {
    // A name holding NUL is refused before any prefix match, whatever its namespace.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // Only these have a name index in ext4, so only these does the guest's kernel read back.
    for (const std::string_view prefix : {"user.", "trusted.", "security."}) {
        // The prefix must be followed by at least one byte: "user." alone yields nothing, while
        // "user.a" yields "a".
        if (name.starts_with(prefix) && name.size() > prefix.size()) return name.substr(prefix.size());
    }
    // The two list names are kept by ext4's name index alone, so their stored name is empty and
    // costs only the 16-byte header.
    if (isAccessControlList(name)) return std::string_view();
    return std::nullopt;
}

std::optional<std::string> ExtendedAttributeRules::valueProblem(const ExtendedAttribute& attribute, EntryKind kind) {
    const bool capability = attribute.name == "security.capability";
    // The kind checks come before any value check, so an access list on a symbolic link is refused
    // whatever its bytes.
    if (kind == EntryKind::symbolicLink && isAccessControlList(attribute.name)) {
        return "an access control list on a symbolic link, where ext4 keeps none";
    }
    if (kind == EntryKind::symbolicLink && capability) {
        return "a file capability on a symbolic link, which exec never heeds: it runs the file the link names";
    }
    if (attribute.name.starts_with("user.") && (kind == EntryKind::symbolicLink || kind == EntryKind::special)) {
        return std::string("a user attribute on ") +
               (kind == EntryKind::symbolicLink ? "a symbolic link" : "a device node, FIFO or socket") +
               ", where the guest's kernel takes them only on regular files and directories";
    }
    if (isAccessControlList(attribute.name)) {
        if (attribute.name == defaultListName && kind != EntryKind::directory) {
            return "a default access control list on an entry other than a directory";
        }
        return accessControlListProblem(attribute.value);
    }
    if (capability) return capabilityProblem(attribute.value);
    return std::nullopt;
}

std::uint32_t ExtendedAttributeRules::permissionsBeside(std::uint32_t permissions,
                                                        const std::vector<ExtendedAttribute>& attributes) {
    for (const auto& attribute : attributes) {
        // Only the access list's mask shapes the group bits; a default list is passed over.
        if (attribute.name != accessListName) continue;
        // A value that does not parse yields no entries and leaves the bits unchanged.
        for (const auto& entry : accessControlEntries(attribute.value).value_or(std::vector<AccessControlEntry>{})) {
            // Replaces the group bits with the mask's: 0754 with a mask granting read only (4)
            // becomes 0744.
            if (entry.tag == Tag::mask) permissions = (permissions & ~070u) | (entry.permissions & 07u) << 3;
        }
    }
    return permissions;
}

std::optional<std::vector<std::size_t>> ExtendedAttributeRules::placementOrder(
    const std::vector<ExtendedAttribute>& attributes) {
    const auto count = attributes.size();
    std::vector<std::uint64_t> sizes(count);
    std::transform(attributes.begin(), attributes.end(), sizes.begin(), storedBytes);
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto inodeLeft = inodeRoomBytes, blockLeft = blockRoomBytes;
    // Replays libext2fs's placement in the given order: each attribute goes into whatever inode
    // room remains if it fits there, else into the block. The order fails when an attribute fits
    // in neither.
    const bool inTheirOrder = std::all_of(sizes.begin(), sizes.end(), [&](std::uint64_t size) {
        auto& room = size <= inodeLeft ? inodeLeft : blockLeft;
        if (size > room) return false;
        room -= size;
        return true;
    });
    if (inTheirOrder) return order;

    // Those set first that fill the inode's room most all go there; whatever of the rest still
    // goes there too leaves the block only more room.
    constexpr std::size_t steps = inodeRoomBytes / 4;
    // filled[index][step]: whether attributes before index fill that many steps of the room exactly.
    std::vector<std::array<bool, steps + 1>> filled(count + 1);
    // Zero steps is reachable with no attributes and stays reachable in every later row, so the
    // downward search below stops at step 0 at the latest.
    filled[0][0] = true;
    for (std::size_t index = 0; index < count; ++index) {
        // Padded sizes are multiples of 4, so dividing by 4 counts whole steps exactly.
        const auto size = sizes[index] / 4;
        for (std::size_t step = 0; step <= steps; ++step) {
            // A subset-sum table: a step is reached either without this attribute or by adding it
            // to a subset that reached step minus its size. The size <= step test comes first, so
            // the subtraction never wraps.
            filled[index + 1][step] = filled[index][step] || (size <= step && filled[index][step - size]);
        }
    }
    // Starts from the full 22 steps (88 bytes) and walks down to the largest fill that any subset
    // reaches.
    auto step = steps;
    while (!filled[count][step]) --step;
    const auto total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
    // Whatever is not in the inode must fit the one block; if even the fullest inode leaves too
    // much, no order serves. Example: sizes 40, 60 and 4020 fail in their own order (40 to the
    // inode, 60 to the block, leaving 4000 for 4020). The best fill, though, is 60 bytes, and 4120
    // − 60 = 4060 just fits.
    if (total - 4 * step > blockRoomBytes) return std::nullopt;
    std::vector<bool> inInode(count);
    // Backtracks from the last attribute: when the row before index already reaches step, this
    // attribute is not needed; otherwise it joins the subset and its steps are taken off. In the
    // example, attribute 1 (60 bytes) is the only one chosen.
    for (auto index = count; index-- > 0;) {
        if (filled[index][step]) continue;
        inInode[index] = true;
        step -= sizes[index] / 4;
    }
    // Puts the chosen attributes first, keeping their relative order, so they claim the inode's
    // room before any other. The example becomes 1, 0, 2: 60 to the inode leaving 28, then 40 and
    // 4020 to the block, filling it exactly.
    std::stable_partition(order.begin(), order.end(), [&](std::size_t index) { return inInode[index]; });
    return order;
}

bool ExtendedAttributeRules::needBlock(const std::vector<ExtendedAttribute>& attributes) {
    std::uint64_t total = 0;
    for (const auto& attribute : attributes) total += storedBytes(attribute);
    // Compares the total against the inode's room alone: if all fit there together nothing spills,
    // and if not, some must go to the block whatever the order.
    return total > inodeRoomBytes;
}

}  // namespace nz
