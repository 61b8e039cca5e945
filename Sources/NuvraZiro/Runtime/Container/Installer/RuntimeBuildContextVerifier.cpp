/*
 * Verifies the runtime build context on disk before anything is built from it.
 * validateBuildContext checks the URL and opens the root without following links, then hands that
 * descriptor to ContextCheck. ContextCheck decodes the integrity manifest, walks the tree to
 * collect every regular file, requires the two file lists to match exactly and hashes each listed
 * file against its digest. Six required build files are then read and checked, either as non-blank
 * UTF-8 text or as JSON with a package identity. Inner helpers throw a bare
 * BuildContextIntegrityError, which each ContextCheck step turns into an invalidBuildContext error
 * naming the root and a reason; the first failure ends the check.
 */
#include "Runtime/Container/Installer/RuntimeBuildContextVerifier.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/Text.hpp"

namespace nz {
namespace {

using Verifier = RuntimeBuildContextVerifier;

// The inner steps fail with this; the step that called them words the error.
struct BuildContextIntegrityError {};

namespace Reason {
// Each reason becomes the reason text of an invalidBuildContext error, and the path is passed
// separately.
constexpr const char* notAbsolute = "the context must be an absolute file URL";
constexpr const char* filesystemRoot = "the filesystem root cannot be used as a build context";
constexpr const char* missingDirectory = "the context directory does not exist";
constexpr const char* notRealDirectory = "the context must be a real directory and not a symbolic link";
constexpr const char* invalidManifest = "the integrity manifest is missing or invalid";
constexpr const char* unsafeEntry = "the runtime build context contains an unsafe filesystem entry";
constexpr const char* inventoryMismatch = "the runtime build context file inventory does not match its manifest";
constexpr const char* unverifiable = "a runtime build context file could not be verified";
constexpr const char* digestMismatch = "a runtime build context file failed integrity verification";
constexpr const char* requiredMissing = "a required build file is missing or unreadable";
constexpr const char* requiredNotRegular = "a required build file must be a regular file and not a symbolic link";
constexpr const char* requiredUnreadable = "a required build file is unreadable";
constexpr const char* notJSONObject = "the required package manifest or lockfile is not a JSON object";
constexpr const char* noIdentity = "the required package manifest or lockfile has no package identity";
constexpr const char* notLockfileV3 = "the required npm lockfile is not lockfileVersion 3";
}  // namespace Reason

// Checked as the Containerfile text file; validateBuildContext builds the same path again for its
// return value.
constexpr std::string_view containerfilePath = "desktop/Runtime/Containerfile";
// One buffer for every file hashed: memory stays flat whatever the file sizes.
constexpr std::size_t hashBufferBytes = 1 << 18;

// Opens a file for reading without following links: O_NONBLOCK keeps a FIFO from blocking the
// open; the caller checks the type on the descriptor.
FileDescriptor openForReading(int directoryFd, const char* name) {
    // O_NOFOLLOW makes a link in the last component fail to open, and O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    return FileDescriptor(::openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Opens a relative path beneath a directory one component at a time, so that no component,
// intermediate or last, can be a symbolic link.
struct OpenedBeneath {
    FileDescriptor parent;  // the last component's directory, when every directory opened
    FileDescriptor file;    // the last component, when it opened
    std::string name;       // the last component
};

// If a directory component fails, the result carries no descriptors. When every directory opened
// but the last component did not, parent and name are still set, so the caller can find out why.
OpenedBeneath openBeneath(int rootFd, std::string_view relativePath) {
    OpenedBeneath opened;
    // A duplicate of the root is taken, so moving current into the result never takes over the
    // caller's descriptor.
    FileDescriptor current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!current) return opened;
    std::size_t start = 0;
    while (true) {
        const auto slash = relativePath.find('/', start);
        // Example: for "desktop/Runtime/Containerfile" the loop opens "desktop", then "Runtime",
        // and finally opens "Containerfile" for reading beneath it.
        const std::string component(
            relativePath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            opened.file = openForReading(current.get(), component.c_str());
            opened.parent = std::move(current);
            opened.name = component;
            return opened;
        }
        // Intermediate directories are opened as path-only descriptors; a link or anything other
        // than a directory fails the open.
        FileDescriptor next(::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return opened;
        current = std::move(next);
        start = slash + 1;
    }
}

std::map<std::string, std::string> decodeBuildContextManifest(std::string_view bytes) {
    // The size limit is checked before any scan, so an oversized manifest is refused without its
    // content being examined.
    if (bytes.size() > Verifier::maximumManifestBytes) throw BuildContextIntegrityError{};
    if (!isValidUTF8(bytes)) throw BuildContextIntegrityError{};
    // A trailing newline is required and is stripped before splitting, so a manifest of just "\n"
    // leaves one empty line, which then fails the length check.
    if (bytes.empty() || bytes.back() != '\n') throw BuildContextIntegrityError{};
    if (bytes.find('\r') != std::string_view::npos || bytes.find('\0') != std::string_view::npos) {
        throw BuildContextIntegrityError{};
    }
    const auto body = bytes.substr(0, bytes.size() - 1);
    std::map<std::string, std::string> manifest;
    std::string_view previousPath;
    std::size_t lineCount = 0;
    std::size_t start = 0;
    // The loop uses <= so that the final line, which has no newline after stripping, is still
    // visited. Example: body "a\nb" (size 3) yields "a", then "b", and start becomes 4, which ends
    // the loop. Two newlines in a row give an empty line, which fails.
    while (start <= body.size()) {
        const auto end = std::min(body.find('\n', start), body.size());
        const auto line = body.substr(start, end - start);
        start = end + 1;
        // Lines are counted before they are checked, so a manifest with more than
        // maximumManifestLines lines fails on the first extra line.
        if (++lineCount > Verifier::maximumManifestLines) throw BuildContextIntegrityError{};
        // Each line is a 64-digit hex digest, two spaces and the path, so 64 + 2 + at least one
        // path byte gives the minimum length of 67.
        if (line.size() < 67 || line[64] != ' ' || line[65] != ' ') throw BuildContextIntegrityError{};
        const auto digest = line.substr(0, 64);
        if (!isLowercaseHexSHA256(digest)) throw BuildContextIntegrityError{};
        const auto path = line.substr(66);
        // The manifest may not list itself; the tree walk skips it as well, so the two lists stay
        // comparable.
        if (!Verifier::isSafeManifestRelativePath(path) || path == Verifier::manifestName) {
            throw BuildContextIntegrityError{};
        }
        // Strictly ascending order also rules out a path given twice.
        if (lineCount > 1 && !(previousPath < path)) throw BuildContextIntegrityError{};
        // previousPath views into bytes, which outlives the loop. The map orders its keys by the
        // same byte order that this check enforces and that the inventory set uses, and the later
        // comparison depends on that.
        manifest.emplace(std::string(path), std::string(digest));
        previousPath = path;
    }
    return manifest;
}

// Walks one directory (an open, readable descriptor it takes over) and adds every regular file
// beneath it to files, by relative path. Everything but regular files and directories fails.
void collectBuildContextFiles(FileDescriptor directory, const std::string& prefix, int depth,
                              std::size_t& filesystemEntryCount, std::set<std::string>& files) {
    // The root is depth 0, so directories nested up to maximumDirectoryDepth levels below it are
    // accepted and one level deeper fails.
    if (depth > Verifier::maximumDirectoryDepth) throw BuildContextIntegrityError{};
    // fdopendir takes over the descriptor only on success, so release() comes after the null
    // check; on failure the FileDescriptor still closes it.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(directory.get()), ::closedir);
    if (!listing) throw BuildContextIntegrityError{};
    directory.release();
    const int listingFd = ::dirfd(listing.get());
    while (true) {
        // errno is cleared so that a null entry can tell the end of the listing apart from a read
        // error.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) throw BuildContextIntegrityError{};
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Directories and files are counted alike across the whole walk through the shared
        // counter.
        if (++filesystemEntryCount > Verifier::maximumFilesystemEntries) throw BuildContextIntegrityError{};
        const auto relativePath = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
        // A name outside the manifest's path rules fails here, because a manifest could never list
        // that file.
        if (!Verifier::isSafeManifestRelativePath(relativePath)) throw BuildContextIntegrityError{};
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a link report as a link, which reaches the final else branch
        // and fails.
        if (::fstatat(listingFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) throw BuildContextIntegrityError{};
        if (S_ISDIR(status.st_mode)) {
            // The directory is reopened without following links, and its device and inode are
            // compared with the stat result. A directory replaced between the two calls therefore
            // fails instead of being walked.
            FileDescriptor child(::openat(listingFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!child || ::fstat(child.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
                opened.st_ino != status.st_ino) {
                throw BuildContextIntegrityError{};
            }
            collectBuildContextFiles(std::move(child), relativePath, depth + 1, filesystemEntryCount, files);
        } else if (S_ISREG(status.st_mode)) {
            // Only the root-level manifest matches here, because deeper entries carry a prefix.
            if (relativePath == Verifier::manifestName) continue;
            // A repeated path, or more than maximumFiles regular files, fails.
            if (!files.insert(relativePath).second || files.size() > Verifier::maximumFiles) {
                throw BuildContextIntegrityError{};
            }
        } else {
            // Links, FIFOs, sockets and devices all fail the walk.
            throw BuildContextIntegrityError{};
        }
    }
}

// Shared by every file that is hashed: the context is reinitialised for each file and the 256 KiB
// buffer is reused.
struct DigestContext {
    // EVP_MD_CTX_new can return null, and sha256Digest checks for that before use.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::vector<unsigned char> buffer = std::vector<unsigned char>(hashBufferBytes);
};

// SHA-256 of one file beneath the root, streamed through one buffer. The read stops one byte past
// the size fstat gave, so a file that grows while it is read ends the work instead of prolonging it.
std::string sha256Digest(int rootFd, const std::string& relativePath, DigestContext& digest) {
    const auto opened = openBeneath(rootFd, relativePath);
    // Fails if the file is missing, if any component is a link or if the file cannot be opened.
    if (!opened.file) throw BuildContextIntegrityError{};
    const int fd = opened.file.get();
    struct stat status {};
    // The type is checked on the opened descriptor rather than the path, so what is hashed is what
    // was checked.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) throw BuildContextIntegrityError{};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!digest.context || EVP_DigestInit_ex(digest.context.get(), EVP_sha256(), nullptr) != 1) {
        throw BuildContextIntegrityError{};
    }
    // Example: a 300000-byte file gives a limit of 300001. Reads ask for 262144 bytes and then
    // 37857 bytes, and reading a 300001st byte means the file grew, which fails.
    const auto limit = static_cast<std::uint64_t>(status.st_size) + 1;
    std::uint64_t total = 0;
    while (total < limit) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(digest.buffer.size(), limit - total));
        const auto count = ::read(fd, digest.buffer.data(), wanted);
        if (count < 0) {
            // An interrupted read is retried.
            if (errno == EINTR) continue;
            throw BuildContextIntegrityError{};
        }
        // End of file. A file that shrank after fstat is hashed as far as it was read, and the
        // comparison with the manifest decides the result.
        if (count == 0) break;
        total += static_cast<std::uint64_t>(count);
        if (EVP_DigestUpdate(digest.context.get(), digest.buffer.data(), static_cast<std::size_t>(count)) != 1) {
            throw BuildContextIntegrityError{};
        }
    }
    // Reaching the limit means at least one byte more than fstat reported.
    if (total >= limit) throw BuildContextIntegrityError{};
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.context.get(), value, &length) != 1) throw BuildContextIntegrityError{};
    return hexString(value, length);
}

class ContextCheck {
public:
    // Holds the root descriptor opened by validateBuildContext and the root path used in every
    // error message.
    ContextCheck(FileDescriptor root, std::string rootPath) : root_(std::move(root)), rootPath_(std::move(rootPath)) {}

    // The order matters. Names are compared before anything is hashed, so an extra or missing file
    // fails without any content being read. Hashing then walks the manifest in sorted order and
    // stops at the first failure.
    void verifyBuildContextManifest() const {
        const auto fail = [&](const char* reason) {
            return AppleContainerImageInstallerError::invalidBuildContext(rootPath_, reason);
        };
        // The manifest is opened directly in the root without following links, and its type and
        // size come from the opened descriptor.
        const auto manifestFile = openForReading(root_.get(), std::string(Verifier::manifestName).c_str());
        struct stat status {};
        if (!manifestFile || ::fstat(manifestFile.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > Verifier::maximumManifestBytes) {
            throw fail(Reason::invalidManifest);
        }
        const auto size = static_cast<std::size_t>(status.st_size);
        // One byte more than the size is requested, so a manifest whose length changed since fstat
        // fails the size comparison.
        const auto bytes = readSome(manifestFile.get(), size + 1);
        if (!bytes || bytes->size() != size) throw fail(Reason::invalidManifest);
        std::map<std::string, std::string> manifest;
        try {
            manifest = decodeBuildContextManifest(*bytes);
        } catch (const BuildContextIntegrityError&) {
            throw fail(Reason::invalidManifest);
        }

        std::set<std::string> inventory;
        try {
            // The root descriptor is path-only; reopening "." through it gives the readable
            // descriptor that the directory listing needs.
            FileDescriptor listing(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!listing) throw BuildContextIntegrityError{};
            std::size_t filesystemEntryCount = 0;
            collectBuildContextFiles(std::move(listing), "", 0, filesystemEntryCount, inventory);
        } catch (const BuildContextIntegrityError&) {
            throw fail(Reason::unsafeEntry);
        }

        // Both collections are sorted by the same byte order, so comparing manifest keys to set
        // entries pairwise proves the two lists are equal. The size check comes first because
        // std::equal walks the set only as far as the manifest goes.
        if (manifest.size() != inventory.size() ||
            !std::equal(manifest.begin(), manifest.end(), inventory.begin(),
                        [](const auto& listed, const std::string& found) { return listed.first == found; })) {
            throw fail(Reason::inventoryMismatch);
        }

        DigestContext digest;
        for (const auto& [path, expected] : manifest) {
            std::string actual;
            try {
                actual = sha256Digest(root_.get(), path, digest);
            } catch (const BuildContextIntegrityError&) {
                throw fail(Reason::unverifiable);
            }
            if (actual != expected) throw fail(Reason::digestMismatch);
        }
    }

    void validateRequiredTextFile(std::string_view relativePath, const std::string& description) const {
        const auto data = requiredRegularFileData(relativePath);
        // The whole file must decode as UTF-8 and must not be blank.
        if (!isValidUTF8(data) || isBlank(data)) {
            throw AppleContainerImageInstallerError::invalidBuildContext(
                pathOf(relativePath), "the required " + description + " is empty or not UTF-8");
        }
    }

    void validateRequiredJSONFile(std::string_view relativePath) const {
        const auto fail = [&](const char* reason) {
            return AppleContainerImageInstallerError::invalidBuildContext(pathOf(relativePath), reason);
        };
        const auto data = requiredRegularFileData(relativePath);
        // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
        // object and so fails as notJSONObject.
        const auto json = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
        if (!json.is_object()) throw fail(Reason::notJSONObject);
        const auto isNonEmptyText = [&](const char* key) {
            const auto member = json.find(key);
            return member != json.end() && member->is_string() && !member->get_ref<const std::string&>().empty();
        };
        // Both name and version must be present, must be strings and must be non-empty; a numeric
        // version such as 1 fails.
        if (!isNonEmptyText("name") || !isNonEmptyText("version")) throw fail(Reason::noIdentity);
        const auto lastSlash = relativePath.rfind('/');
        const auto lastComponent =
            lastSlash == std::string_view::npos ? relativePath : relativePath.substr(lastSlash + 1);
        // This matches the lockfile at the root and the one under desktop/Runtime/tools alike.
        if (lastComponent == "package-lock.json") {
            const auto version = json.find("lockfileVersion");
            const auto packages = json.find("packages");
            // Accepts 3 stored either as an integer or as 3.0; the string "3" fails.
            const bool versionThree = version != json.end() && version->is_number() && version->get<double>() == 3.0;
            if (!versionThree || packages == json.end() || !packages->is_object()) throw fail(Reason::notLockfileV3);
        }
    }

private:
    std::string pathOf(std::string_view relativePath) const { return rootPath_ + "/" + std::string(relativePath); }

    // A required file's bytes, read from a descriptor that is known to be a regular file; the read
    // is bounded by the size fstat gave for it.
    std::string requiredRegularFileData(std::string_view relativePath) const {
        const auto fail = [&](const char* reason) {
            return AppleContainerImageInstallerError::invalidBuildContext(pathOf(relativePath), reason);
        };
        const auto opened = openBeneath(root_.get(), relativePath);
        struct stat status {};
        if (!opened.file) {
            // Tell a missing file from a link, a special file or one that cannot be opened.
            if (!opened.parent ||
                ::fstatat(opened.parent.get(), opened.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                // A link in a directory component also leaves no parent, so it is reported as
                // missing.
                throw fail(Reason::requiredMissing);
            }
            // A link or special file found by name, which the O_NOFOLLOW open refused, is reported
            // as not regular.
            if (!S_ISREG(status.st_mode)) throw fail(Reason::requiredNotRegular);
            throw fail(Reason::requiredUnreadable);
        }
        if (::fstat(opened.file.get(), &status) != 0) throw fail(Reason::requiredMissing);
        if (!S_ISREG(status.st_mode)) throw fail(Reason::requiredNotRegular);
        const auto size = static_cast<std::size_t>(status.st_size);
        const auto data = readSome(opened.file.get(), size + 1);
        // Requesting one byte past the size lets a file that grew or shrank since fstat fail as
        // unreadable.
        if (!data || data->size() != size) throw fail(Reason::requiredUnreadable);
        return *data;
    }

    FileDescriptor root_;
    std::string rootPath_;
};

}  // namespace

RuntimeBuildContextVerifier::RuntimeBuildContextVerifier(URL buildContextURL)
    : buildContextURL_(std::move(buildContextURL)) {}

URL RuntimeBuildContextVerifier::validateBuildContext() const {
    // Only a file URL whose path starts with "/" passes; the raw path is reported because nothing
    // has been standardized yet.
    if (!buildContextURL_.isFileURL() || !buildContextURL_.path().starts_with('/')) {
        throw AppleContainerImageInstallerError::invalidBuildContext(buildContextURL_.path(), Reason::notAbsolute);
    }
    const auto root = buildContextURL_.standardized();
    auto rootPath = root.path();
    // This check and every later error use the standardized path.
    if (rootPath == "/") throw AppleContainerImageInstallerError::invalidBuildContext("/", Reason::filesystemRoot);

    // O_PATH with O_NOFOLLOW opens a final link as the link itself, so a linked context fails the
    // directory test below as notRealDirectory instead of being followed.
    FileDescriptor rootFd(::open(rootPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!rootFd || ::fstat(rootFd.get(), &status) != 0) {
        throw AppleContainerImageInstallerError::invalidBuildContext(rootPath, Reason::missingDirectory);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw AppleContainerImageInstallerError::invalidBuildContext(rootPath, Reason::notRealDirectory);
    }

    // The manifest check runs first, so the six required files are read only after every listed
    // file has matched its digest; each check stops at its first failure.
    const ContextCheck check(std::move(rootFd), rootPath);
    check.verifyBuildContextManifest();
    check.validateRequiredTextFile(containerfilePath, "Containerfile");
    check.validateRequiredTextFile("desktop/Runtime/container-entrypoint.sh", "runtime entrypoint");
    check.validateRequiredJSONFile("package.json");
    check.validateRequiredJSONFile("package-lock.json");
    check.validateRequiredJSONFile("desktop/Runtime/tools/package.json");
    check.validateRequiredJSONFile("desktop/Runtime/tools/package-lock.json");
    // Example: a context whose standardized path is /x/ctx yields
    // /x/ctx/desktop/Runtime/Containerfile.
    return root.appendingPathComponent("desktop").appendingPathComponent("Runtime").appendingPathComponent(
        "Containerfile");
}

bool RuntimeBuildContextVerifier::isSafeManifestRelativePath(std::string_view path) {
    // Length is measured in bytes, and a leading "/" is refused here before the component scan.
    if (path.empty() || path.size() > maximumRelativePathBytes || path.front() == '/') return false;
    for (const char character : path) {
        const auto byte = static_cast<unsigned char>(character);
        const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                             (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-' || byte == '/';
        // Any other byte fails, including space, backslash and every non-ASCII byte.
        if (!allowed) return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Examples: "a//b" and "a/" each have an empty component and "./a" has a "." component, so
        // all three fail, while "a/b.txt" passes.
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace nz
