#include "Runtime/VirtualMachineImage/OCILayerEntryAttributes.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <archive.h>
#include <archive_entry.h>

#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"

namespace nz {

namespace {

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

// The start of a path or name from a layer, for messages: layers can hold them of any length.
std::string shown(std::string_view text) { return std::string(text.substr(0, 200)) + (text.size() > 200 ? "..." : ""); }

}  // namespace

std::vector<ExtendedAttribute> extendedAttributesOf(struct archive_entry* entry, const std::string& path) {
    std::vector<ExtendedAttribute> attributes;
    if (archive_entry_xattr_reset(entry) == 0) return attributes;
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
    // A hard link is never a directory, whatever type its header claims.
    const bool directory = archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
    for (const auto& attribute : attributes) {
        if (const auto problem = ExtendedAttributeRules::valueProblem(attribute, directory)) {
            fail("layer entry " + shown(path) + " carries the extended attribute " + shown(attribute.name) +
                 " with a value the guest's kernel refuses: " + *problem);
        }
    }
    if (!ExtendedAttributeRules::placementOrder(attributes)) fail(tooMany);
    return attributes;
}

}  // namespace nz
