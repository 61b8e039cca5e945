/*
 * Exercises the file-backed settings store against a real temporary directory: each test builds
 * the store over a fresh support folder, then writes, corrupts, links or races the settings file
 * and checks what load and save do. The fixture derives the expected directory and file paths on
 * its own, so each path assertion compares the store's answer with them. Failures are observed as
 * the thrown error case through the failure helper, and file modes are read with lstat so a link
 * is never followed. The last test forks writers and kills them mid-save to check that the file is
 * always replaced whole.
 */
#include "Onboarding/CommercialOnboardingSettingsStore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "Onboarding/CommercialOnboardingError.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownCase.hpp"

using namespace nz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Case = CommercialOnboardingError::Case;

// Runs the operation and hands back the CommercialOnboardingError case it threw, so a test
// compares a single optional value instead of writing its own try block.
template <typename Operation>
std::optional<Case> failure(Operation&& operation) {
    return nz::test::thrownCase<CommercialOnboardingError>(std::forward<Operation>(operation));
}

// Truncates before writing, so a second call replaces the earlier contents rather than appending;
// binary mode keeps every byte as given, including the byte-order mark used in one unreadable
// case.
void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Pulls the whole file through its stream buffer, so comparisons see the exact bytes on disk,
// padding and newlines included.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

::mode_t modeOf(const fs::path& path) {
    // lstat rather than stat, so a link reports its own mode and type instead of its target's; the
    // 07777 mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits, so
    // the result compares directly with 0600 or 0700.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each test gets its own temporary directory; the store is handed only the support folder and is
// expected to place its file two levels below it, under Onboarding.
class SettingsStoreTests : public ::testing::Test {
protected:
    nz::test::TemporaryDirectory temporary{"nz-settings"};
    fs::path support = temporary / "Application Support" / "Nuvra Ziro";
    fs::path directory = support / "Onboarding";
    fs::path file = directory / "commercial-settings.json";
    // Built before any test body runs; the location test checks that constructing it creates
    // nothing on disk.
    FileCommercialOnboardingSettingsStore store{URL::fileURL(support.string(), true)};

    // Every field holds a non-default value, and the path carries a space and non-ASCII letters,
    // so a dropped field or a re-encoded path would break the round trip.
    static CommercialOnboardingSettings sample() {
        return {2, "/home/me/work/some repos/ünï", CommercialDeliveryMode::mergeMain, false,
                std::chrono::system_clock::time_point(1'893'456'000s)};
    }
    void writeSettings(const std::string& contents) {
        fs::create_directories(directory);
        writeFile(file, contents);
    }
    // Sorted names of everything in the Onboarding directory; a single entry after a save shows no
    // temporary file survived.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(SettingsStoreTests, LocationUnderTheApplicationSupportDirectory) {
    EXPECT_EQ(store.settingsFileURL().path(), file.string());
    EXPECT_FALSE(fs::exists(support));  // nothing touched
}

TEST_F(SettingsStoreTests, NoFileLoadsNothingAndCreatesNothing) {
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_FALSE(fs::exists(support));
}

TEST_F(SettingsStoreTests, RoundTripOfEveryFieldOverAnExistingFile) {
    // The first save creates the file, so the second save below exercises replacing an existing
    // one.
    store.save({2, "/first", CommercialDeliveryMode::pullRequest, true, std::nullopt});
    const auto settings = sample();
    store.save(settings);
    EXPECT_EQ(store.load(), settings);

    EXPECT_EQ(entries(), std::vector<std::string>{"commercial-settings.json"});  // no temporary file left
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(directory), 0700);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

    const auto text = readFile(file);
    // rfind with a start position of 0 can only match at the very beginning, so this checks that
    // the text opens with a brace followed by a newline.
    EXPECT_NE(text.rfind("{\n", 0), std::string::npos) << "pretty-printed";
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes must not be escaped";
    EXPECT_NE(text.find("/home/me/work/some repos/ünï"), std::string::npos);
    const auto position = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
    // The chain of four comparisons requires the keys to appear in alphabetical order in the
    // written text.
    EXPECT_LT(position("deliveryMode"), position("githubTokenExpiresAt"));
    EXPECT_LT(position("githubTokenExpiresAt"), position("schemaVersion"));
    EXPECT_LT(position("schemaVersion"), position("updatesLocalMain"));
    EXPECT_LT(position("updatesLocalMain"), position("workspacePath"));

    // Without an expiry the key must vanish from the file entirely rather than be written as null,
    // and the record must still load back equal.
    auto withoutExpiry = settings;
    withoutExpiry.githubTokenExpiresAt.reset();
    store.save(withoutExpiry);
    EXPECT_EQ(readFile(file).find("githubTokenExpiresAt"), std::string::npos);
    EXPECT_EQ(store.load(), withoutExpiry);
}

TEST_F(SettingsStoreTests, OlderAndPartialRecords) {
    // A record with only the version and path: the expected value shows pull-request delivery,
    // updatesLocalMain true and no expiry filled in as defaults.
    writeSettings(R"({"schemaVersion": 2, "workspacePath": "/w"})");
    EXPECT_EQ(store.load(), (CommercialOnboardingSettings{2, "/w", CommercialDeliveryMode::pullRequest, true, {}}));

    // A version-1 record loads as version 2, keeping its delivery mode and flag but dropping its
    // expiry, and loading leaves the file byte-for-byte as written.
    const std::string versionOne =
        R"({"schemaVersion": 1, "workspacePath": "/w", "deliveryMode": "commit-only", "updatesLocalMain": false,
            "githubTokenExpiresAt": 800000000})";
    writeSettings(versionOne);
    EXPECT_EQ(store.load(), (CommercialOnboardingSettings{2, "/w", CommercialDeliveryMode::commitOnly, false, {}}));
    EXPECT_EQ(readFile(file), versionOne) << "loading does not rewrite the file";
}

TEST_F(SettingsStoreTests, UnreadableRecordsFail) {
    // Each entry must make load throw settingsReadFailed: versions 3, 0 and -1, a missing
    // workspacePath, an unknown delivery mode, text that is not JSON, an empty file, and a record
    // with a byte-order mark and trailing text.
    const std::vector<std::string> contents{
        R"({"schemaVersion": 3, "workspacePath": "/w"})",
        R"({"schemaVersion": 0, "workspacePath": "/w"})",
        R"({"schemaVersion": -1, "workspacePath": "/w"})",
        R"({"schemaVersion": 2})",
        R"({"schemaVersion": 2, "workspacePath": "/w", "deliveryMode": "yolo"})",
        "not json",
        "",
        "\xEF\xBB\xBF{\"schemaVersion\": 2, \"workspacePath\": \"/w\"} trailing",
    };
    for (const auto& text : contents) {
        // writeSettings truncates, so each case fully replaces the previous file.
        writeSettings(text);
        EXPECT_EQ(failure([&] { store.load(); }), Case::settingsReadFailed) << text;
    }
}

TEST_F(SettingsStoreTests, SizeLimitIsCheckedBeforeReading) {
    const std::string record = R"({"schemaVersion": 2, "workspacePath": "/w"})";
    // Padding the record with spaces keeps it valid JSON while reaching exactly 65,536 bytes,
    // which still loads; one byte more fails, so the limit is 65,536 inclusive and rests on size,
    // not on the parse.
    writeSettings(record + std::string(65536 - record.size(), ' '));
    ASSERT_EQ(fs::file_size(file), 65536u);
    EXPECT_EQ(store.load(), (CommercialOnboardingSettings{2, "/w", CommercialDeliveryMode::pullRequest, true, {}}));

    writeSettings(record + std::string(65537 - record.size(), ' '));
    ASSERT_EQ(fs::file_size(file), 65537u);
    EXPECT_EQ(failure([&] { store.load(); }), Case::settingsReadFailed);
}

TEST_F(SettingsStoreTests, OnlyARegularFileIsRead) {
    const auto elsewhere = temporary / "elsewhere.json";
    writeFile(elsewhere, R"({"schemaVersion": 2, "workspacePath": "/w"})");
    fs::create_directories(directory);

    // A link is refused even when its target is a valid record.
    fs::create_symlink(elsewhere, file);
    EXPECT_EQ(failure([&] { store.load(); }), Case::settingsReadFailed) << "link to a valid file";
    fs::remove(file);

    // A dangling link and a link to itself are both reported as no file, returning nullopt instead
    // of throwing.
    fs::create_symlink(temporary / "missing.json", file);
    EXPECT_EQ(store.load(), std::nullopt) << "a dangling link counts as no file";
    fs::remove(file);

    fs::create_symlink(file, file);
    EXPECT_EQ(store.load(), std::nullopt) << "a link to itself leads nowhere either";
    fs::remove(file);

    // A directory at the file's place is a read failure, not an absent file.
    fs::create_directory(file);
    EXPECT_EQ(failure([&] { store.load(); }), Case::settingsReadFailed) << "directory";
    fs::remove(file);

    // A FIFO must be refused at once, not waited on for a writer.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // The five-second bound would only be exceeded if load blocked opening the FIFO while waiting
    // for a writer.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { store.load(); }), Case::settingsReadFailed) << "fifo";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SettingsStoreTests, SaveNeverFollowsALink) {
    // A link in place of the directory: nothing is written through it.
    const auto target = temporary / "target";
    fs::create_directories(target);
    fs::create_directories(support);
    // The Onboarding directory is replaced by a link to another directory; save must fail and
    // leave the link's target empty.
    fs::create_symlink(target, directory);
    EXPECT_EQ(failure([&] { store.save(sample()); }), Case::settingsWriteFailed);
    EXPECT_TRUE(fs::is_empty(target));
    fs::remove(directory);

    // A link in place of the file is replaced by the file; its target stays as it was.
    const auto victim = temporary / "victim.txt";
    writeFile(victim, "untouched");
    fs::create_directories(directory);
    // Here save succeeds: the link's directory entry is replaced by a regular file, and the
    // victim's text stays unchanged.
    fs::create_symlink(victim, file);
    store.save(sample());
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(store.load(), sample());
}

TEST_F(SettingsStoreTests, FailedSavesLeaveNoTrace) {
    // Only the current version is ever written.
    auto old = sample();
    // Saving a version other than the current one is rejected before any directory is created, so
    // even the top support folder must not exist afterwards.
    old.schemaVersion = 1;
    EXPECT_EQ(failure([&] { store.save(old); }), Case::settingsWriteFailed);
    EXPECT_FALSE(fs::exists(temporary / "Application Support"));

    // A file where the directory should be.
    fs::create_directories(support);
    // A regular file named Onboarding blocks directory creation; save must fail without altering
    // that file.
    writeFile(directory, "not a directory");
    EXPECT_EQ(failure([&] { store.save(sample()); }), Case::settingsWriteFailed);
    EXPECT_EQ(readFile(directory), "not a directory");
    // Exactly one entry, the blocking file, remains in the support folder, so the failed save left
    // no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(support), fs::directory_iterator()), 1);
}

TEST_F(SettingsStoreTests, DirectoriesAreOwnerOnly) {
    store.save(sample());
    EXPECT_EQ(modeOf(support), 0700) << "created parents are owner-only";
    // Modes loosened after the first save are tightened again by the next one, so save enforces
    // 0700 and 0600 on existing paths, not only on those it creates.
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    store.save(sample());
    EXPECT_EQ(modeOf(directory), 0700);
    EXPECT_EQ(modeOf(file), 0600);
}

TEST_F(SettingsStoreTests, SystemStoreLiesInTheUserDataDirectory) {
    ::setenv("XDG_DATA_HOME", (temporary / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (temporary / "cache").c_str(), 1);
    // With XDG_DATA_HOME pointed into the temporary directory, the system store's file is expected
    // under data, not under the cache directory that is also set.
    EXPECT_EQ(FileCommercialOnboardingSettingsStore::system().settingsFileURL().path(),
              (temporary / "data" / "Nuvra Ziro" / "Onboarding" / "commercial-settings.json").string());
}

// A saving process killed at random moments leaves the old or the new record, whole.
TEST_F(SettingsStoreTests, KilledWriterLeavesACompleteRecord) {
    const auto first = sample();
    auto second = sample();
    second.workspacePath = std::string(3000, 'x');  // a larger record takes longer to write
    second.deliveryMode = CommercialDeliveryMode::commitOnly;
    second.githubTokenExpiresAt.reset();
    // The file starts out holding first, so every kill, even one before the child's first save
    // completes, leaves a record to load.
    store.save(first);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMicroseconds(0, 8000);
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    int kills = 0;
    // Stops after 300 kills or twelve seconds, whichever comes first; the check after the loop
    // requires at least 50 kills to have run.
    for (; kills < 300 && std::chrono::steady_clock::now() < deadline; ++kills) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child saves the two records alternately until it is killed; any thrown error exits
        // with status 3, which the parent sees as a normal exit and reports.
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
            // A parent id of 1 means the parent died before prctl took effect, so the child exits
            // instead of looping with no one left to kill it.
            if (::getppid() == 1) ::_exit(4);
            try {
                for (;;) {
                    store.save(second);
                    store.save(first);
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        // A random delay of up to 8 ms spreads the kills over different points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WIFSIGNALED separates the SIGKILL from the child exiting by itself with status 3 or 4.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;

        std::optional<CommercialOnboardingSettings> loaded;
        // The file must always parse and hold one of the two records; a partial write would either
        // throw here or load as a third value.
        ASSERT_NO_THROW(loaded = store.load()) << "after kill " << kills << ": " << readFile(file);
        ASSERT_TRUE(loaded.has_value()) << "settings file missing after kill " << kills;
        ASSERT_TRUE(*loaded == first || *loaded == second) << "after kill " << kills;
    }
    EXPECT_GE(kills, 50);
    std::cout << kills << " writers killed\n";
}
