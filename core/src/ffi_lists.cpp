// Entries of the list store, list import and manual channels: they only dispatch.
#include <orbeline/ffi.h>

#include "ffi.h"
#include "store.h"

extern "C" {

void ffi_epg_remove_slot(uint32_t slot) { store::remove_slot(slot); }

uint8_t ffi_slot_set_shifts(uint32_t slot, int32_t guide_shift, int32_t catchup_shift) {
    return store::set_slot_shifts(slot, guide_shift, catchup_shift) ? 1 : 0;
}

uint8_t ffi_slot0_set_shifts(int32_t guide_shift, int32_t catchup_shift) {
    return store::set_slot_shifts(0, guide_shift, catchup_shift) ? 1 : 0;
}

}  // extern "C"
