/*
 * Checks how the program entry splits between the embedded runtime probe and the GUI application.
 * probeArguments scans every element, including the first, for an exact match of the probe flag
 * and returns what follows that match. main either runs the probe or hands argc and argv to the
 * supplied application callback.
 */
#include <gtest/gtest.h>

#include "NuvraZiroEntry.hpp"

namespace nz {
namespace {

using Arguments = std::vector<std::string>;

TEST(NuvraZiroEntryTests, ProbeGetsEverythingAfterTheFirstWholeFlag) {
    // Only an exact match counts. The =value and suffixed forms yield no probe, and an empty list
    // yields none. A later repeat of the flag is passed through as an ordinary argument.
    const std::vector<std::pair<Arguments, std::optional<Arguments>>> cases{
        {{"/usr/bin/NuvraZiro"}, std::nullopt},
        {{"/usr/bin/NuvraZiro", "--embedded-runtime-probe"}, Arguments{}},
        {{"/usr/bin/NuvraZiro", "--embedded-runtime-probe", "m", "r", "--embedded-runtime-probe"},
         Arguments{"m", "r", "--embedded-runtime-probe"}},
        {{"/usr/bin/NuvraZiro", "--verbose", "--embedded-runtime-probe", "m"}, Arguments{"m"}},
        {{"/usr/bin/NuvraZiro", "--embedded-runtime-probe=m"}, std::nullopt},
        {{"/usr/bin/NuvraZiro", "--embedded-runtime-probe-x", "m"}, std::nullopt},
        {{"--embedded-runtime-probe", "m"}, Arguments{"m"}},
        {{}, std::nullopt},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(NuvraZiroEntry::probeArguments(arguments), expected) << ::testing::PrintToString(arguments);
    }
}

TEST(NuvraZiroEntryTests, RoutesToTheProbeOrTheApplication) {
    std::string executable = "/usr/bin/NuvraZiro";
    std::string flag = "--embedded-runtime-probe";
    int applicationRuns = 0;
    const auto application = [&](int, char**) { ++applicationRuns; };

    char* probeOnly[] = {executable.data(), flag.data(), nullptr};
    testing::internal::CaptureStdout();
    // With no materials directory, the probe prints its usage line and returns 2 without calling
    // the application.
    EXPECT_EQ(NuvraZiroEntry::main(2, probeOnly, application), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: NuvraZiro --embedded-runtime-probe <materialsDir> [probeRoot]\n");
    EXPECT_EQ(applicationRuns, 0);

    std::string prefixed = flag + "=materials";
    char* appArguments[] = {executable.data(), prefixed.data(), nullptr};
    // The flag joined with = is not the probe flag, so the call goes to the application and
    // returns 0.
    EXPECT_EQ(NuvraZiroEntry::main(2, appArguments, application), 0);
    EXPECT_EQ(applicationRuns, 1);
}

}  // namespace
}  // namespace nz
