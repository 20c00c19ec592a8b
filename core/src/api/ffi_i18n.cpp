// Entries of the translation catalogue.
#include "base/i18n.h"
#include "base/utf8.h"
#include "orbeline/ffi.h"

extern "C" {

void ffi_i18n_load(const char* table) noexcept { i18n::load(utf8::lossy(table)); }

}  // extern "C"
