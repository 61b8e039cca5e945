#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Support/FileDescriptor.hpp"

namespace nz {

// The file a machine's console is appended to. A guest that writes without pause must not fill
// the disk, so the file stops growing at `limit` bytes; readers take at most that much of its end.
class BootLog {
public:
    static constexpr std::uint64_t limit = 2ull << 20;

    // Opens the file for appending (created owner-only, a symbolic link refused). Throws
    // VirtualMachineError when it cannot be opened.
    explicit BootLog(const std::filesystem::path& path);

    // Appends what fits under the limit, never splitting a UTF-8 sequence; the rest is dropped.
    // Failed writes are dropped too: the console must never stall the machine.
    void append(std::string_view bytes);

    // Calls visit with every non-empty line (0-based index over the non-empty lines) of the last
    // `limit` bytes of the file, split at every line-break character (LF, VT, FF, CR, NEL, LS, PS;
    // CR LF is one). When the file is longer, the cut line at the start is skipped. Only the line
    // being read is held. Bytes that are not UTF-8 read as U+FFFD, one for each maximal
    // ill-formed sequence. False, possibly after some visits, when the file cannot be read.
    static bool visitLines(const std::filesystem::path& path,
                           const std::function<void(std::size_t index, std::string&& line)>& visit);

private:
    FileDescriptor descriptor_;
    std::uint64_t size_ = 0;
};

}  // namespace nz
