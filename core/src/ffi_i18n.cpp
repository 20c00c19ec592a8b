// Entries of the translation catalogue.
#include "i18n.h"
#include "orbeline/ffi.h"
#include "utf8.h"

extern "C" {

void ffi_i18n_load(const char* table) { i18n::load(utf8::lossy(table)); }

}  // extern "C"
