/*
 * Pins linuxDefault to platform {26, "arm64"} and checks isSupported on its neighbours: version 25
 * is refused, x86_64 is refused, and version 27 on arm64 is accepted.
 */
#include "Platform/HostDescription.hpp"

#include <gtest/gtest.h>

using nz::AppleContainerHostPlatform;
using nz::HostDescription;

TEST(HostDescriptionTests, LinuxDefaultIsTheHostTheContainerRoadAccepts) {
    EXPECT_EQ(HostDescription::linuxDefault(), (AppleContainerHostPlatform{26, "arm64"}));
    EXPECT_TRUE(HostDescription::linuxDefault().isSupported());
    EXPECT_FALSE((AppleContainerHostPlatform{25, "arm64"}).isSupported());
    EXPECT_FALSE((AppleContainerHostPlatform{26, "x86_64"}).isSupported());
    EXPECT_TRUE((AppleContainerHostPlatform{27, "arm64"}).isSupported());
}
