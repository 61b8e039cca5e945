#include "Runtime/VirtualMachine/BootLog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of the line break that ends at position end (exclusive) of text, or 0.
std::size_t breakEndingAt(std::string_view text, std::size_t end) {
    if (end == 0) return 0;
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last == '\n' || last == '\v' || last == '\f' || last == '\r') return 1;
    if (last == 0x85 && end >= 2 && static_cast<unsigned char>(text[end - 2]) == 0xC2) return 2;  // NEL
    if ((last == 0xA8 || last == 0xA9) && end >= 3 && static_cast<unsigned char>(text[end - 2]) == 0x80 &&
        static_cast<unsigned char>(text[end - 3]) == 0xE2) {
        return 3;  // LS, PS
    }
    return 0;
}

// Where the text after its last complete line break begins; 0 without one. Only breaks that end
// after `from` are looked for.
std::size_t afterLastBreak(std::string_view text, std::size_t from) {
    for (std::size_t end = text.size(); end > from; --end) {
        if (breakEndingAt(text, end) > 0) return end;
    }
    return 0;
}

// Where the text after its first complete line break begins; npos without one.
std::size_t afterFirstBreak(std::string_view text) {
    for (std::size_t end = 1; end <= text.size(); ++end) {
        if (breakEndingAt(text, end) > 0) return end;
    }
    return std::string_view::npos;
}

}  // namespace

BootLog::BootLog(const std::filesystem::path& path)
    : descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
    struct stat status {};
    if (!descriptor_ || ::fstat(descriptor_.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw VirtualMachineError("the boot log " + path.string() +
                                  " cannot be opened: " + std::strerror(descriptor_ ? EINVAL : errno));
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
}

void BootLog::append(std::string_view bytes) {
    if (size_ >= limit) return;
    if (bytes.size() > limit - size_) {
        auto cut = static_cast<std::size_t>(limit - size_);
        while (cut > 0 && isContinuationByte(bytes[cut])) --cut;
        bytes = bytes.substr(0, cut);
    }
    if (bytes.empty()) return;
    // Counted even when the write fails, so a failing disk is not retried for every chunk.
    size_ += bytes.size();
    writeAll(descriptor_.get(), bytes);
}

bool BootLog::visitLines(const std::filesystem::path& path,
                         const std::function<void(std::size_t, std::string&&)>& visit) {
    FileDescriptor file;
    try {
        file = openRegularFileForReading(path);
    } catch (const PlatformFileError&) {
        return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return false;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto start = size > limit ? size - limit : 0;
    if (start > 0 && ::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) return false;

    bool skippingCutLine = start > 0;
    std::size_t index = 0;
    // Complete lines only: the text handed over always ends after a line break or at the end.
    const auto deliver = [&](std::string_view text) {
        if (skippingCutLine) {
            const auto after = afterFirstBreak(text);
            if (after == std::string_view::npos) return;
            text.remove_prefix(after);
            skippingCutLine = false;
        }
        // A guest writes what it likes: one stray byte must not cost the whole console. Breaks
        // are ASCII or whole sequences, so the pieces decode as the whole file would.
        for (auto& line : splitLines(decodeUTF8Lossy(text))) {
            if (!line.empty()) visit(index++, std::move(line));
        }
    };

    std::string pending;
    char buffer[65536];
    std::uint64_t remaining = size - start;
    while (remaining > 0) {
        const auto count =
            ::read(file.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, remaining)));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;  // shrunk meanwhile
        remaining -= static_cast<std::uint64_t>(count);
        // What is pending holds no complete break: only the new bytes can end one.
        const auto searchedBefore = pending.size();
        pending.append(buffer, static_cast<std::size_t>(count));
        if (const auto cut = afterLastBreak(pending, searchedBefore); cut > 0) {
            deliver(std::string_view(pending).substr(0, cut));
            pending.erase(0, cut);
        }
    }
    deliver(pending);
    return true;
}

}  // namespace nz
