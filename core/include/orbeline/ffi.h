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

/* A transport-stream session for container kind 1; other kinds answer null for now. */
SessionHandle* ffi_session_new(int32_t container_kind);
SessionHandle* ffi_ts_session_new(void);
/* Releases any session handle; null does nothing. */
void ffi_session_free(SessionHandle* handle);
/* Feeds received bytes; frames wait in the session for the output entries. */
void ffi_session_feed(SessionHandle* handle, const uint8_t* bytes, uint64_t length);
/* Ends the input: completes and queues what was held back waiting for more bytes. */
void ffi_session_finish_input(SessionHandle* handle);
/* Before each new segment of a transport stream; contiguous when it follows without a gap. */
void ffi_ts_reset(SessionHandle* handle, int32_t contiguous);
/* The channel address that keys remembered parameter sets (strict UTF-8; empty keeps the old key). */
void ffi_session_set_source_key(SessionHandle* handle, const char* key);
/* Bit n set: the caller decodes external codec code n. Answers 1 when the active audio track changed. */
uint8_t ffi_session_set_decodable_codecs(SessionHandle* handle, uint32_t mask);
/* MPEG-2 video playable. */
void ffi_session_set_flag_a(SessionHandle* handle, int32_t flag);
/* Keep video that lost packets, marked damaged. */
void ffi_session_set_flag_b(SessionHandle* handle, int32_t flag);
/* Split field pictures instead of pairing them. */
void ffi_session_set_flag_c(SessionHandle* handle, int32_t flag);
/* Bit 0: AVS+ playable; bit 1: AVS2 playable. */
void ffi_session_set_mode(SessionHandle* handle, int32_t mode);
/* {"pmt":"...","unplayable_audio":"..."}: the current programme's streams as text. */
char* ffi_ts_streams_json(SessionHandle* handle);


/* ---- Session output: frames, video formats, statistics ------------------- */


/* ---- Session tracks: audio and subtitle menus ----------------------------- */


/* ---- Pull sessions: RTMP, RTSP ------------------------------------------ */


/* ---- Adaptive sessions: HLS, DASH ---------------------------------------- */

/* Plain HLS session over transport-stream segments; the caller fetches, the session schedules. */
typedef struct HlsSession HlsSession;
/* option: height caps (low 16 bits: default choice, high 16 bits: listed tracks; 0 none). */
HlsSession* ffi_hls_session_open(const char* address, int32_t option, int32_t on_demand, int64_t start_ms);
void ffi_hls_free(HlsSession* session);
/* The fetch list: {"requests":[...],"wake":ms,...}. */
char* ffi_hls_requests_json(HlsSession* session, int64_t now_ms, int64_t buffered_ms);
/* A fetched playlist or subtitle text, with the final address after redirects. */
void ffi_hls_session_step(HlsSession* session, uint32_t request_id, const uint8_t* text, uint64_t length,
                          const char* final_url, int64_t now_ms);
/* Outcome of a fetch: above 0 success, 0 failure, below 0 the segment fetch was cut short. */
void ffi_hls_on_response(HlsSession* session, uint32_t request_id, int32_t status, int64_t now_ms);
/* Waiting subtitle cues [{"start","end","text"}...] near the 90 kHz reference (negative: none), or null. */
char* ffi_hls_cues_json(HlsSession* session, int64_t reference_90k);
uint8_t ffi_hls_select_subtitle(HlsSession* session, int32_t position);
char* ffi_hls_subtitle_tracks_json(HlsSession* session);
char* ffi_hls_video_tracks_json(HlsSession* session);
void ffi_hls_set_video_key(HlsSession* session, const char* key);
/* Preview probe: {"playlist":url} or {"segment":url,"offset":n,"length":n} or an error answer. */
char* ffi_hls_probe_preview(const char* text, const char* address);


/* ---- MP2 decoding and utilities ------------------------------------------ */

/* Decodes MPEG audio Layer II frames to signed 16-bit PCM, one whole frame per call. */
typedef struct Mp2DecoderHandle Mp2DecoderHandle;

/* A new decoder, or null when none can be made. */
Mp2DecoderHandle* ffi_mp2_new(void);
/* Releases the decoder and its buffers. Null does nothing. */
void ffi_mp2_free(Mp2DecoderHandle* handle);
/* Decodes the one frame in bytes (junk before its header is skipped). Answers samples per
 * channel, 0 when nothing was decoded; *pcm_out then points at count x channels interleaved
 * samples owned by the handle, valid until the next decode or free. */
int64_t ffi_mp2_decode(Mp2DecoderHandle* handle, const uint8_t* bytes, uint64_t length, int16_t** pcm_out,
                       int32_t* channels_out);

/* Position of the label (labels joined by line feeds) chosen for the preference, or -1. */
int32_t ffi_pick_subtitle_language(const char* labels, const char* preference);
/* Display refresh rate that shows the frame rate evenly, or 0. */
float ffi_snap_frame_rate(double frames_per_second);
/* Draws text as a QR symbol: n x n bytes, 1 dark, 0 light, row by row. Answers n, or 0 when
 * the text does not fit or the output is smaller than n x n (then nothing is written). */
uint16_t ffi_qr_encode(const char* text, uint8_t* output, uint64_t capacity);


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


#ifdef __cplusplus
}
#endif

#endif
