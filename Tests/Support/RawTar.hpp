#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nz::test {

// A ustar archive written header by header, with every field exactly as given: unlike an archive
// library's writer it keeps what no tool would write, such as a hard link whose mode carries a
// directory's type bits.
class RawTar {
public:
    struct Entry {
        std::string name;  // at most 100 bytes
        char type = '0';   // '0' file, '1' hard link, '2' symbolic link, '5' directory
        unsigned mode = 0644;
        std::string linkName;  // at most 100 bytes
        std::string contents;
    };

    RawTar& add(const Entry& entry);
    RawTar& file(const std::string& name, const std::string& contents) { return add({name, '0', 0644, "", contents}); }
    RawTar& directory(const std::string& name) { return add({name, '5', 0755, "", ""}); }
    RawTar& symbolicLink(const std::string& name, const std::string& target) {
        return add({name, '2', 0777, target, ""});
    }
    RawTar& hardLink(const std::string& name, const std::string& target, unsigned mode = 0644) {
        return add({name, '1', mode, target, ""});
    }
    // A pax extended header for the entry after it, its records in the order given.
    RawTar& paxHeader(const std::vector<std::pair<std::string, std::string>>& records);
    // One pax record, "LENGTH key=value\n", its length counting itself.
    static std::string paxRecord(const std::string& key, const std::string& value);

    // The archive with its two closing zero blocks.
    std::string bytes() const { return archive_ + std::string(1024, '\0'); }

private:
    std::string archive_;
};

}  // namespace nz::test
