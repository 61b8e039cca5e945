#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"

namespace nz {

namespace {

// Beyond the 160 bytes the inode and its extra fields take, a 4-byte header and a 4-byte end; a
// block's 32-byte header and 4-byte end.
static_assert(ExtendedAttributeRules::inodeRoomBytes == 256 - 160 - 8);
static_assert(ExtendedAttributeRules::blockRoomBytes == ExtFilesystemFormat::blockBytes - 36);

constexpr std::string_view accessListName = "system.posix_acl_access";
constexpr std::string_view defaultListName = "system.posix_acl_default";

// The tags of <linux/posix_acl.h>.
constexpr std::uint32_t ownerTag = 0x01;
constexpr std::uint32_t userTag = 0x02;
constexpr std::uint32_t owningGroupTag = 0x04;
constexpr std::uint32_t groupTag = 0x08;
constexpr std::uint32_t maskTag = 0x10;
constexpr std::uint32_t othersTag = 0x20;
constexpr std::uint32_t undefinedID = 0xffffffff;
constexpr std::size_t listHeaderBytes = 4;
constexpr std::size_t listEntryBytes = 8;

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
    if ((value.size() - listHeaderBytes) % listEntryBytes != 0) {
        return "an access control list of " + std::to_string(value.size()) + " bytes, not a header and whole entries";
    }
    if (value.size() == listHeaderBytes) return "an access control list without entries";
    enum class State { owner, users, groups, others, done };
    auto state = State::owner;
    bool named = false;
    std::unordered_set<std::uint32_t> users, groups;
    const std::string order =
        "an access control list whose entries are not one owner, named users, one owning group, named groups, a "
        "mask and one others entry, in that order";
    for (std::size_t at = listHeaderBytes; at < value.size(); at += listEntryBytes) {
        const auto tag = littleEndian(value, at, 2);
        const auto permissions = littleEndian(value, at + 2, 2);
        const auto id = littleEndian(value, at + 4, 4);
        if (permissions & ~07u) return "an access control list entry granting more than read, write and execute";
        switch (tag) {
        case ownerTag:
            if (state != State::owner) return order;
            state = State::users;
            break;
        case userTag:
        case groupTag: {
            if (state != (tag == userTag ? State::users : State::groups)) return order;
            const std::string kind = tag == userTag ? "user" : "group";
            if (id == undefinedID) return "an access control list naming the undefined " + kind + " id";
            if (!(tag == userTag ? users : groups).insert(id).second) {
                return "an access control list naming " + kind + " " + std::to_string(id) + " twice";
            }
            named = true;
            break;
        }
        case owningGroupTag:
            if (state != State::users) return order;
            state = State::groups;
            break;
        case maskTag:
            if (state != State::groups) return order;
            state = State::others;
            break;
        case othersTag:
            if (state == State::groups && named) return "an access control list naming users or groups without a mask";
            if (state != State::others && state != State::groups) return order;
            state = State::done;
            break;
        default: return "an access control list entry of the unknown tag " + hex(tag);
        }
    }
    if (state != State::done) return order;
    return std::nullopt;
}

// The sizes of <linux/capability.h>'s revisions, as get_vfs_caps_from_disk reads them.
std::optional<std::string> capabilityProblem(std::string_view value) {
    if (value.size() < 4) return "a file capability shorter than its 4-byte revision";
    const auto revision = littleEndian(value, 0, 4) >> 24;
    static constexpr std::array<std::size_t, 4> revisionBytes{0, 12, 20, 24};
    if (revision == 0 || revision >= revisionBytes.size()) {
        return "a file capability of the unknown revision " + std::to_string(revision);
    }
    if (value.size() != revisionBytes[revision]) {
        return "a revision " + std::to_string(revision) + " file capability of " + std::to_string(value.size()) +
               " bytes, not " + std::to_string(revisionBytes[revision]);
    }
    return std::nullopt;
}

std::uint64_t roundedUp(std::uint64_t bytes) { return (bytes + 3) / 4 * 4; }

// libext2fs stores a valid access control list in ext4's own form: an id only where the entry
// names a user or group.
std::uint64_t storedValueBytes(const ExtendedAttribute& attribute) {
    const std::string_view value = attribute.value;
    if (!isAccessControlList(attribute.name) || value.size() < listHeaderBytes ||
        (value.size() - listHeaderBytes) % listEntryBytes != 0) {
        return value.size();
    }
    std::uint64_t bytes = listHeaderBytes;
    for (std::size_t at = listHeaderBytes; at < value.size(); at += listEntryBytes) {
        const auto tag = littleEndian(value, at, 2);
        bytes += tag == userTag || tag == groupTag ? 8 : 4;
    }
    return bytes;
}

// An entry's 16-byte header and its stored name, then its value, each in steps of 4.
std::uint64_t storedBytes(const ExtendedAttribute& attribute) {
    const auto name = ExtendedAttributeRules::storedName(attribute.name).value_or(attribute.name);
    return roundedUp(16 + name.size()) + roundedUp(storedValueBytes(attribute));
}

}  // namespace

std::optional<std::string_view> ExtendedAttributeRules::storedName(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // Only these have a name index in ext4, so only these does the guest's kernel read back.
    for (const std::string_view prefix : {"user.", "trusted.", "security."}) {
        if (name.starts_with(prefix) && name.size() > prefix.size()) return name.substr(prefix.size());
    }
    if (isAccessControlList(name)) return std::string_view();
    return std::nullopt;
}

std::optional<std::string> ExtendedAttributeRules::valueProblem(const ExtendedAttribute& attribute, bool onDirectory) {
    if (isAccessControlList(attribute.name)) {
        if (attribute.name == defaultListName && !onDirectory) {
            return "a default access control list on an entry other than a directory";
        }
        return accessControlListProblem(attribute.value);
    }
    if (attribute.name == "security.capability") return capabilityProblem(attribute.value);
    return std::nullopt;
}

std::optional<std::vector<std::size_t>> ExtendedAttributeRules::placementOrder(
    const std::vector<ExtendedAttribute>& attributes) {
    const auto count = attributes.size();
    std::vector<std::uint64_t> sizes(count);
    std::transform(attributes.begin(), attributes.end(), sizes.begin(), storedBytes);
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto inodeLeft = inodeRoomBytes, blockLeft = blockRoomBytes;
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
    filled[0][0] = true;
    for (std::size_t index = 0; index < count; ++index) {
        const auto size = sizes[index] / 4;
        for (std::size_t step = 0; step <= steps; ++step) {
            filled[index + 1][step] = filled[index][step] || (size <= step && filled[index][step - size]);
        }
    }
    auto step = steps;
    while (!filled[count][step]) --step;
    const auto total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
    if (total - 4 * step > blockRoomBytes) return std::nullopt;
    std::vector<bool> inInode(count);
    for (auto index = count; index-- > 0;) {
        if (filled[index][step]) continue;
        inInode[index] = true;
        step -= sizes[index] / 4;
    }
    std::stable_partition(order.begin(), order.end(), [&](std::size_t index) { return inInode[index]; });
    return order;
}

bool ExtendedAttributeRules::needBlock(const std::vector<ExtendedAttribute>& attributes) {
    std::uint64_t total = 0;
    for (const auto& attribute : attributes) total += storedBytes(attribute);
    return total > inodeRoomBytes;
}

}  // namespace nz
