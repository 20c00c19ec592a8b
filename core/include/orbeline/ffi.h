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


/* ---- Pairing server ------------------------------------------------------ */

typedef struct WebServerHandle WebServerHandle;

/* Starts the pairing server on the given address (an IPv4 or IPv6 literal; null or empty means
 * 127.0.0.1) and port (0: any; a port in use falls back to any). Uploads go to a private folder
 * created inside uploadFolder. Peers outside loopback and private ranges are refused.
 * Answers null on any failure. */
WebServerHandle* ffi_start_web_server(uint32_t port, const char* uploadFolder, const char* bindAddress);
/* The bound port; 0 for null. */
uint16_t ffi_web_port(WebServerHandle* handle);
/* Sets the pairing key the phone must send as "k"; keys shorter than 22 bytes never match. */
void ffi_set_web_text(WebServerHandle* handle, const char* text);
/* Blocks until an event is queued and answers it (release with ffi_free_string); null once the
 * server is stopping and no event is left. */
char* ffi_next_web_event(WebServerHandle* handle);
/* Answers the event with this id; an answer for a request no longer waiting is dropped. */
void ffi_answer_web_event(WebServerHandle* handle, uint64_t id, const char* text);
/* Stops the server: waiting requests and ffi_next_web_event give up. A second stop does nothing. */
void ffi_stop_web_server(WebServerHandle* handle);
/* Stops the server if needed and releases the handle. */
void ffi_free_web_server(WebServerHandle* handle);


#ifdef __cplusplus
}
#endif

#endif
