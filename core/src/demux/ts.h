// MPEG-2 transport-stream demuxer: packets in, timed elementary-stream frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "demux/dvbsub.h"
#include "demux/es_split.h"
#include "demux/frame.h"
#include "demux/pgs.h"
#include "demux/video.h"

namespace ts {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kPacketSize = 188;
inline constexpr uint8_t kSyncByte = 0x47;
// A PES (and a held video PES) larger than this is discarded: no real access unit comes near it.
inline constexpr size_t kMaxPesBytes = 8 * 1024 * 1024;
// Subtitle and side-stream PES packets are small by nature.
inline constexpr size_t kMaxSubtitlePesBytes = 71680;
inline constexpr size_t kMaxSidePesBytes = 71680;
// Packets that arrive before the first PMT: about 2 MB, trimmed by half when full.
inline constexpr size_t kMaxPendingPackets = 11155;
inline constexpr size_t kPendingTrimPackets = 5577;
// A video payload longer than this may be continued by the next PES (length field 0xFFxx).
inline constexpr size_t kDirectVideoPayloadMax = 65021;

// 33-bit timestamp unwrap state of one PID.
struct WrapState {
    int64_t last = 0;
    int64_t offset = 0;  // multiple of 2^33 added to raw values
    bool hasLast = false;
};

// Unwraps a raw 33-bit value against the state and updates it.
int64_t unwrap_timestamp(WrapState& state, int64_t raw);

// PES assembly state of the video PID or the audio PID.
struct PesAssembler {
    std::vector<uint8_t> pes;           // the PES being assembled, header included
    // Audio only: bytes not yet cut into frames, the pending and next frame PTS, the LATM configuration.
    es::AudioSplitter audioSplit;
    WrapState ptsWrap;
    WrapState dtsWrap;
    uint32_t gapCount = 0;
    bool hasContinuityCounter = false;
    uint8_t lastContinuityCounter = 0;
    uint16_t pid = 0;
    bool damaged = false;  // video only: the PES in progress lost packets
    CodecKind codec = CodecKind::None;
};

struct TsAudioTrack {
    std::string language;  // lower-case ISO 639 code or empty
    uint32_t channels = 0;  // 0 until probed
    uint16_t pid = 0;
    bool dualChannel = false;
    CodecKind codec = CodecKind::None;
    uint8_t probeCount = 0;  // 8 ends probing
};

enum class SubtitleKind : uint16_t { Pgs = 0, Dvb = 1 };

struct SubtitleTrack {
    std::string language;
    SubtitleKind kind = SubtitleKind::Pgs;
    uint16_t compositionPage = 0;
    uint16_t ancillaryPage = 0;
    uint16_t pid = 0;
    bool hearingImpaired = false;
};

// One buffered PES of a track that is not the active audio stream.
struct BufferedPes {
    bool hasPts = false;
    int64_t pts = 0;
    std::vector<uint8_t> payload;
};

// An audio track other than the active one: its recent PES are kept so a switch can replay them.
struct SideStream {
    std::vector<uint8_t> pes;
    std::deque<BufferedPes> queue;
    WrapState ptsWrap;
    uint64_t queuedBytes = 0;
    int64_t newestPts = -1;
    bool hasContinuityCounter = false;
    uint8_t lastContinuityCounter = 0;
    uint16_t pid = 0;
};

// A video PES that the next PES may continue (very large access units span several PES).
struct HeldVideoPes {
    std::vector<uint8_t> data;
    int64_t pts = -1;
    int64_t dts = -1;
    uint32_t gapCount = 0;
    bool damaged = false;
};

// The decoder of the selected bitmap subtitle track, with its PES assembly state.
struct SubtitleDecoder {
    std::vector<uint8_t> pes;
    std::variant<pgs::PgsDecoder, dvbsub::DvbDecoder> state;  // by kind
    WrapState ptsWrap;
    bool hasContinuityCounter = false;
    uint8_t lastContinuityCounter = 0;
    SubtitleKind kind = SubtitleKind::Pgs;
    uint16_t compositionPage = 0;
    uint16_t ancillaryPage = 0;
    uint16_t pid = 0;
};

struct ProgrammeSummary {
    uint32_t audioTrackCount = 0;
    uint16_t videoPid = 0;
    uint16_t audioPid = 0;
    uint8_t unplayableVideoStreamType = 0;
};

struct TsDemuxer {
    video::AccessUnitBuilder videoBuilder;

    std::optional<size_t> chosenAudioTrack;  // the user's audio choice, applied when a PMT is read
    std::optional<PesAssembler> video;
    std::optional<PesAssembler> audio;
    std::vector<uint8_t> packetTail;  // start of a packet the last feed ended inside
    std::vector<uint8_t> section;     // PSI section being assembled
    FrameQueue frames;
    std::vector<uint8_t> pendingPackets;  // whole packets received before the first PMT
    std::vector<TsAudioTrack> audioTracks;
    std::vector<SideStream> sideStreams;
    std::vector<SubtitleTrack> subtitleTracks;
    std::vector<uint8_t> pmtCopy;
    std::optional<std::string> sourceKey;
    std::optional<HeldVideoPes> heldVideo;
    std::optional<SubtitleDecoder> subtitleDecoder;
    std::optional<std::string> preferredSubtitleLanguage;

    uint64_t packetCount = 0;
    uint64_t continuityGapCount = 0;
    uint64_t syncLossCount = 0;

    ProgrammeSummary summary;

    bool pmtPidKnown = false;
    uint16_t pmtPid = 0;

    uint32_t decodableCodecMask = 0;  // bit n: the caller decodes external codec code n

    bool pmtVersionKnown = false;
    uint8_t pmtVersion = 0;
    uint16_t sectionPid = 0;

    bool keepDamagedVideo = false;
    bool mpeg2Playable = false;
    bool alternativeVideoParser = false;  // the video stream is MPEG-2 or AVS
    bool tracksSettled = false;
    uint8_t avsMode = 0;  // bit 0: AVS+ playable, bit 1: AVS2 playable
};

// ---- Framing, packets and PES assembly -------------------------------------

TsDemuxer new_demuxer();
void feed(TsDemuxer& demuxer, Bytes bytes);
void process_packet(TsDemuxer& demuxer, const uint8_t* packet);
void push_payload(TsDemuxer& demuxer, bool isVideo, bool unitStart, uint8_t continuityCounter, Bytes payload);
void finish_pes(TsDemuxer& demuxer, bool isVideo);
// Raw 33-bit PTS / DTS of a PES header; the caller checks the length (> 13, > 18).
int64_t read_pts(const uint8_t* pes);
int64_t read_dts(const uint8_t* pes);
void hold_video_pes(TsDemuxer& demuxer, int64_t pts, int64_t dts, Bytes pes, Bytes payload, bool damaged);
void push_subtitle_payload(TsDemuxer& demuxer, bool unitStart, uint8_t continuityCounter, Bytes payload);

// Ends the input: completes what waits for more bytes and queues it.
void finish_input(TsDemuxer& demuxer);
// Segment boundary: drops the packet tail and continuity state; without contiguous also partial PES.
void reset_segment(TsDemuxer& demuxer, bool contiguous);
// Recomputes whether every audio track is described (then unrouted PIDs are dropped unread).
void update_tracks_settled(TsDemuxer& demuxer);

// ---- Tables ------------------------------------------------------------------

void push_section_payload(TsDemuxer& demuxer, uint16_t pid, bool unitStart, Bytes payload);
void read_pmt(TsDemuxer& demuxer, Bytes section);
std::string iso639_language(Bytes descriptors);

// ---- Options, source key and subtitle selection ---------------------------------

void set_source_key(TsDemuxer& demuxer, std::string_view key);
bool select_subtitle_track(TsDemuxer& demuxer, bool select, size_t index);
std::optional<size_t> find_subtitle_by_language(const TsDemuxer& demuxer);
void set_subtitle_language(TsDemuxer& demuxer, std::string_view language);

// ---- Video hand-over (the video module fills these) ---------------------------

// Elementary-stream video of one access unit (or more) with its times, to the parser of the codec.
void push_video_es(TsDemuxer& demuxer, int64_t pts, int64_t dts, Bytes data, bool damaged);
// The video stream changed: forget the builder's parameter sets and held picture.
void reset_video_builder(TsDemuxer& demuxer);
// Loads remembered parameter sets of the source key for the current video codec.
void preload_video_params(TsDemuxer& demuxer);
// End of input: moves a picture the builder still holds to the frame queue.
void flush_video_builder(TsDemuxer& demuxer);
// Option of the builder: split pictures instead of pairing fields; drops a held field.
void set_picture_split(TsDemuxer& demuxer, bool split);

// ---- Audio hand-over (the audio module fills these) ---------------------------

// Payload of one complete PES of the active audio stream.
void push_audio_pes(TsDemuxer& demuxer, bool hasPts, int64_t pts, Bytes payload);
// Learns channels of the track with this PID from a packet that starts a PES.
void probe_audio_track(TsDemuxer& demuxer, uint16_t pid, Bytes payload);
// Packets of PIDs no assembler takes, once a PMT is known: side streams.
void push_side_payload(TsDemuxer& demuxer, uint16_t pid, bool unitStart, uint8_t continuityCounter, Bytes payload);
// A complete PES of the active audio stream is also kept in its side stream.
void mirror_active_audio_pes(TsDemuxer& demuxer, bool hasPts, int64_t pts, Bytes payload);
// Makes the track with this PID the active audio stream.
void select_audio_pid(TsDemuxer& demuxer, uint16_t pid, CodecKind codec);
// Completes a side stream's PES and queues its payload.
void finish_side_pes(SideStream& side);
// Appends one PES to a side stream's queue and trims it to its time and byte limits.
void queue_side_pes(SideStream& side, bool hasPts, int64_t pts, Bytes payload);
// Replays the buffered PES of the active track from the play position on (90 kHz), so audio
// resumes at once after a switch; frames that end before the position are dropped.
void replay_active_side_stream(TsDemuxer& demuxer, int64_t playPosition);
// Menu label of subtitle track `index` of the table.
std::string subtitle_track_label(std::span<const SubtitleTrack> tracks, size_t index);

// ---- Subtitle hand-over (the subtitle decoders fill this) ------------------------

// Decodes the PES in the subtitle decoder's buffer and empties the buffer.
void decode_subtitle_pes(TsDemuxer& demuxer);
// The decoded images waiting in the decoder, oldest first.
std::deque<pgs::SubtitleImage>& subtitle_images(SubtitleDecoder& decoder);
const std::deque<pgs::SubtitleImage>& subtitle_images(const SubtitleDecoder& decoder);

// ---- Codec identification and description ---------------------------------------

CodecKind codec_kind(uint8_t streamType, Bytes descriptors);
// Name of an audio codec the player cannot play, when the stream carries one.
std::optional<std::string_view> unsupported_codec_name(uint8_t streamType, Bytes descriptors);
// True for stream types of video the player cannot play (unless an option allows it).
bool is_unplayable_video_type(uint8_t streamType);
std::string_view unplayable_video_name(uint8_t streamType);
std::string_view codec_name(CodecKind codec);  // empty for CodecKind::None
uint32_t external_codec_code(CodecKind codec);
bool is_video_codec(CodecKind codec);
bool is_audio_codec(CodecKind codec);

enum class ContainerKind : uint8_t {
    Unknown = 0,
    TransportStream = 1,
    HlsPlaylist = 2,
    Flv = 3,
    Mp4 = 4,
    Html = 5,
    DashMpd = 6,
};
ContainerKind sniff_container(Bytes bytes);

// {"pmt":"...","unplayable_audio":"..."} of the demuxer's current programme.
std::string streams_json(const TsDemuxer& demuxer);

}  // namespace ts
