// Lists an SMB address or copies a file from it with the core's SMB client.
// Usage: smb_tool list <address> [user] [password]
//        smb_tool fetch <address> <local file> [user] [password] [previous stamp]
#include <cstdio>
#include <cstring>

#include "orbeline/ffi.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "list") == 0) {
        char* answer = ffi_list_smb(argv[2], argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "");
        std::printf("%s\n", answer ? answer : "(null)");
        ffi_free_string(answer);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "fetch") == 0) {
        char* answer = ffi_fetch_smb_file(argv[2], argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : "", argv[3],
                                          argc > 6 ? argv[6] : "");
        std::printf("%s\n", answer ? answer : "(null)");
        ffi_free_string(answer);
        return 0;
    }
    std::fprintf(stderr, "usage: smb_tool list <address> [user] [password]\n"
                         "       smb_tool fetch <address> <local file> [user] [password] [previous stamp]\n");
    return 2;
}
