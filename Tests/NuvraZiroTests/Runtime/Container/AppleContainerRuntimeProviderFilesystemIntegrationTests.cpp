#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "TemporaryDirectory.hpp"

namespace {

// Every fsync of this test program passes through here, so the tests can see which files and
// directories were flushed. The call itself goes on to the C library.
std::mutex flushedMutex;
std::set<std::pair<dev_t, ino_t>> flushedEntries;

}  // namespace

extern "C" int fsync(int descriptor) {
    using Function = int (*)(int);
    static const auto next = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "fsync"));
    struct ::stat status {};
    if (::fstat(descriptor, &status) == 0) {
        std::lock_guard lock(flushedMutex);
        flushedEntries.insert({status.st_dev, status.st_ino});
    }
    return next(descriptor);
}

namespace nz {
namespace {

namespace fs = std::filesystem;
using Provider = AppleContainerRuntimeProvider;

struct ::stat lstatus(const fs::path& path) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

unsigned permissions(const fs::path& path) { return lstatus(path).st_mode & 07777; }

bool wasFlushed(const fs::path& path) {
    const auto status = lstatus(path);
    std::lock_guard lock(flushedMutex);
    return flushedEntries.contains({status.st_dev, status.st_ino});
}

void forgetFlushes() {
    std::lock_guard lock(flushedMutex);
    flushedEntries.clear();
}

std::string contentsOf(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

URL directoryURL(const fs::path& path) { return URL::fileURL(path.string(), true); }

template <typename Operation>
bool refusedAsUnsafe(Operation&& operation) {
    try {
        operation();
    } catch (const AppleContainerRuntimeFilesystemError&) {
        return true;
    }
    return false;
}

class AppleContainerRuntimeProviderFilesystem : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(supportParent);
        fs::permissions(supportParent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        forgetFlushes();
    }

    test::TemporaryDirectory temporary{"nz-provider-files"};
    const std::uint32_t owner = ::geteuid();
    const fs::path supportParent = temporary / "Nuvra Ziro";
    const fs::path support = supportParent / "Runtime";
};

TEST_F(AppleContainerRuntimeProviderFilesystem, SecureDirectoryIsCreatedOwnerOnlyAndItsModeEnforced) {
    const auto created = temporary / "created";
    Provider::requireSecureDirectory(directoryURL(created), true, owner, 0700);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(created)));
    EXPECT_EQ(permissions(created), 0700u);

    const auto loose = temporary / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    Provider::requireSecureDirectory(directoryURL(loose), false, owner, std::nullopt);
    EXPECT_EQ(permissions(loose), 0755u) << "without a mode, the mode is left alone";
    Provider::requireSecureDirectory(directoryURL(loose), false, owner, 0700);
    EXPECT_EQ(permissions(loose), 0700u);
}

TEST_F(AppleContainerRuntimeProviderFilesystem, SecureDirectoryRefusesLinksFilesStrangersAndMissingEntries) {
    const auto target = temporary / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const auto link = temporary / "link";
    fs::create_directory_symlink(target, link);
    const auto file = temporary / "file";
    std::ofstream(file) << "x";

    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::requireSecureDirectory(directoryURL(link), true, owner, 0700); }));
    EXPECT_EQ(permissions(target), 0755u) << "nothing is changed through the link";
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::requireSecureDirectory(URL::fileURL(file.string()), true, owner, 0700); }));
    EXPECT_TRUE(refusedAsUnsafe(
        [&] { Provider::requireSecureDirectory(directoryURL(temporary / "missing"), false, owner, 0700); }));
    EXPECT_FALSE(fs::exists(temporary / "missing"));
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::requireSecureDirectory(directoryURL(target), false, owner + 1, 0700); }));
    EXPECT_EQ(permissions(target), 0755u) << "another user's directory keeps its mode";
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::requireSecureDirectory(URL::parse("http://host/dir/").value(), true, owner, 0700); }));
}

TEST_F(AppleContainerRuntimeProviderFilesystem, DirectoryTreeIsBuiltOwnerOnlyInsideTheSupportDirectory) {
    ::chmod(supportParent.c_str(), 0755);
    const auto state = support / "Deep" / "State";
    Provider::prepareRuntimeDirectoryTree(directoryURL(support), directoryURL(state), owner);
    for (const auto& path : {supportParent, support, support / "Deep", state}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
        EXPECT_EQ(permissions(path), 0700u);
    }
    // Prepared again: accepted as it is.
    Provider::prepareRuntimeDirectoryTree(directoryURL(support), directoryURL(state), owner);
}

TEST_F(AppleContainerRuntimeProviderFilesystem, DirectoryTreeRefusesPlacesOutsideTheSupportDirectoryBeforeCreatingAnything) {
    const std::vector<std::pair<const char*, URL>> cases{
        {"the support directory itself", directoryURL(support)},
        {"outside", directoryURL(temporary / "Elsewhere")},
        {"climbing out", URL::fileURL((support / ".." / "Sibling").string(), true)},
        {"a sibling sharing the prefix", directoryURL(supportParent / "RuntimeState")},
        {"a double slash", URL::fileURL(support.string() + "//State", true)},
    };
    for (const auto& [what, prepared] : cases) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(refusedAsUnsafe([&] { Provider::prepareRuntimeDirectoryTree(directoryURL(support), prepared, owner); }));
        EXPECT_FALSE(fs::exists(support));
    }
    EXPECT_TRUE(refusedAsUnsafe([&] {
        Provider::prepareRuntimeDirectoryTree(URL::fileURL("/", true), URL::fileURL("/tmp/x", true), owner);
    }));
}

TEST_F(AppleContainerRuntimeProviderFilesystem, DirectoryTreeRefusesALinkedDirectoryWithoutWritingThroughIt) {
    fs::create_directory(support);
    const auto elsewhere = temporary / "Elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, support / "State");
    EXPECT_TRUE(refusedAsUnsafe([&] {
        Provider::prepareRuntimeDirectoryTree(directoryURL(support), directoryURL(support / "State" / "Inner"), owner);
    }));
    EXPECT_FALSE(fs::exists(elsewhere / "Inner"));
    EXPECT_EQ(permissions(elsewhere), 0755u);

    // A linked support directory is refused as well, even though it points inside the parent.
    const auto realSupport = supportParent / "Real";
    fs::create_directory(realSupport);
    fs::create_directory_symlink(realSupport, supportParent / "Linked");
    EXPECT_TRUE(refusedAsUnsafe([&] {
        Provider::prepareRuntimeDirectoryTree(directoryURL(supportParent / "Linked"),
                                              directoryURL(supportParent / "Linked" / "State"), owner);
    }));
    EXPECT_FALSE(fs::exists(realSupport / "State"));
}

class AppleContainerRuntimeProviderBootstrapFile : public AppleContainerRuntimeProviderFilesystem {
protected:
    void SetUp() override {
        AppleContainerRuntimeProviderFilesystem::SetUp();
        fs::create_directory(state);
        ::chmod(state.c_str(), 0700);
    }
    const fs::path state = temporary / "State";
    const fs::path tokenFile = state / "runtime-token-0123.txt";
};

TEST_F(AppleContainerRuntimeProviderBootstrapFile, IsCreatedWholeOwnerOnlyAndFlushed) {
    const std::string contents(44, 'T');
    Provider::createOneTimeBootstrapFile(URL::fileURL(tokenFile.string()), contents, owner);
    const auto status = lstatus(tokenFile);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(contentsOf(tokenFile), contents);
    EXPECT_TRUE(wasFlushed(tokenFile));
    EXPECT_TRUE(wasFlushed(state));
}

TEST_F(AppleContainerRuntimeProviderBootstrapFile, IsNeverCreatedOverAnExistingEntryOrThroughALink) {
    std::ofstream(tokenFile) << "present";
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::createOneTimeBootstrapFile(URL::fileURL(tokenFile.string()), "new", owner); }));
    EXPECT_EQ(contentsOf(tokenFile), "present");

    const auto victim = temporary / "victim";
    std::ofstream(victim) << "untouched";
    const auto linkToFile = state / "runtime-credentials-1.json";
    fs::create_symlink(victim, linkToFile);
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::createOneTimeBootstrapFile(URL::fileURL(linkToFile.string()), "{}", owner); }));
    EXPECT_EQ(contentsOf(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(linkToFile));

    const auto dangling = state / "runtime-credentials-2.json";
    fs::create_symlink(temporary / "would-be-created", dangling);
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::createOneTimeBootstrapFile(URL::fileURL(dangling.string()), "{}", owner); }));
    EXPECT_FALSE(fs::exists(temporary / "would-be-created"));
}

TEST_F(AppleContainerRuntimeProviderBootstrapFile, NeedsAnOwnerOnlyDirectoryOfTheOwner) {
    EXPECT_TRUE(refusedAsUnsafe([&] { Provider::createOneTimeBootstrapFile(URL::fileURL(tokenFile.string()), "x", owner + 1); }));
    EXPECT_FALSE(fs::exists(tokenFile));

    const auto linkedDirectory = temporary / "LinkedState";
    fs::create_directory_symlink(state, linkedDirectory);
    EXPECT_TRUE(refusedAsUnsafe([&] {
        Provider::createOneTimeBootstrapFile(URL::fileURL((linkedDirectory / "runtime-token-1.txt").string()), "x", owner);
    }));
    EXPECT_FALSE(fs::exists(state / "runtime-token-1.txt"));

    // A loose directory of the owner is tightened first, then used.
    ::chmod(state.c_str(), 0755);
    Provider::createOneTimeBootstrapFile(URL::fileURL(tokenFile.string()), "x", owner);
    EXPECT_EQ(permissions(state), 0700u);
}

TEST_F(AppleContainerRuntimeProviderBootstrapFile, RemovalDeletesBothFilesAndFlushesOnlyWhenSomethingWentAway) {
    const auto credentialFile = state / "runtime-credentials-0123.json";
    Provider::createOneTimeBootstrapFile(URL::fileURL(tokenFile.string()), "t", owner);
    Provider::createOneTimeBootstrapFile(URL::fileURL(credentialFile.string()), "{}", owner);

    forgetFlushes();
    Provider::removeBootstrapFiles({URL::fileURL(tokenFile.string()), URL::fileURL(credentialFile.string())}, owner);
    EXPECT_FALSE(fs::exists(tokenFile));
    EXPECT_FALSE(fs::exists(credentialFile));
    EXPECT_TRUE(wasFlushed(state));

    forgetFlushes();
    Provider::removeBootstrapFiles({URL::fileURL(tokenFile.string()), URL::fileURL(credentialFile.string())}, owner);
    EXPECT_FALSE(wasFlushed(state));
    Provider::removeBootstrapFiles({}, owner);
}

// The app died between writing its one-time files and removing them: the next start sweeps
// them away, and nothing else of the directory.
TEST_F(AppleContainerRuntimeProviderBootstrapFile, LeftoversOfAnEarlierStartAreSweptAndNothingElse) {
    const std::vector<fs::path> leftovers{
        state / "runtime-token-0123abc.txt",
        state / "runtime-credentials-0123abc.json",
        state / "runtime-token-ffff.txt",
    };
    for (const auto& file : leftovers) {
        Provider::createOneTimeBootstrapFile(URL::fileURL(file.string()), "secret", owner);
    }
    const auto victim = temporary / "victim";
    std::ofstream(victim) << "untouched";
    const auto link = state / "runtime-token-1.txt";
    fs::create_symlink(victim, link);
    const std::vector<fs::path> kept{
        state / "runtime-token-.txt",
        state / "runtime-token-ABC.txt",
        state / "runtime-token-1.txt.bak",
        state / "runtime-credentials-1.txt",
        state / "runtime-token-a.b.txt",
        state / "runtime.log",
    };
    for (const auto& file : kept) std::ofstream(file) << "keep";
    fs::create_directory(state / "runtime-credentials-9.json");

    forgetFlushes();
    EXPECT_EQ(Provider::removeLeftoverBootstrapFiles(directoryURL(state), Provider::bootstrapFileNamePatterns(), owner),
              leftovers.size());
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contentsOf(victim), "untouched");
    EXPECT_TRUE(fs::is_directory(state / "runtime-credentials-9.json"));
    EXPECT_TRUE(wasFlushed(state));

    // Another owner's files and a directory of another owner are left alone.
    Provider::createOneTimeBootstrapFile(URL::fileURL(leftovers.front().string()), "secret", owner);
    EXPECT_EQ(Provider::removeLeftoverBootstrapFiles(directoryURL(state), Provider::bootstrapFileNamePatterns(), owner + 1), 0u);
    EXPECT_TRUE(fs::exists(leftovers.front()));
    // A linked directory is not entered.
    const auto linkedDirectory = temporary / "LinkedState";
    fs::create_directory_symlink(state, linkedDirectory);
    EXPECT_EQ(Provider::removeLeftoverBootstrapFiles(directoryURL(linkedDirectory), Provider::bootstrapFileNamePatterns(), owner), 0u);
    EXPECT_TRUE(fs::exists(leftovers.front()));
}

}  // namespace
}  // namespace nz
