/*
 * Runs the provider's static filesystem helpers against a real temporary directory. It first
 * builds the runtime tree and checks that the State directory is private, secure and synchronized.
 * It then creates a one-time bootstrap file, sees a second create at the same path refused, and
 * removes the file. Last, it feeds accepted and rejected samples to the identifier,
 * ownership-token and file-name validators. The file steps come after the tree is prepared because
 * they write into the State directory that step creates.
 */
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "RuntimeFilesystemChecks.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using Provider = AppleContainerRuntimeProvider;

// The road's own names for the shared directory and one-time file operations reach them.
TEST(AppleContainerRuntimeProviderFilesystem, TheRoadsNamesReachTheSharedOperations) {
    test::TemporaryDirectory temporary{"nz-provider-files"};
    const std::uint32_t owner = ::geteuid();
    const auto support = temporary / "Runtime";
    const auto state = support / "State";
    ::chmod(temporary.path().c_str(), 0700);

    Provider::prepareRuntimeDirectoryTree(test::directoryURL(support), test::directoryURL(state), owner);
    // The prepared State directory is expected to carry mode 0700.
    EXPECT_EQ(test::permissions(state), 0700u);
    Provider::requireSecureDirectory(test::directoryURL(state), false, owner, 0700);
    Provider::synchronizeDirectory(test::directoryURL(state), owner);

    const auto token = URL::fileURL((state / "runtime-token-1.txt").string());
    Provider::createOneTimeBootstrapFile(token, "t\n", owner);
    EXPECT_EQ(test::permissions(state / "runtime-token-1.txt"), 0600u);
    // A second create at an existing path must be refused rather than overwrite, so a one-time
    // file is never written twice.
    EXPECT_TRUE(test::refusedAsUnsafe([&] { Provider::createOneTimeBootstrapFile(token, "again", owner); }));
    Provider::removeBootstrapFiles({token}, owner);
    EXPECT_FALSE(fs::exists(state / "runtime-token-1.txt"));

    EXPECT_TRUE(Provider::isSafeContainerIdentifier("nuvra-code-1"));
    EXPECT_FALSE(Provider::isSafeContainerIdentifier("Nuvra;rm"));
    EXPECT_TRUE(Provider::isSafeOwnershipToken("0123abcd"));
    EXPECT_FALSE(Provider::isSafeOwnershipToken(""));
    EXPECT_TRUE(Provider::isSafeBootstrapFileName("runtime-token-1.txt"));
    EXPECT_FALSE(Provider::isSafeBootstrapFileName(".hidden"));
}

}  // namespace
}  // namespace nz
