// Entries of the SMB client: they only read their arguments and dispatch to the smb module.
#include <string>

#include "api/ffi.h"
#include "base/utf8.h"
#include "orbeline/ffi.h"
#include "smb/smb.h"

extern "C" {

char* ffi_fetch_smb_file(const char* address, const char* user, const char* password, const char* localPath,
                         const char* previousStamp) noexcept {
    return ffi::into_c_string(smb::fetch_file(utf8::strict(address), utf8::strict(user), utf8::strict(password),
                                              std::string(utf8::strict(localPath)), utf8::strict(previousStamp)));
}

char* ffi_list_smb(const char* address, const char* user, const char* password) noexcept {
    return ffi::into_c_string(smb::list(utf8::strict(address), utf8::strict(user), utf8::strict(password)));
}

}  // extern "C"
