// main() of every application test: the private home is made first, so the settings store and
// the folders never touch the user's own.
#include <gtest/gtest.h>
// gcc says AddressSanitizer is on with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define OB_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OB_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(OB_TEST_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

#include "AppTestSupport.h"

int main(int argc, char** argv) {
    ob::test::home();
    // Mesa's software driver, once loaded, stays loaded: unloaded when a program's last window
    // or display goes, it leaves its threads' thread-local blocks behind, and the leak check's
    // thread walk at exit can crash on them.
    ob::test::keepGLDriverLoaded();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(OB_TEST_LEAK_CHECK)
    // The leak check runs here, while every thread the tests left (queues, the GL driver's) is
    // still in a settled state: at exit it raced their teardown and its thread walk crashed.
    __lsan_do_leak_check();
#endif
    return result;
}

// Fontconfig keeps its parsed configuration for the process's life; Qt reads it on first use of
// a font, and never frees it. libdbus likewise keeps its shared session-bus connection once the
// display-sleep request has opened it. Neither is a leak of this program. Programs that run
// GStreamer also keep its and GLib's type and plugin registries, made once and never torn down.
// The software GL driver is loaded at run time, so its thread-locals live in dynamic TLS, which
// the leak check does not scan here (intercept_tls_get_addr=0): a small block the driver holds
// only from there reads as lost now and then while its threads still run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:swrast_dri.so\n"
#ifdef ORBELINE_TEST_MEDIA_REGISTRIES
           "leak:libgstreamer-1.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libglib-2.0.so\n"
#endif
        ;
}
