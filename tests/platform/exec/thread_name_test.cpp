/*
 * Tests how long thread labels become OS thread names: every label in knownThreadLabels maps to a
 * distinct name of at most 15 characters, the Linux limit of 16 bytes less the NUL, and can be set
 * on a thread; table entries shorten known labels, short labels pass through, and others are cut
 * to 15 characters.
 */
#include "platform/exec/ThreadName.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace ob::plat;

TEST(ThreadName, EveryLabelInUseHasAShortUniqueOsName) {
    std::set<std::string> names;
    for (std::string_view label : knownThreadLabels()) {
        const std::string name = osThreadName(label);
        EXPECT_LE(name.size(), 15u) << label;
        EXPECT_TRUE(names.insert(name).second) << "duplicate OS name " << name;
        // A new thread for each label, so the test thread's own name is left alone.
        std::thread([label] { setCurrentThreadName(label); }).join();
    }
}

TEST(ThreadName, TableAndShortLabels) {
    EXPECT_EQ(osThreadName("orbeline.deinterlace.decode"), "ob.deint.decode");
    EXPECT_EQ(osThreadName("io.orbeline.ambient"), "ob.ambient");
    EXPECT_EQ(osThreadName("orbeline.ts"), "orbeline.ts");
    EXPECT_EQ(osThreadName("orbeline.something-long"), "orbeline.someth");
}
