#include "Runtime/VirtualMachine/ExtFilesystemBuilder.hpp"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// debugfs splits its command lines itself: inside double quotes a doubled quote is one quote.
// A line break cannot be quoted at all.
std::string debugfsQuoted(std::string_view text) {
    if (text.find_first_of("\n\r") != std::string_view::npos) {
        throw VirtualMachineImageError("image file name holds a line break: " + std::string(text.substr(0, 64)));
    }
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"') result += '"';
        result += c;
    }
    return result + "\"";
}

std::string octal(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0%o", value);
    return buffer;
}

void appendAttributes(std::ostringstream& commands, const std::string& ext4Path, const ExtFilesystemEntry& entry) {
    const auto path = debugfsQuoted(ext4Path);
    commands << "sif " << path << " uid " << entry.userID << "\n"
             << "sif " << path << " gid " << entry.groupID << "\n"
             << "sif " << path << " mode " << octal(entry.mode) << "\n";
}

std::string lastLines(const std::string& text) {
    const auto trimmed = trimmingWhitespaceAndNewlines(text);
    return trimmed.size() > 2000 ? trimmed.substr(trimmed.size() - 2000) : trimmed;
}

Subprocess::Output runTool(const std::string& path, std::vector<std::string> arguments) {
    Subprocess::Options options;
    options.executablePath = path;
    options.arguments = std::move(arguments);
    return Subprocess::run(options);
}

std::string toolName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

ExtFilesystemBuilder::ExtFilesystemBuilder(Tools tools) : tools_(std::move(tools)) {}

ExtFilesystemBuilder ExtFilesystemBuilder::system() {
    return ExtFilesystemBuilder(Tools{"/usr/sbin/mkfs.ext4", "/usr/sbin/debugfs"});
}

std::string ExtFilesystemBuilder::attributeCommands(const std::filesystem::path& tree,
                                                    const std::map<std::string, ExtFilesystemEntry>& entries) {
    std::ostringstream commands;
    const auto rootEntry = entries.find("");
    appendAttributes(commands, "/", rootEntry != entries.end() ? rootEntry->second : ExtFilesystemEntry{0, 0, 040755});
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const auto relative = it->path().lexically_relative(tree).string();
        const auto found = entries.find(relative);
        if (found != entries.end()) {
            appendAttributes(commands, "/" + relative, found->second);
        } else if (it->is_directory(error) && !it->is_symlink(error)) {
            appendAttributes(commands, "/" + relative, ExtFilesystemEntry{0, 0, 040755});
        }
    }
    if (error) throw PlatformFileError("read directory", tree.string(), error.value());
    // Device nodes exist only in the image: an unprivileged unpack cannot make them.
    for (const auto& [relative, entry] : entries) {
        const auto type = entry.mode & S_IFMT;
        if (type != S_IFCHR && type != S_IFBLK) continue;
        const auto slash = relative.rfind('/');
        const std::string directory = slash == std::string::npos ? "" : relative.substr(0, slash);
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        commands << "cd " << debugfsQuoted("/" + directory) << "\n"
                 << "mknod " << debugfsQuoted(name) << (type == S_IFCHR ? " c " : " b ") << entry.deviceMajor << " "
                 << entry.deviceMinor << "\n"
                 << "cd /\n";
        appendAttributes(commands, "/" + relative, entry);
    }
    return commands.str();
}

void ExtFilesystemBuilder::build(const std::filesystem::path& tree,
                                 const std::map<std::string, ExtFilesystemEntry>& entries,
                                 const std::filesystem::path& destination, std::uint64_t capacityBytes,
                                 const std::filesystem::path& scratch) const {
    {
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw PlatformFileError("create", destination.string(), errno);
        const int result = ::ftruncate(fd, static_cast<off_t>(capacityBytes));
        const int error = errno;
        ::close(fd);
        if (result != 0) throw PlatformFileError("size", destination.string(), error);
    }
    const auto made = runTool(tools_.makeFilesystem, {"-q", "-F", "-d", tree.string(), destination.string()});
    if (made.termination.status != 0 || made.termination.reason != Subprocess::Termination::Reason::exit) {
        throw VirtualMachineImageError(toolName(tools_.makeFilesystem) + " exited with " +
                                       std::to_string(made.termination.status) + ": " + lastLines(made.standardError));
    }

    const auto commandFile = scratch / "attributes.debugfs";
    {
        const auto commands = attributeCommands(tree, entries);
        FILE* file = std::fopen(commandFile.c_str(), "we");
        if (!file) throw PlatformFileError("create", commandFile.string(), errno);
        const bool written = std::fwrite(commands.data(), 1, commands.size(), file) == commands.size();
        const int error = errno;
        if (std::fclose(file) != 0 || !written) throw PlatformFileError("write", commandFile.string(), error);
    }
    const auto adjusted = runTool(tools_.debugFilesystem, {"-w", "-f", commandFile.string(), destination.string()});
    std::error_code ignored;
    std::filesystem::remove(commandFile, ignored);
    // debugfs exits with 0 whatever its commands did; a failed command shows on standard error,
    // where otherwise only its version banner stands.
    std::string failures;
    for (const auto& line : splitLines(adjusted.standardError)) {
        if (line.empty() || line.starts_with("debugfs ")) continue;
        failures += (failures.empty() ? "" : "; ") + line;
    }
    if (adjusted.termination.status != 0 || adjusted.termination.reason != Subprocess::Termination::Reason::exit ||
        !failures.empty()) {
        throw VirtualMachineImageError(toolName(tools_.debugFilesystem) + " exited with " +
                                       std::to_string(adjusted.termination.status) + ": " +
                                       lastLines(failures.empty() ? adjusted.standardError : failures));
    }
}

}  // namespace nz
