// main() of every application test: the private home is made first, so the settings store and
// the folders never touch the user's own.
#include <gtest/gtest.h>

#include "AppTestSupport.h"

int main(int argc, char** argv) {
    ob::test::home();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Fontconfig keeps its parsed configuration for the process's life, Qt reads it on first use of
// a font and never frees it; libdbus keeps its connection's buffers for the process likewise.
// Neither is a leak of this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
