// main() of every application test: the private home is made first, so the settings store and
// the folders never touch the user's own.
#include <gtest/gtest.h>

#include "AppTestSupport.h"

int main(int argc, char** argv) {
    ob::test::home();
    // Mesa's software driver, once loaded, stays loaded: unloaded when a program's last window
    // or display goes, it leaves its threads' thread-local blocks behind, and the leak check's
    // thread walk at exit can crash on them.
    ob::test::keepGLDriverLoaded();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Fontconfig keeps its parsed configuration for the process's life; Qt reads it on first use of
// a font, and never frees it. libdbus likewise keeps its shared session-bus connection once the
// display-sleep request has opened it. Neither is a leak of this program. Programs that run
// GStreamer also keep its and GLib's type and plugin registries, made once and never torn down.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
#ifdef ORBELINE_TEST_MEDIA_REGISTRIES
           "leak:libgstreamer-1.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libglib-2.0.so\n"
#endif
        ;
}
