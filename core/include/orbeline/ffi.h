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

/* One timed frame (written by ffi_session_drive). data and extra belong to the handle and stay
 * valid until the next ffi_session_drive on it, a reset or ffi_session_free. */
typedef struct SessionFrameRecord {
    uint32_t kind;             /* 0 audio, 1 video */
    uint32_t codec;            /* external codec code: 1 H.264, 2 H.265, 10 AAC, ... */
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
    uint32_t format_fingerprint;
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

/* A decoded bitmap subtitle, released with ffi_free_subtitle_image. A clearing image has
 * pixel length 0 and x, y, width and height 0. */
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
int32_t ffi_session_drive(SessionHandle* handle, SessionFrameRecord* frame);
/* The parameter-set group a video frame names (0: the current one): 1 when written, 0 when
 * the group is not known. */
int32_t ffi_session_video_format(SessionHandle* handle, int32_t format_version, VideoFormatRecord* format);
void ffi_session_stats(SessionHandle* handle, SessionStatsRecord* stats);
/* The oldest waiting bitmap subtitle, or null. */
SubtitleImageRecord* ffi_session_next_subtitle_image(SessionHandle* handle);
/* Releases a subtitle image and its pixels. Null does nothing. */
void ffi_free_subtitle_image(SubtitleImageRecord* image);


/* ---- Session tracks: audio and subtitle menus ----------------------------- */

/* {"selected":N,"tracks":[{"label":L,"codec":C},...]}: the audio menu; N is the active track. */
char* ffi_audio_tracks_json(SessionHandle* handle);
/* {"selected":N,"tracks":[{"label":L},...]}: the subtitle menu, N -1 when none is selected;
 * "闭路字幕" ends the list once captions were seen in the video. */
char* ffi_ts_subtitle_tracks_json(SessionHandle* handle);
/* Makes the audio track at the position active (negative counts as 0); 1 when it changed.
 * The choice is remembered and applies when a later programme table lists enough tracks. */
uint8_t ffi_session_choose_audio(SessionHandle* handle, int32_t position);
/* As ffi_session_choose_audio, then replays the track's buffered audio from the play position
 * (90 kHz; negative for none), so sound resumes at once. */
uint8_t ffi_session_select_audio(SessionHandle* handle, int32_t position, int64_t play_position);
/* Selects the subtitle track at the position; the position one past the last track stands for
 * closed captions, any other position for none. Bit 0 set when the selection changed. */
uint8_t ffi_session_select_subtitle(SessionHandle* handle, int32_t position);
/* The preferred subtitle language: a track label or "@auto:en", "@auto:zh-Hans", "@auto:zh-Hant";
 * "闭路字幕" switches captions on. Strict UTF-8. */
void ffi_session_set_subtitle_language(SessionHandle* handle, const char* text);


/* ---- Pull sessions: RTMP, RTSP ------------------------------------------ */

/* Opens an RTMP(S) or RTSP(S) client for the address; null when no client takes it. The
 * caller connects to the address's host and port, sends what pull_take_output answers and
 * feeds what arrives through ffi_session_feed. Released by ffi_session_free. */
SessionHandle* ffi_pull_open(const char* address);
/* The protocol bytes to send now, or null (length 0) when there are none. The bytes stay
 * valid until the next call that answers new bytes, or the handle is released. */
const uint8_t* ffi_pull_take_output(SessionHandle* handle, uint64_t* length);
/* 0 connecting, 1 playing, 2 ended, -1 failed (see pull_error_text), 3 redirect (see
 * rtsp_redirect_url), 4 RTSP needs UDP ports (see rtsp_setup_play). */
int32_t ffi_pull_state(SessionHandle* handle);
/* The failure message, or null. */
char* ffi_pull_error_text(SessionHandle* handle);
/* The address an RTSP server redirected to, or null. */
char* ffi_rtsp_redirect_url(SessionHandle* handle);
/* Keep-alive clock of an RTSP session (caller's monotonic milliseconds). */
void ffi_rtsp_keepalive(SessionHandle* handle, int64_t clock_ms);

/* RTSP transport: call allow_udp (UDP as fallback) or prefer_udp right after opening. */
void ffi_rtsp_allow_udp(SessionHandle* handle);
void ffi_rtsp_prefer_udp(SessionHandle* handle);
/* A batch of datagrams: per record 1 byte track index, 2 bytes big-endian length, datagram. */
void ffi_rtsp_feed_udp(SessionHandle* handle, const uint8_t* bytes, uint64_t length);
void ffi_rtsp_teardown(SessionHandle* handle);
/* The caller's RTP ports in track order (RTCP on port + 1), while the state is 4. */
void ffi_rtsp_setup_play(SessionHandle* handle, const uint16_t* ports, uint64_t count);
/* [{"port":P,"server_rtp":N,"server_rtcp":N,"source":"..."}...] taken once, or null. */
char* ffi_rtsp_transport_json(SessionHandle* handle);
int32_t ffi_rtsp_udp_ports_needed(SessionHandle* handle);
uint8_t ffi_rtsp_uses_udp(SessionHandle* handle);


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
/* DASH (or HLS with separate renditions) inside a session handle of kind 5; frames come out
 * through ffi_session_drive. keys: "kid:key,kid:key" in hexadecimal, or empty. option: height
 * caps as for HLS. Released by ffi_session_free. */
SessionHandle* ffi_dash_session_open(const char* address, const char* keys, int32_t option, int32_t on_demand,
                                     int64_t start_ms);
/* The fetch list, as for HLS; {"error":"没有句柄"} for another kind. */
char* ffi_dash_session_requests_json(SessionHandle* handle, int64_t now_ms, int64_t buffered_ms);
/* A fetched manifest or playlist text with its final address and the server's date (ms since
 * 1970, 0 when unknown). */
void ffi_dash_session_step(SessionHandle* handle, uint32_t request_id, const uint8_t* text, uint64_t length,
                           const char* final_url, int64_t now_ms, int64_t server_date_ms);
/* One received chunk of a segment, index or initialization fetch. */
void ffi_dash_session_feed(SessionHandle* handle, uint32_t request_id, const uint8_t* bytes, uint64_t length);
/* Outcome of a fetch that is not a delivered text: 1 done, 0 failed after some bytes, -1 failed before any. */
void ffi_dash_session_complete(SessionHandle* handle, uint32_t request_id, int32_t status, int64_t now_ms);
/* Waiting subtitle cues [{"start","end","text"}...] (90 kHz), or null. */
char* ffi_dash_session_cues_json(SessionHandle* handle);
uint8_t ffi_dash_session_select_subtitle(SessionHandle* handle, int32_t position);
char* ffi_dash_session_subtitle_tracks_json(SessionHandle* handle);
char* ffi_dash_session_video_tracks_json(SessionHandle* handle);
void ffi_dash_session_set_video_key(SessionHandle* handle, const char* key);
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

/* Directory of the remembered parameter sets ("video-params.bin"); the first non-empty one stays. */
void ffi_set_params_path(const char* directory);
/* What the first bytes of a download are: 0 unknown, 1 transport stream, 2 HLS playlist, 3 FLV,
 * 4 MP4, 5 HTML page, 6 DASH manifest. */
uint8_t ffi_probe_format(const uint8_t* bytes, uint64_t length);
/* H.264 SPS (with its 1-byte NAL header): 1 when it codes fields, 0 frames, -1 unreadable;
 * writes the cropped picture size through the pointers that are not null. */
int32_t ffi_sps_interlace(const uint8_t* sps, uint64_t length, int32_t* width_out, int32_t* height_out);
/* H.265 SPS (with its 2-byte NAL header) declaring the HLG transfer: writes a copy declaring
 * BT.2020 10-bit instead and answers its length; 0 when nothing was written. */
int64_t ffi_sps_rewrite_transfer(const uint8_t* sps, uint64_t length, uint8_t* output, uint64_t capacity);
/* Name of a video stream type the core does not decode: a static text, never released. */
const char* ffi_codec_display_name(int32_t stream_type);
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

/* List import: parses an M3U or TXT list (invalid UTF-8 repaired), stores it in a slot and
   answers {"epg":[..],"groups":[..],"channels":[..]} ("rules":true first when a channel
   matched a header rule), or an error. The file entries refuse files above 64 MiB. */
char* ffi_playlist_text_to_json(const char* text);
char* ffi_playlist_file_to_json(const char* path);
char* ffi_playlist_file_to_json_slot(uint32_t slot, const char* path);

/* A typed channel: {"name","group","url","m3u"} or the refusal as an error answer. */
char* ffi_manual_add(const char* name, const char* group, const char* link);
/* A typed channel with extra directive lines: {"m3u":..} or an error answer. */
char* ffi_manual_add_to_list(const char* name, const char* group, const char* link, const char* extra);
/* Pasted text: {"list":false}, {"list":true,"bad":n,"channels":[{name,group,url,extra}]}
   or the error "没有识别到频道". */
char* ffi_paste_classify(const char* text);
/* The logo address for a channel name in a logo library: {"url":".."} ("" when none). */
char* ffi_logo_file_names(const char* library, const char* preferred_name, const char* channel_name);


/* ---- Programme guide and catch-up ---------------------------------------- */

/* Guide loads answer {"channels","programmes","matched","ms","truncated","parts"} or an error.
   Times are seconds since 1970; zone offsets are seconds east of UTC. */

/* Imports an XMLTV file (plain or gzip) into a slot and saves its cache file; keeps past
   programmes back to now - (days + 1) x 86400 with days taken within 1..10. */
char* ffi_epg_import(uint32_t slot, const char* guide_path, const char* cache_path, int64_t now, uint32_t days);
char* ffi_epg_parse_file(const char* guide_path, const char* cache_path, int64_t now, uint32_t days);
/* Loads a slot's guides from cache files, one path per line, at most 16 distinct. */
char* ffi_slot_load_guides(uint32_t slot, const char* paths);
char* ffi_slot_load_guides_b(uint32_t slot, const char* paths);
char* ffi_epg_single(const char* cache_path);
/* Channels of all slots matched to the guide of one cache file, or -1 when no slot uses it. */
int32_t ffi_epg_count_matched(const char* cache_path);

/* {"start","stop","title"} of the replayable programme starting at t (up to 60 s before), or {}. */
char* ffi_epg_programme_at(int32_t key, int64_t t, int64_t now, int32_t tz);
/* {"programmes":[{"start","stop","title"[,"desc":true][,"catchup":1|2]},...]} with gaps filled
   by local whole hours. */
char* ffi_epg_range(int32_t key, int64_t from, int64_t to, int64_t now, int32_t tz);
/* One element per key: null or {"title","start","stop","next","next_start"} (parts may be absent). */
char* ffi_epg_now_next(const int32_t* keys, uint64_t count, int64_t now);
char* ffi_epg_programme_desc(int32_t key, int64_t start);
/* {"from","to"} in whole seconds: the live time-shift window of the channel's address, or {}. */
char* ffi_epg_window(int32_t key, int64_t now);
/* The replay of a programme: {"url","index","note"[,"ua"][,"referer"][,"inferred":true]} or
   {"url","index","start_ms","note"} inside a live time-shift window; or an error. */
char* ffi_catchup_resolve(int32_t key, int64_t start, int64_t stop, int64_t now, int32_t tz);


/* ---- Xtream Codes accounts ------------------------------------------------ */

/* {"ok":true,"server","user","pass"} read from a pasted account address, or an error. */
char* ffi_parse_xtream_address(const char* address);
/* Checks and normalises a typed account: {"address","server","user","pass"} or an error. */
char* ffi_check_xtream_account(const char* server, const char* user, const char* pass);
/* {"account","categories","streams"}: the three request addresses of an account address. */
char* ffi_build_xtream_urls(const char* address);
/* Turns the three downloaded answers into an M3U list file (readable by the user only);
   answers {"channels","groups","exp","max","active","format"} or an error, in which case an
   existing list file is left as it was. */
char* ffi_import_xtream(const char* address, const char* account_file, const char* categories_file,
                        const char* streams_file, const char* list_file);


/* ---- Translation catalogue ----------------------------------------------- */

/* Replaces the catalogue with a table of "key<TAB>translation" lines (the interface language
 * of the caller); an empty text (or null) returns to the source language. */
void ffi_i18n_load(const char* table);


/* ---- Channel request options and host rules ------------------------------- */

/* Option text, one option per line: {"ua","referer","headers":[[n,v],..],"bad":[..]}. */
char* ffi_channel_options_json(const char* text);
/* Installs the header rule text: {"rules","bad","badCount","truncated"} or an error answer
   for a text above 1 MiB (the installed rules then stay). */
char* ffi_host_rules_install(const char* text);
/* The header rule for one address: {"ua","referer","headers","rule"}, or null when none. */
char* ffi_host_rules_apply(const char* address);
/* Installs the rewrite rule text; answers as ffi_host_rules_install. */
char* ffi_import_rewrite_rules(const char* text);
/* The address rewritten by the rewrite rules, or null when no rule applies. */
char* ffi_rewrite_url(const char* address);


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
