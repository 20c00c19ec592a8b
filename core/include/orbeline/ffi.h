/*
 * The media core's flat call interface: the only header the application includes.
 *
 * Conventions shared by every entry:
 * - Text arguments are NUL-terminated UTF-8; a null pointer is the empty text.
 * - Text answers are heap blocks owned by the caller, released with ffi_free_string().
 * - Entries never throw (they are noexcept in C++); exhausted memory ends the process. They run
 *   on the caller's thread and keep no pointer it passed.
 * - A null handle gets the entry's neutral answer; release entries accept null.
 *
 * Failures come in four shapes, named at each entry:
 * - an error answer: the JSON text {"error":"<message>"}, the message in the interface language
 *   (see ffi_i18n_load);
 * - null: nothing to answer, or a handle that could not be made;
 * - a status number: 0 or -1 as the entry says;
 * - a state with error text: ffi_pull_state answers -1 and ffi_pull_error_text the message.
 *
 * Threads:
 * - A handle (SessionHandle, HlsSession, Mp2DecoderHandle) is used from one thread at a time;
 *   different handles may be used on different threads at once. Release a handle only when no
 *   other call on it runs.
 * - The list store (slots, their lists, guides and shifts) is shared by the whole process and
 *   guarded by one lock: the entries of the "List store" and "Programme guide" blocks take it, so
 *   they may be called from any thread; guide loads read and parse their files without the lock
 *   and take it only to install the result. ffi_playlist_* take it to install the list.
 * - The header rules, the rewrite rules, the translation catalogue and the parameter-set folder
 *   are process-wide too and may be replaced from any thread.
 * - The pairing server's entries may be called from any thread; ffi_next_web_event is meant
 *   for a thread of its own.
 *
 * Entries that block (call them off the interface thread):
 * - ffi_fetch_smb_file: at most 15 minutes in all (each network step gives up after 15 s of
 *   silence, a connection attempt after 5 s); ffi_list_smb: at most 3 minutes.
 * - ffi_next_web_event: until an event arrives or the server stops, without limit.
 * - ffi_epg_import, ffi_epg_parse_file, ffi_slot_load_guides(_b), ffi_epg_single: as long as
 *   reading the files takes (a gzip guide inflates to at most 4 GiB), seconds for large guides.
 * - ffi_import_xtream and the ffi_playlist_file_* entries read their files (lists up to 64 MiB).
 * Every other entry works on memory only and returns at once.
 *
 * Entries are grouped by area below; each area keeps its declarations in its own block.
 */
#ifndef ORBELINE_FFI_H
#define ORBELINE_FFI_H

#include <stddef.h>
#include <stdint.h>

/* Every entry is noexcept in C++: no exception leaves the core, and memory exhaustion ends the
 * process instead of being reported. */
#ifdef __cplusplus
#define FFI_NOEXCEPT noexcept
#else
#define FFI_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Answers and static texts ------------------------------------------- */

/* Releases any text answer of the core. Null does nothing. */
void ffi_free_string(char* text) FFI_NOEXCEPT;
/* The core's version, a static text: never released. */
const char* ffi_version(void) FFI_NOEXCEPT;


/* ---- Stream sessions: creation, feeding, options ------------------------- */

typedef struct SessionHandle SessionHandle;

/* A session for a container kind: 1 transport stream, 3 FLV; other kinds answer null. */
SessionHandle* ffi_session_new(int32_t container_kind) FFI_NOEXCEPT;
SessionHandle* ffi_ts_session_new(void) FFI_NOEXCEPT;
/* Releases any session handle; null does nothing. */
void ffi_session_free(SessionHandle* handle) FFI_NOEXCEPT;
/* Feeds received bytes; frames wait in the session for the output entries. */
void ffi_session_feed(SessionHandle* handle, const uint8_t* bytes, uint64_t length) FFI_NOEXCEPT;
/* Ends the input: completes and queues what was held back waiting for more bytes. */
void ffi_session_finish_input(SessionHandle* handle) FFI_NOEXCEPT;
/* Before each new segment of a transport stream; contiguous when it follows without a gap. */
void ffi_ts_reset(SessionHandle* handle, int32_t contiguous) FFI_NOEXCEPT;
/* The channel address that keys remembered parameter sets (strict UTF-8; empty keeps the old key). */
void ffi_session_set_source_key(SessionHandle* handle, const char* key) FFI_NOEXCEPT;
/* Bit n set: the caller decodes external codec code n. Answers 1 when the active audio track changed. */
uint8_t ffi_session_set_decodable_codecs(SessionHandle* handle, uint32_t mask) FFI_NOEXCEPT;
/* MPEG-2 video playable. */
void ffi_session_set_flag_a(SessionHandle* handle, int32_t flag) FFI_NOEXCEPT;
/* Keep video that lost packets, marked damaged. */
void ffi_session_set_flag_b(SessionHandle* handle, int32_t flag) FFI_NOEXCEPT;
/* Split field pictures instead of pairing them. */
void ffi_session_set_flag_c(SessionHandle* handle, int32_t flag) FFI_NOEXCEPT;
/* Bit 0: AVS+ playable; bit 1: AVS2 playable. */
void ffi_session_set_mode(SessionHandle* handle, int32_t mode) FFI_NOEXCEPT;
/* {"pmt":"...","unplayable_audio":"..."}: the current programme's streams as text. */
char* ffi_ts_streams_json(SessionHandle* handle) FFI_NOEXCEPT;


/* ---- Session output: frames, video formats, statistics ------------------- */

/* One timed frame (written by ffi_session_drive). data and extra belong to the handle and stay
 * valid until the next ffi_session_drive on it, a reset or ffi_session_free. */
typedef struct SessionFrameRecord {
    uint32_t kind;             /* 0 audio, 1 video */
    uint32_t codec;            /* external codec code, the table below */
    int64_t pts;               /* 90 kHz, -1 when absent */
    int64_t dts;               /* 90 kHz, -1 when absent */
    uint32_t keyframe;         /* 1 for a sync sample */
    uint32_t format_version;   /* video: id of the parameter-set group the frame needs; audio: 0 */
    uint32_t sample_rate;      /* Hz; video: 0 */
    uint32_t channels;         /* video: 0 */
    uint32_t samples_per_frame; /* video: 0 */
    const uint8_t* data;       /* video: NAL units with 4-byte big-endian lengths; audio: one frame */
    uint64_t data_length;
    const uint8_t* extra;      /* codec configuration travelling with the frame, or an empty buffer */
    uint64_t extra_length;
} SessionFrameRecord;

/* External codec codes (frames, formats, audio menus and ffi_session_set_decodable_codecs):
 *   video: 1 H.264, 2 H.265, 3 MPEG-2, 4 AVS+, 5 AVS2;
 *   audio: 10 AAC (ADTS), 11 MP2, 12 MP3, 13 AC-3, 14 E-AC-3, 15 AAC in LATM, 20 PCM;
 *   0 none. */

/* The decoder configuration of one parameter-set group (written by ffi_session_video_format).
 * The pointers stay valid until the next call that feeds, flushes, resets or releases the handle. */
typedef struct VideoFormatRecord {
    int32_t codec;             /* external codec code */
    uint32_t format_version;   /* the group's id */
    int32_t interlace;         /* -1 unspecified, 0 progressive, 1 interlaced */
    uint32_t width;
    uint32_t height;
    int32_t parameter_set_count; /* at most 8 */
    const uint8_t* parameter_sets[8]; /* H.265: VPS, SPS, PPS...; H.264: SPS, PPS...; null after the last */
    uint64_t parameter_set_lengths[8];
    /* Never 0: a hash of what a decoder must be rebuilt for (codec, profile, level, chroma format,
     * bit depths, coded size, reference frames, scan). Equal fingerprints: the decoder can stay. */
    uint32_t format_fingerprint;
    /* -1 unknown; 0 progressive frames; 1 field pictures or interlaced frames; 2 H.264
     * macroblock-adaptive frame/field (MBAFF). */
    int32_t field_mode;
    uint32_t sar_width;
    uint32_t sar_height;
    uint32_t frame_rate;       /* thousandths of a frame per second, 0 when absent */
} VideoFormatRecord;

typedef struct SessionStatsRecord {
    uint64_t packets;          /* transport packets read */
    uint64_t lost;             /* continuity gaps */
    uint64_t sync_losses;
    uint32_t video;            /* video PID, 0 without video */
    uint32_t audio;            /* audio PID, 0 without audio */
    uint32_t audio_tracks;
    uint32_t unplayable_video; /* stream type of video the core does not decode, 0 when none */
} SessionStatsRecord;

/* A decoded bitmap subtitle (PGS or DVB), released with ffi_free_subtitle_image. Place it at
 * (x, y) on a canvas of display_width x display_height scaled to the picture; it shows from
 * pts until the next image. A clearing image has pixel length 0 and x, y, width and height 0:
 * from its pts on nothing is shown. */
typedef struct SubtitleImageRecord {
    int64_t pts;               /* 90 kHz, the image's start */
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t display_width;
    uint32_t display_height;
    const uint8_t* pixels;     /* width x height x 4 bytes of premultiplied R, G, B, A */
    uint64_t pixel_length;
    uint64_t pixel_capacity;   /* owned storage, for the release entry */
    uint8_t* pixel_storage;
    uint64_t pixel_storage_length;
} SubtitleImageRecord;

/* Takes the next frame: 1 when one was written, 0 when none is ready (the frame held before
 * is released either way). Null handle or record: 0. */
int32_t ffi_session_drive(SessionHandle* handle, SessionFrameRecord* frame) FFI_NOEXCEPT;
/* The parameter-set group a video frame names (0: the current one): 1 when written, 0 when
 * the group is not known. */
int32_t ffi_session_video_format(SessionHandle* handle, int32_t format_version, VideoFormatRecord* format) FFI_NOEXCEPT;
void ffi_session_stats(SessionHandle* handle, SessionStatsRecord* stats) FFI_NOEXCEPT;
/* Takes the oldest waiting image of the selected bitmap subtitle track, or null when none waits
 * (or the session has no bitmap subtitles). A PGS track keeps at most 4 images waiting, a DVB
 * track 8; older ones are dropped. */
SubtitleImageRecord* ffi_session_next_subtitle_image(SessionHandle* handle) FFI_NOEXCEPT;
/* Releases a subtitle image and its pixels. Null does nothing. */
void ffi_free_subtitle_image(SubtitleImageRecord* image) FFI_NOEXCEPT;
/* Takes the waiting closed-caption cues (CEA-608 in the video, while "闭路字幕" is selected):
 * [{"start":S,"end":E,"text":T},...] oldest first, S in 90 kHz, E = S + 16 s, T the visible rows
 * joined by "\n" (empty when the screen cleared; that cue ends the one before). Null when no cue
 * waits or captions are off. At most 64 cues wait; older ones are dropped. */
char* ffi_session_captions_json(SessionHandle* handle) FFI_NOEXCEPT;


/* ---- Session tracks: audio and subtitle menus ----------------------------- */

/* {"selected":N,"tracks":[{"label":L,"codec":C},...]}: the audio menu; N is the active track. */
char* ffi_audio_tracks_json(SessionHandle* handle) FFI_NOEXCEPT;
/* {"selected":N,"tracks":[{"label":L},...]}: the subtitle menu, N -1 when none is selected;
 * "闭路字幕" ends the list once captions were seen in the video (also for FLV, RTMP and RTSP
 * sessions, whose menu holds that entry alone). */
char* ffi_ts_subtitle_tracks_json(SessionHandle* handle) FFI_NOEXCEPT;
/* Makes the audio track at the position active (negative counts as 0); 1 when it changed.
 * The choice is remembered and applies when a later programme table lists enough tracks. */
uint8_t ffi_session_choose_audio(SessionHandle* handle, int32_t position) FFI_NOEXCEPT;
/* As ffi_session_choose_audio, then replays the track's buffered audio from the play position
 * (90 kHz; negative for none), so sound resumes at once. */
uint8_t ffi_session_select_audio(SessionHandle* handle, int32_t position, int64_t play_position) FFI_NOEXCEPT;
/* Selects the subtitle track at the position; the position one past the last track stands for
 * closed captions, any other position for none. Bit 0 set when the selection changed. */
uint8_t ffi_session_select_subtitle(SessionHandle* handle, int32_t position) FFI_NOEXCEPT;
/* The preferred subtitle language: a track label or "@auto:en", "@auto:zh-Hans", "@auto:zh-Hant";
 * "闭路字幕" switches captions on. Strict UTF-8. */
void ffi_session_set_subtitle_language(SessionHandle* handle, const char* text) FFI_NOEXCEPT;


/* ---- Pull sessions: RTMP, RTSP ------------------------------------------ */

/* Opens an RTMP(S) or RTSP(S) client for the address; null when no client takes it. The
 * caller connects to the address's host and port, sends what pull_take_output answers and
 * feeds what arrives through ffi_session_feed. Released by ffi_session_free. */
SessionHandle* ffi_pull_open(const char* address) FFI_NOEXCEPT;
/* The protocol bytes to send now, or null (length 0) when there are none. The bytes stay
 * valid until the next call that answers new bytes, or the handle is released. */
const uint8_t* ffi_pull_take_output(SessionHandle* handle, uint64_t* length) FFI_NOEXCEPT;
/* 0 connecting, 1 playing, 2 ended, -1 failed (see pull_error_text), 3 redirect (see
 * rtsp_redirect_url), 4 RTSP needs UDP ports (see rtsp_setup_play). */
int32_t ffi_pull_state(SessionHandle* handle) FFI_NOEXCEPT;
/* The failure message, or null. */
char* ffi_pull_error_text(SessionHandle* handle) FFI_NOEXCEPT;
/* The address an RTSP server redirected to, or null. */
char* ffi_rtsp_redirect_url(SessionHandle* handle) FFI_NOEXCEPT;
/* Keep-alive clock of an RTSP session (caller's monotonic milliseconds). */
void ffi_rtsp_keepalive(SessionHandle* handle, int64_t clock_ms) FFI_NOEXCEPT;

/* RTSP transport: call allow_udp (UDP as fallback) or prefer_udp right after opening. */
void ffi_rtsp_allow_udp(SessionHandle* handle) FFI_NOEXCEPT;
void ffi_rtsp_prefer_udp(SessionHandle* handle) FFI_NOEXCEPT;
/* A batch of datagrams: per record 1 byte track index, 2 bytes big-endian length, datagram. */
void ffi_rtsp_feed_udp(SessionHandle* handle, const uint8_t* bytes, uint64_t length) FFI_NOEXCEPT;
void ffi_rtsp_teardown(SessionHandle* handle) FFI_NOEXCEPT;
/* The caller's RTP ports in track order (RTCP on port + 1), while the state is 4. */
void ffi_rtsp_setup_play(SessionHandle* handle, const uint16_t* ports, uint64_t count) FFI_NOEXCEPT;
/* [{"port":P,"server_rtp":N,"server_rtcp":N,"source":"..."}...] taken once, or null. */
char* ffi_rtsp_transport_json(SessionHandle* handle) FFI_NOEXCEPT;
int32_t ffi_rtsp_udp_ports_needed(SessionHandle* handle) FFI_NOEXCEPT;
uint8_t ffi_rtsp_uses_udp(SessionHandle* handle) FFI_NOEXCEPT;


/* ---- Adaptive sessions: HLS, DASH ---------------------------------------- */

/* Plain HLS session over transport-stream segments; the caller fetches, the session schedules. */
typedef struct HlsSession HlsSession;
/* option: height caps (low 16 bits: default choice, high 16 bits: listed tracks; 0 none). */
HlsSession* ffi_hls_session_open(const char* address, int32_t option, int32_t on_demand, int64_t start_ms) FFI_NOEXCEPT;
void ffi_hls_free(HlsSession* session) FFI_NOEXCEPT;
/* The fetch list: {"requests":[...],"wake":ms,...}. */
char* ffi_hls_requests_json(HlsSession* session, int64_t now_ms, int64_t buffered_ms) FFI_NOEXCEPT;
/* A fetched playlist or subtitle text, with the final address after redirects. */
void ffi_hls_session_step(HlsSession* session, uint32_t request_id, const uint8_t* text, uint64_t length,
                          const char* final_url, int64_t now_ms) FFI_NOEXCEPT;
/* Outcome of a fetch: above 0 success, 0 failure, below 0 the segment fetch was cut short. */
void ffi_hls_on_response(HlsSession* session, uint32_t request_id, int32_t status, int64_t now_ms) FFI_NOEXCEPT;
/* Waiting subtitle cues [{"start","end","text"}...] near the 90 kHz reference (negative: none), or null. */
char* ffi_hls_cues_json(HlsSession* session, int64_t reference_90k) FFI_NOEXCEPT;
uint8_t ffi_hls_select_subtitle(HlsSession* session, int32_t position) FFI_NOEXCEPT;
char* ffi_hls_subtitle_tracks_json(HlsSession* session) FFI_NOEXCEPT;
char* ffi_hls_video_tracks_json(HlsSession* session) FFI_NOEXCEPT;
void ffi_hls_set_video_key(HlsSession* session, const char* key) FFI_NOEXCEPT;
/* DASH (or HLS with separate renditions) inside a session handle of kind 5; frames come out
 * through ffi_session_drive. keys: "kid:key,kid:key" in hexadecimal, or empty. option: height
 * caps as for HLS. Released by ffi_session_free. */
SessionHandle* ffi_dash_session_open(const char* address, const char* keys, int32_t option, int32_t on_demand,
                                     int64_t start_ms) FFI_NOEXCEPT;
/* The fetch list, as for HLS; {"error":"没有句柄"} for another kind. */
char* ffi_dash_session_requests_json(SessionHandle* handle, int64_t now_ms, int64_t buffered_ms) FFI_NOEXCEPT;
/* A fetched manifest or playlist text with its final address and the server's date (ms since
 * 1970, 0 when unknown). */
void ffi_dash_session_step(SessionHandle* handle, uint32_t request_id, const uint8_t* text, uint64_t length,
                           const char* final_url, int64_t now_ms, int64_t server_date_ms) FFI_NOEXCEPT;
/* One received chunk of a segment, index or initialization fetch. */
void ffi_dash_session_feed(SessionHandle* handle, uint32_t request_id, const uint8_t* bytes, uint64_t length) FFI_NOEXCEPT;
/* Outcome of a fetch that is not a delivered text: 1 done, 0 failed after some bytes, -1 failed before any. */
void ffi_dash_session_complete(SessionHandle* handle, uint32_t request_id, int32_t status, int64_t now_ms) FFI_NOEXCEPT;
/* Waiting subtitle cues [{"start","end","text"}...] (90 kHz), or null. */
char* ffi_dash_session_cues_json(SessionHandle* handle) FFI_NOEXCEPT;
uint8_t ffi_dash_session_select_subtitle(SessionHandle* handle, int32_t position) FFI_NOEXCEPT;
char* ffi_dash_session_subtitle_tracks_json(SessionHandle* handle) FFI_NOEXCEPT;
char* ffi_dash_session_video_tracks_json(SessionHandle* handle) FFI_NOEXCEPT;
void ffi_dash_session_set_video_key(SessionHandle* handle, const char* key) FFI_NOEXCEPT;
/* Preview probe: {"playlist":url} or {"segment":url,"offset":n,"length":n} or an error answer. */
char* ffi_hls_probe_preview(const char* text, const char* address) FFI_NOEXCEPT;


/* ---- MP2 decoding and utilities ------------------------------------------ */

/* Decodes MPEG audio Layer II frames to signed 16-bit PCM, one whole frame per call. */
typedef struct Mp2DecoderHandle Mp2DecoderHandle;

/* A new decoder, or null when none can be made. */
Mp2DecoderHandle* ffi_mp2_new(void) FFI_NOEXCEPT;
/* Releases the decoder and its buffers. Null does nothing. */
void ffi_mp2_free(Mp2DecoderHandle* handle) FFI_NOEXCEPT;
/* Decodes the one frame in bytes (junk before its header is skipped). Answers samples per
 * channel, 0 when nothing was decoded; *pcm_out then points at count x channels interleaved
 * samples owned by the handle, valid until the next decode or free. */
int64_t ffi_mp2_decode(Mp2DecoderHandle* handle, const uint8_t* bytes, uint64_t length, int16_t** pcm_out,
                       int32_t* channels_out) FFI_NOEXCEPT;

/* Directory of the remembered parameter sets ("video-params.bin"); the first non-empty one stays. */
void ffi_set_params_path(const char* directory) FFI_NOEXCEPT;
/* What the first bytes of a download are: 0 unknown, 1 transport stream, 2 HLS playlist, 3 FLV,
 * 4 MP4, 5 HTML page, 6 DASH manifest. */
uint8_t ffi_probe_format(const uint8_t* bytes, uint64_t length) FFI_NOEXCEPT;
/* H.264 SPS (with its 1-byte NAL header): 1 when it codes fields, 0 frames, -1 unreadable;
 * writes the cropped picture size through the pointers that are not null. */
int32_t ffi_sps_interlace(const uint8_t* sps, uint64_t length, int32_t* width_out, int32_t* height_out) FFI_NOEXCEPT;
/* H.265 SPS (with its 2-byte NAL header) declaring the HLG transfer: writes a copy declaring
 * BT.2020 10-bit instead and answers its length; 0 when nothing was written. */
int64_t ffi_sps_rewrite_transfer(const uint8_t* sps, uint64_t length, uint8_t* output, uint64_t capacity) FFI_NOEXCEPT;
/* Name of a video stream type the core does not decode: a static text, never released. */
const char* ffi_codec_display_name(int32_t stream_type) FFI_NOEXCEPT;
/* Position of the label (labels joined by line feeds) chosen for the preference, or -1. */
int32_t ffi_pick_subtitle_language(const char* labels, const char* preference) FFI_NOEXCEPT;
/* Display refresh rate that shows the frame rate evenly, or 0. */
float ffi_snap_frame_rate(double frames_per_second) FFI_NOEXCEPT;
/* Draws text as a QR symbol: n x n bytes, 1 dark, 0 light, row by row. Answers n, or 0 when
 * the text does not fit or the output is smaller than n x n (then nothing is written). */
uint16_t ffi_qr_encode(const char* text, uint8_t* output, uint64_t capacity) FFI_NOEXCEPT;


/* ---- List store, lists and manual channels ------------------------------- */

/* Channel keys: slot << 24 | index in the slot's list. Slots are 0..63. */

/* Empties a slot and trims empty slots off the end of the store. Slots above 63: nothing. */
void ffi_epg_remove_slot(uint32_t slot) FFI_NOEXCEPT;
/* Sets a slot's guide and catch-up shifts in seconds (beyond +-86400 taken as 0); answers 1
   when a stored value changed. Creates the slot; slots above 63 answer 0. */
uint8_t ffi_slot_set_shifts(uint32_t slot, int32_t guide_shift, int32_t catchup_shift) FFI_NOEXCEPT;
uint8_t ffi_slot0_set_shifts(int32_t guide_shift, int32_t catchup_shift) FFI_NOEXCEPT;

/* List import: parses an M3U or TXT list (invalid UTF-8 repaired), stores it in a slot and
   answers {"epg":[..],"groups":[..],"channels":[..]} ("rules":true first when a channel
   matched a header rule), or an error. The file entries refuse files above 64 MiB. */
char* ffi_playlist_text_to_json(const char* text) FFI_NOEXCEPT;
char* ffi_playlist_file_to_json(const char* path) FFI_NOEXCEPT;
char* ffi_playlist_file_to_json_slot(uint32_t slot, const char* path) FFI_NOEXCEPT;

/* A typed channel: {"name","group","url","m3u"} or the refusal as an error answer. */
char* ffi_manual_add(const char* name, const char* group, const char* link) FFI_NOEXCEPT;
/* A typed channel with extra directive lines: {"m3u":..} or an error answer. */
char* ffi_manual_add_to_list(const char* name, const char* group, const char* link, const char* extra) FFI_NOEXCEPT;
/* Pasted text: {"list":false}, {"list":true,"bad":n,"channels":[{name,group,url,extra}]}
   or the error "没有识别到频道". */
char* ffi_paste_classify(const char* text) FFI_NOEXCEPT;
/* The logo address for a channel name in a logo library: {"url":".."} ("" when none). */
char* ffi_logo_file_names(const char* library, const char* preferred_name, const char* channel_name) FFI_NOEXCEPT;


/* ---- Programme guide and catch-up ---------------------------------------- */

/* Guide loads answer {"channels","programmes","matched","ms","truncated","parts"} or an error.
   Times are seconds since 1970; zone offsets are seconds east of UTC. */

/* Imports an XMLTV file (plain or gzip) into a slot and saves its cache file; keeps past
   programmes back to now - (days + 1) x 86400 with days taken within 1..10. */
char* ffi_epg_import(uint32_t slot, const char* guide_path, const char* cache_path, int64_t now, uint32_t days) FFI_NOEXCEPT;
char* ffi_epg_parse_file(const char* guide_path, const char* cache_path, int64_t now, uint32_t days) FFI_NOEXCEPT;
/* Loads a slot's guides from cache files, one path per line, at most 16 distinct. */
char* ffi_slot_load_guides(uint32_t slot, const char* paths) FFI_NOEXCEPT;
char* ffi_slot_load_guides_b(uint32_t slot, const char* paths) FFI_NOEXCEPT;
char* ffi_epg_single(const char* cache_path) FFI_NOEXCEPT;
/* Channels of all slots matched to the guide of one cache file, or -1 when no slot uses it. */
int32_t ffi_epg_count_matched(const char* cache_path) FFI_NOEXCEPT;

/* {"start","stop","title"} of the replayable programme starting at t (up to 60 s before), or {}. */
char* ffi_epg_programme_at(int32_t key, int64_t t, int64_t now, int32_t tz) FFI_NOEXCEPT;
/* {"programmes":[{"start","stop","title"[,"desc":true][,"catchup":1|2]},...]} with gaps filled
   by local whole hours. */
char* ffi_epg_range(int32_t key, int64_t from, int64_t to, int64_t now, int32_t tz) FFI_NOEXCEPT;
/* One element per key: null or {"title","start","stop","next","next_start"} (parts may be absent). */
char* ffi_epg_now_next(const int32_t* keys, uint64_t count, int64_t now) FFI_NOEXCEPT;
char* ffi_epg_programme_desc(int32_t key, int64_t start) FFI_NOEXCEPT;
/* {"from","to"} in whole seconds: the live time-shift window of the channel's address, or {}. */
char* ffi_epg_window(int32_t key, int64_t now) FFI_NOEXCEPT;
/* The replay of a programme: {"url","index","note"[,"ua"][,"referer"][,"inferred":true]} or
   {"url","index","start_ms","note"} inside a live time-shift window; or an error. */
char* ffi_catchup_resolve(int32_t key, int64_t start, int64_t stop, int64_t now, int32_t tz) FFI_NOEXCEPT;


/* ---- Xtream Codes accounts ------------------------------------------------ */

/* {"ok":true,"server","user","pass"} read from a pasted account address, or an error. */
char* ffi_parse_xtream_address(const char* address) FFI_NOEXCEPT;
/* Checks and normalises a typed account: {"address","server","user","pass"} or an error. */
char* ffi_check_xtream_account(const char* server, const char* user, const char* pass) FFI_NOEXCEPT;
/* {"account","categories","streams"}: the three request addresses of an account address. */
char* ffi_build_xtream_urls(const char* address) FFI_NOEXCEPT;
/* Turns the three downloaded answers into an M3U list file (readable by the user only);
   answers {"channels","groups","exp","max","active","format"} or an error, in which case an
   existing list file is left as it was. */
char* ffi_import_xtream(const char* address, const char* account_file, const char* categories_file,
                        const char* streams_file, const char* list_file) FFI_NOEXCEPT;


/* ---- Translation catalogue ----------------------------------------------- */

/* Replaces the catalogue with a table of "key<TAB>translation" lines (the interface language
 * of the caller); an empty text (or null) returns to the source language. */
void ffi_i18n_load(const char* table) FFI_NOEXCEPT;


/* ---- Channel request options and host rules ------------------------------- */

/* Option text, one option per line: {"ua","referer","headers":[[n,v],..],"bad":[..]}. */
char* ffi_channel_options_json(const char* text) FFI_NOEXCEPT;
/* Installs the header rule text: {"rules","bad","badCount","truncated"} or an error answer
   for a text above 1 MiB (the installed rules then stay). */
char* ffi_host_rules_install(const char* text) FFI_NOEXCEPT;
/* The header rule for one address: {"ua","referer","headers","rule"}, or null when none. */
char* ffi_host_rules_apply(const char* address) FFI_NOEXCEPT;
/* Installs the rewrite rule text; answers as ffi_host_rules_install. */
char* ffi_import_rewrite_rules(const char* text) FFI_NOEXCEPT;
/* The address rewritten by the rewrite rules, or null when no rule applies. */
char* ffi_rewrite_url(const char* address) FFI_NOEXCEPT;


/* ---- Previews and multicast ---------------------------------------------- */

/* Every entry of this block returns at once: none waits, none does network input or output.
 * Each handle (preview decoder, preview scheduler, multicast session) is used by one thread
 * at a time and its entries take no lock; distinct handles may be used on distinct threads.
 * Times are the caller's monotonic clock in milliseconds, one clock for the whole process. */

/* Preview decoder: grabs one keyframe of a channel for its card. Feed downloaded bytes (TS,
 * FLV; an HLS playlist is recognised and handed back), or let the decoder pull an rtmp(s) or
 * rtsp(s) address with its own client over a connection the caller carries. */
typedef struct PreviewDecoder PreviewDecoder;

/* The captured keyframe (written by ffi_preview_frame_info). Pointers stay valid until
 * ffi_preview_free. */
typedef struct PreviewFrameInfo {
    int32_t codec;             /* external codec code: 1 H.264, 2 H.265 */
    uint32_t group_id;
    int32_t interlace;         /* -1 unspecified, 0 progressive, 1 interlaced */
    uint32_t width;
    uint32_t height;
    uint32_t parameter_set_count; /* at most 8 */
    const uint8_t* parameter_sets[8]; /* null after the last */
    uint64_t parameter_set_lengths[8];
    uint32_t format_fingerprint;
    int32_t field_mode;
    uint32_t sar_width;
    uint32_t sar_height;
    uint32_t frame_rate;       /* thousandths of a frame per second, 0 when absent */
    int64_t pts;               /* 90 kHz */
    const uint8_t* sample;     /* NAL units with 4-byte big-endian lengths */
    uint64_t sample_length;
    uint64_t bytes_fed;        /* bytes fed when the keyframe was captured */
} PreviewFrameInfo;

/* Result states answered by feed and poll: 0 running, 1 keyframe captured, 2 not previewable
 * here (another container, e.g. an HLS playlist, or a video codec that cannot be used),
 * 3 byte limit reached, 4 failed (pull session ended, failed or redirected; input ended
 * without a keyframe). Once non-zero the state never changes. Errors are only these states. */

/* A decoder for downloaded bytes; byte_limit 0 means 1.5 MiB. Never null. */
PreviewDecoder* ffi_preview_new(uint64_t byte_limit) FFI_NOEXCEPT;
/* A decoder with its own pull client for an rtmp, rtmps, rtsp or rtsps address (strict UTF-8);
 * null when no client takes the address. The caller connects to the address's host, sends what
 * ffi_preview_take_buffer answers and feeds what arrives. */
PreviewDecoder* ffi_preview_open_url(const char* address, uint64_t byte_limit) FFI_NOEXCEPT;
/* Feeds received bytes; answers the result state (4 for a null decoder; null bytes change
 * nothing). Demuxing runs on the caller's thread and is bounded by the byte limit. */
uint8_t ffi_preview_feed(PreviewDecoder* decoder, const uint8_t* bytes, uint64_t length) FFI_NOEXCEPT;
/* The input ended: gives what was gathered its chance, then answers the final state. */
uint8_t ffi_preview_poll(PreviewDecoder* decoder) FFI_NOEXCEPT;
/* The recognised container (ffi_probe_format's numbers), 0 while still sniffing or for null;
 * with result state 2, 2 means an HLS playlist whose bytes ffi_preview_output gives. */
uint8_t ffi_preview_state(PreviewDecoder* decoder) FFI_NOEXCEPT;
/* The stream type of the unplayable video in the transport stream (name it with
 * ffi_codec_display_name); 0 when none, for FLV and for pull decoders. */
int32_t ffi_preview_codec(PreviewDecoder* decoder) FFI_NOEXCEPT;
/* In result state 2: the sniffed bytes (length 0 when the codec was the reason); otherwise
 * length 0 and a pointer not to be read. Valid until the next feed or free. Nothing is written
 * when an argument is null. */
void ffi_preview_output(PreviewDecoder* decoder, const uint8_t** bytes, uint64_t* length) FFI_NOEXCEPT;
/* 1 and the record filled when a keyframe is captured, else 0. */
int32_t ffi_preview_frame_info(PreviewDecoder* decoder, PreviewFrameInfo* info) FFI_NOEXCEPT;
/* 1 with the keyframe as Annex B (all parameter sets first, then the picture): the buffer, its
 * length and the length of its parameter-set part; 0 without a capture. Built once and kept
 * until ffi_preview_free, so repeated calls answer the same buffer. */
int32_t ffi_preview_take_access_unit(PreviewDecoder* decoder, const uint8_t** bytes, uint64_t* length,
                                     uint64_t* parameter_set_length) FFI_NOEXCEPT;
/* Pull decoders: the protocol bytes to send now, or null (length 0). The bytes stay valid
 * until the next call of this entry or ffi_preview_free. */
const uint8_t* ffi_preview_take_buffer(PreviewDecoder* decoder, uint64_t* length) FFI_NOEXCEPT;
/* After state 4 from an RTSP decoder: the address the server redirected to (release with
 * ffi_free_string), or null. */
char* ffi_preview_redirect_url(PreviewDecoder* decoder) FFI_NOEXCEPT;
/* Releases the decoder, its pull client and buffers. Null does nothing. */
void ffi_preview_free(PreviewDecoder* decoder) FFI_NOEXCEPT;

/* Preview scheduler: plans which visible cards get a grab. Main-thread use in practice; it
 * keeps no clock, every time comes from the caller. Null schedulers are ignored. */
typedef struct PreviewScheduler PreviewScheduler;

PreviewScheduler* ffi_sched_create(void) FFI_NOEXCEPT;
void ffi_sched_free(PreviewScheduler* scheduler) FFI_NOEXCEPT;
/* Values below 1 keep the current one (defaults: 2 jobs, 300000, 400 and 600000 ms). */
void ffi_sched_set_limits(PreviewScheduler* scheduler, int32_t job_limit, int64_t success_delay_ms,
                          int64_t settle_delay_ms, int64_t failure_delay_ms) FFI_NOEXCEPT;
/* The cards on screen in order of priority (null: none); jobs of cards no longer shown and not
 * forced are cancelled. */
void ffi_sched_set_visible(PreviewScheduler* scheduler, const int32_t* cards, uint64_t count, int64_t now) FFI_NOEXCEPT;
/* 0 normal, 2 forced cards only (other jobs cancelled), any other value stopped (all cancelled). */
void ffi_sched_set_mode(PreviewScheduler* scheduler, int32_t mode) FFI_NOEXCEPT;
/* Non-zero while the user scrolls; starts wait the settle delay after scrolling ends. */
void ffi_sched_set_paused(PreviewScheduler* scheduler, int32_t scrolling, int64_t now) FFI_NOEXCEPT;
/* A job ended (success non-zero: it produced a picture). Unknown job ids change nothing. */
void ffi_sched_job_finished(PreviewScheduler* scheduler, uint64_t job, int32_t success, int64_t now) FFI_NOEXCEPT;
/* The card got a picture from elsewhere. */
void ffi_sched_picture_set(PreviewScheduler* scheduler, int32_t card, int64_t now) FFI_NOEXCEPT;
/* The card lost its picture. */
void ffi_sched_picture_lost(PreviewScheduler* scheduler, int32_t card) FFI_NOEXCEPT;
/* A fresh grab of the card is asked for: it starts regardless of limits and delays. */
void ffi_sched_refresh(PreviewScheduler* scheduler, int32_t card) FFI_NOEXCEPT;
/* Cancels every job and forgets visible cards, refreshes and results. */
void ffi_sched_flush(PreviewScheduler* scheduler) FFI_NOEXCEPT;
/* {"start":[[card,job],...],"cancel":[job,...],"wake":ms} (wake -1: no need to ask again);
 * a null scheduler answers {"error":"没有调度器"}. Cancelled jobs are reported once. */
char* ffi_sched_plan_json(PreviewScheduler* scheduler, int64_t now) FFI_NOEXCEPT;

/* Multicast channels ("udp://" and "rtp://" texts, optionally "?fcc=ip:port&fcc-type=...")
 * and fast channel change. */

/* {"host","port","source","multicast","fcc","huawei"} of a source text, or {"error":message}. */
char* ffi_mcast_profile_json(const char* text) FFI_NOEXCEPT;

/* One fast channel change per channel start; released with ffi_free_raw. */
typedef struct FccSession FccSession;

/* A session for a valid multicast text that names an FCC server; null otherwise. */
FccSession* ffi_mcast_new(const char* text) FFI_NOEXCEPT;
/* Releases a session of ffi_mcast_new (and nothing else). Null does nothing. */
void ffi_free_raw(void* pointer) FFI_NOEXCEPT;

/* The session entries answer {"state":"wait|unicast|join|multicast","deadline":ms or -1,
 * "send":[{"to":"a.b.c.d:port","media":bool,"data":"hex"},...]}: send each datagram
 * (media true: from the socket the media arrives on; false: from the control socket), then call
 * ffi_mcast_tick at the deadline. A null session answers {"state":"multicast","deadline":-1,
 * "send":[]}. There is no error answer: bad or unexpected packets change nothing or end fast
 * channel change (state "multicast"), never the channel.
 *
 * Security: the entries take no sender address. The caller's receiver must pass to
 * ffi_mcast_on_rtcp only datagrams that came from the session's FCC server address, and count
 * as unicast media only datagrams from that server; otherwise anyone on the path could steer
 * the exchange. Replies that name a loopback, broadcast or multicast server address are refused
 * by the core. Servers that left a request unanswered are skipped process-wide for 600 s (a list
 * under its own mutex, the only shared state here). */

/* The receive socket is bound: sends the request (local_address: dotted IPv4 or null). */
char* ffi_mcast_join(FccSession* session, int64_t now, uint16_t local_port, const char* local_address) FFI_NOEXCEPT;
/* A datagram from the FCC server that looks like RTCP (null packet: length 0). */
char* ffi_mcast_on_rtcp(FccSession* session, int64_t now, const uint8_t* packet, uint64_t length) FFI_NOEXCEPT;
/* The first unicast media datagram arrived. */
char* ffi_mcast_on_unicast_media(FccSession* session, int64_t now) FFI_NOEXCEPT;
/* At the deadline or when media arrives; last_media -1 when none was received. */
char* ffi_mcast_tick(FccSession* session, int64_t now, int64_t last_media) FFI_NOEXCEPT;
/* The first multicast datagram arrived; sequence is its RTP sequence number, 65536 or more
 * when it has none. */
char* ffi_mcast_on_multicast_packet(FccSession* session, uint32_t sequence) FFI_NOEXCEPT;
/* Teardown: send its datagrams before closing the sockets, then ffi_free_raw. */
char* ffi_mcast_finish(FccSession* session) FFI_NOEXCEPT;


/* ---- SMB client ---------------------------------------------------------- */

/* Both entries block (see above). Besides the messages of the protocol, their error answers
 * may be the core's own "服务器回的数据签名不对" (a signed reply failed its check: the data was
 * changed on the way or the server is not the one logged in to), "无法取得系统随机数" (the
 * system gave no random bytes for the login), "文件没有读完整" (the server ended the file
 * before its announced size; the local file is left as it was) and "地址里不能有 . 或 .. 这样的
 * 路径" (the address names "." or ".." as a path piece). */

/* Copies the file named by an SMB address (smb://host[:port]/share/path) to localPath unless its
 * change stamp equals previousStamp. user may be "domain\\name"; empty logs in as guest.
 * Answers {"size":N,"stamp":S}, {"same":true,"stamp":S} or {"error":...}. */
char* ffi_fetch_smb_file(const char* address, const char* user, const char* password, const char* localPath,
                         const char* previousStamp) FFI_NOEXCEPT;
/* Lists the shares of a server (address without share) or the entries of a folder:
 * {"shares":[...]} or {"entries":[{"name","dir","size","mtime" (ms since 1970)}]} or {"error":...}. */
char* ffi_list_smb(const char* address, const char* user, const char* password) FFI_NOEXCEPT;


/* ---- Pairing server ------------------------------------------------------ */

typedef struct WebServerHandle WebServerHandle;

/* Starts the pairing server on bindAddress, an IPv4 or IPv6 literal; null or empty means
 * 127.0.0.1 (loopback only: pass the address of the network the phone is on, or "0.0.0.0" for
 * every interface, to reach it from a phone) and port (0: any; a port in use falls back to any). Uploads go to a private folder
 * created inside uploadFolder. Peers outside loopback and private ranges are refused.
 * Answers null on any failure. */
WebServerHandle* ffi_start_web_server(uint32_t port, const char* uploadFolder, const char* bindAddress) FFI_NOEXCEPT;
/* The bound port; 0 for null. */
uint16_t ffi_web_port(WebServerHandle* handle) FFI_NOEXCEPT;
/* Sets the pairing key the phone must send as "k"; keys shorter than 22 bytes never match. */
void ffi_set_web_text(WebServerHandle* handle, const char* text) FFI_NOEXCEPT;
/* Blocks until an event is queued and answers it (release with ffi_free_string); null once the
 * server is stopping and no event is left. A phone's request waits up to 120 s for its answer. */
char* ffi_next_web_event(WebServerHandle* handle) FFI_NOEXCEPT;
/* Answers the event with this id; an answer for a request no longer waiting is dropped. */
void ffi_answer_web_event(WebServerHandle* handle, uint64_t id, const char* text) FFI_NOEXCEPT;
/* Stops the server: waiting requests and ffi_next_web_event give up. A second stop does nothing. */
void ffi_stop_web_server(WebServerHandle* handle) FFI_NOEXCEPT;
/* Stops the server if needed and releases the handle. */
void ffi_free_web_server(WebServerHandle* handle) FFI_NOEXCEPT;


#ifdef __cplusplus
}
#endif

#endif
