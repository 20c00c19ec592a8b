// main() of every application test: the private home is made first, so the settings store and
// the folders never touch the user's own.
#include <gtest/gtest.h>

#include "AppTestSupport.h"

int main(int argc, char** argv) {
    ob::test::home();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Fontconfig keeps its parsed configuration for the process's life; Qt reads it on first use of
// a font, and never frees it. GStreamer and GLib keep their plugin registry and type system the
// same way once the system player has started, and libdbus its connection to the session bus
// that Qt's X11 platform opens. None of that is a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libgstreamer-1.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libdbus-1.so\n";
}
