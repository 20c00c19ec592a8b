// Leak-check suppressions for the player's test programs: only the process-wide registries of
// the font and media libraries, which are made once and never torn down.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libgstreamer-1.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libglib-2.0.so\n";
}
