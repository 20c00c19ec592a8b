/*
 * The media core's flat call interface: the only header the application includes.
 *
 * Conventions shared by every entry:
 * - Text arguments are NUL-terminated UTF-8; a null pointer is the empty text.
 * - Text answers are heap blocks owned by the caller, released with ffi_free_string().
 * - A failed JSON entry answers {"error":"<message>"}; a null answer is a failure too.
 * - A null handle gets the entry's neutral answer; release entries accept null.
 * - Entries never throw; they run on the caller's thread and keep no pointer it passed.
 *
 * Entries are grouped by area below; each area keeps its declarations in its own block.
 */
#ifndef ORBELINE_FFI_H
#define ORBELINE_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Answers and static texts ------------------------------------------- */

/* Releases any text answer of the core. Null does nothing. */
void ffi_free_string(char* text);
/* The core's version, a static text: never released. */
const char* ffi_version(void);


/* ---- Stream sessions: creation, feeding, options ------------------------- */

typedef struct SessionHandle SessionHandle;


/* ---- Session output: frames, video formats, statistics ------------------- */


/* ---- Session tracks: audio and subtitle menus ----------------------------- */


/* ---- Pull sessions: RTMP, RTSP ------------------------------------------ */


/* ---- Adaptive sessions: HLS, DASH ---------------------------------------- */


/* ---- MP2 decoding and utilities ------------------------------------------ */


/* ---- List store, lists and manual channels ------------------------------- */

/* Channel keys: slot << 24 | index in the slot's list. Slots are 0..63. */

/* Empties a slot and trims empty slots off the end of the store. Slots above 63: nothing. */
void ffi_epg_remove_slot(uint32_t slot);
/* Sets a slot's guide and catch-up shifts in seconds (beyond +-86400 taken as 0); answers 1
   when a stored value changed. Creates the slot; slots above 63 answer 0. */
uint8_t ffi_slot_set_shifts(uint32_t slot, int32_t guide_shift, int32_t catchup_shift);
uint8_t ffi_slot0_set_shifts(int32_t guide_shift, int32_t catchup_shift);


/* ---- Programme guide and catch-up ---------------------------------------- */


/* ---- Xtream Codes accounts ------------------------------------------------ */


/* ---- Translation catalogue ----------------------------------------------- */

/* Replaces the catalogue with a table of "key<TAB>translation" lines (the interface language
 * of the caller); an empty text (or null) returns to the source language. */
void ffi_i18n_load(const char* table);


/* ---- Channel request options and host rules ------------------------------- */


/* ---- Previews and multicast ---------------------------------------------- */


/* ---- SMB client ---------------------------------------------------------- */

/* Copies the file named by an SMB address (smb://host[:port]/share/path) to localPath unless its
 * change stamp equals previousStamp. user may be "domain\\name"; empty logs in as guest.
 * Answers {"size":N,"stamp":S}, {"same":true,"stamp":S} or {"error":...}. */
char* ffi_fetch_smb_file(const char* address, const char* user, const char* password, const char* localPath,
                         const char* previousStamp);
/* Lists the shares of a server (address without share) or the entries of a folder:
 * {"shares":[...]} or {"entries":[{"name","dir","size","mtime" (ms since 1970)}]} or {"error":...}. */
char* ffi_list_smb(const char* address, const char* user, const char* password);


/* ---- Pairing server ------------------------------------------------------ */


#ifdef __cplusplus
}
#endif

#endif
