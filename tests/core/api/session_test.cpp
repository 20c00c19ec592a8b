// The stream session entries: creation, feeding, options, the source key, rebuild.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/session.h"
#include "h264_units.h"
#include "orbeline/ffi.h"
#include "ts_packets.h"

namespace {

using tspackets::Bytes;

// Lets the unique_ptr release the session through ffi_session_free.
struct HandleDeleter {
    void operator()(SessionHandle* h) const { ffi_session_free(h); }
};
using Handle = std::unique_ptr<SessionHandle, HandleDeleter>;

void feed(SessionHandle* h, const Bytes& bytes) { ffi_session_feed(h, bytes.data(), bytes.size()); }

// Takes ownership of a returned C string, copies it and frees it; null becomes "<null>", so a
// failed entry shows as a mismatch.
std::string answer(char* text) {
    std::string out = text ? text : "<null>";
    ffi_free_string(text);
    return out;
}

// A programme with audio tracks AAC, AC-3, E-AC-3.
Bytes three_audio_tracks(tspackets::Writer& w) {
    // The PAT points at PMT PID 0x1000; the PMT lists H.264 video on PID 0x100 and then the audio
    // on PIDs 0x201 to 0x203, in the order audio track indexes count them.
    Bytes out = w.pat(0x1000);
    const Bytes pmt = w.pmt(0x1000, 0, {{0x1B, 0x100, {}}, {0x0F, 0x201, {}}, {0x81, 0x202, {}}, {0x87, 0x203, {}}});
    out.insert(out.end(), pmt.begin(), pmt.end());
    return out;
}

TEST(SessionEntries, OnlyTransportStreamKindIsMadeByNumber) {
    // Kinds 0, 2, 4, 5, 6 and -1 make no session. Kind 1 and the transport stream entry both give
    // a transport stream session with no held frame and no source key.
    for (int kind : {0, 2, 4, 5, 6, -1}) EXPECT_EQ(ffi_session_new(kind), nullptr) << kind;
    Handle ts(ffi_session_new(1));
    ASSERT_TRUE(ts);
    EXPECT_EQ(ts->kind, SessionKind::TransportStream);
    Handle other(ffi_ts_session_new());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, SessionKind::TransportStream);
    EXPECT_FALSE(other->heldFrame);
    EXPECT_FALSE(other->sourceKey);
}

TEST(SessionEntries, NullHandlesAndBytesAreIgnored) {
    const uint8_t byte = 0x47;
    ffi_session_free(nullptr);
    ffi_session_feed(nullptr, &byte, 1);
    ffi_session_finish_input(nullptr);
    ffi_ts_reset(nullptr, 1);
    ffi_session_set_source_key(nullptr, "x");
    EXPECT_EQ(ffi_session_set_decodable_codecs(nullptr, 0x6000), 0);
    ffi_session_set_flag_a(nullptr, 1);
    ffi_session_set_flag_b(nullptr, 1);
    ffi_session_set_flag_c(nullptr, 1);
    ffi_session_set_mode(nullptr, 3);
    EXPECT_EQ(answer(ffi_ts_streams_json(nullptr)), "{\"error\":\"没有句柄\"}");

    Handle h(ffi_ts_session_new());
    // A null buffer with a nonzero length is dropped before the demuxer counts any packet.
    ffi_session_feed(h.get(), nullptr, 100);
    EXPECT_EQ(h->tsDemuxer->packetCount, 0u);
}

TEST(SessionEntries, SourceKeyIgnoresEmptyAndInvalidText) {
    Handle h(ffi_ts_session_new());
    ffi_session_set_source_key(h.get(), "http://a/1.ts");
    EXPECT_EQ(h->sourceKey, "http://a/1.ts");
    EXPECT_EQ(h->tsDemuxer->sourceKey, "http://a/1.ts");
    ffi_session_set_source_key(h.get(), "");
    ffi_session_set_source_key(h.get(), nullptr);
    // Empty text, null and the invalid text are each ignored, and the last good key stays. A valid
    // key is copied to the demuxer as well.
    ffi_session_set_source_key(h.get(), "\xC3\x28");
    EXPECT_EQ(h->sourceKey, "http://a/1.ts");
    ffi_session_set_source_key(h.get(), "http://b/2.ts");
    EXPECT_EQ(h->sourceKey, "http://b/2.ts");
    EXPECT_EQ(h->tsDemuxer->sourceKey, "http://b/2.ts");
}

TEST(SessionEntries, DecodableMaskPicksTheDefaultAudioTrack) {
    tspackets::Writer w;
    Handle h(ffi_ts_session_new());
    // With no tracks yet, the call reports no change but keeps the mask, so the PMT fed next
    // already picks by it.
    EXPECT_EQ(ffi_session_set_decodable_codecs(h.get(), 0x6000), 0);  // no tracks yet
    feed(h.get(), three_audio_tracks(w));
    ASSERT_TRUE(h->tsDemuxer->audio);
    EXPECT_EQ(h->tsDemuxer->audio->pid, 0x203);  // the mask was stored before the PMT

    Handle late(ffi_ts_session_new());
    feed(late.get(), three_audio_tracks(w));
    // Without a mask, the first audio track, 0x201, is the default. A mask that moves the default
    // returns 1 and updates the summary; the same mask again returns 0. With 0x6000 track 0x203 is
    // taken, and with 0x2000 track 0x202.
    EXPECT_EQ(late->tsDemuxer->audio->pid, 0x201);
    EXPECT_EQ(ffi_session_set_decodable_codecs(late.get(), 0x6000), 1);
    EXPECT_EQ(late->tsDemuxer->audio->pid, 0x203);
    EXPECT_EQ(late->tsDemuxer->summary.audioPid, 0x203);
    EXPECT_EQ(ffi_session_set_decodable_codecs(late.get(), 0x6000), 0);
    EXPECT_EQ(ffi_session_set_decodable_codecs(late.get(), 0x2000), 1);
    EXPECT_EQ(late->tsDemuxer->audio->pid, 0x202);

    // A user's choice is never overridden.
    late->tsDemuxer->chosenAudioTrack = 0;
    // Once chosenAudioTrack is set, the mask no longer moves the track: it stays on 0x202 and the
    // call returns 0.
    EXPECT_EQ(ffi_session_set_decodable_codecs(late.get(), 0x6000), 0);
    EXPECT_EQ(late->tsDemuxer->audio->pid, 0x202);
}

TEST(SessionEntries, Ac3MaskWithoutAc3TrackKeepsFirstTrack) {
    tspackets::Writer w;
    Handle h(ffi_ts_session_new());
    Bytes stream = w.pat(0x1000);
    const Bytes pmt = w.pmt(0x1000, 0, {{0x0F, 0x201, {}}, {0x87, 0x202, {}}});
    stream.insert(stream.end(), pmt.begin(), pmt.end());
    feed(h.get(), stream);
    // Mask 0x2000 matches neither the AAC nor the E-AC-3 track, so the call returns 0 and the
    // first track stays.
    EXPECT_EQ(ffi_session_set_decodable_codecs(h.get(), 0x2000), 0);
    EXPECT_EQ(h->tsDemuxer->audio->pid, 0x201);
}

TEST(SessionEntries, FlagsAreStoredAndForwarded) {
    Handle h(ffi_ts_session_new());
    ffi_session_set_flag_a(h.get(), 5);
    ffi_session_set_flag_b(h.get(), 1);
    ffi_session_set_flag_c(h.get(), 1);
    ffi_session_set_mode(h.get(), 7);
    // Any nonzero flag counts as true, so 5 sets mpeg2Playable, and mode 7 is stored as 3. Flags a
    // and b and the mode reach the demuxer as well as the handle, and clearing flag a reaches the
    // demuxer too.
    EXPECT_TRUE(h->mpeg2Playable);
    EXPECT_TRUE(h->keepDamagedVideo);
    EXPECT_TRUE(h->pictureSplit);
    EXPECT_EQ(h->avsMode, 3);
    EXPECT_TRUE(h->tsDemuxer->mpeg2Playable);
    EXPECT_TRUE(h->tsDemuxer->keepDamagedVideo);
    EXPECT_EQ(h->tsDemuxer->avsMode, 3);
    ffi_session_set_flag_a(h.get(), 0);
    EXPECT_FALSE(h->tsDemuxer->mpeg2Playable);
}

TEST(SessionEntries, RebuildKeepsOptionsAndStartsCountersAtZero) {
    tspackets::Writer w;
    Handle h(ffi_ts_session_new());
    ffi_session_set_source_key(h.get(), "udp://239.0.0.1:5000");
    ffi_session_set_flag_b(h.get(), 1);
    ffi_session_set_flag_a(h.get(), 1);
    ffi_session_set_mode(h.get(), 2);
    ffi_session_set_decodable_codecs(h.get(), 0x4000);
    feed(h.get(), three_audio_tracks(w));
    h->tsDemuxer->chosenAudioTrack = 1;
    h->heldFrame = EsFrame{};
    ASSERT_GT(h->tsDemuxer->packetCount, 0u);

    // Rebuilds the demuxer: the packet count and held frame start over, while the source key,
    // flags, mode, codec mask and chosen audio track carry across.
    session::reset(*h);
    const ts::TsDemuxer& d = *h->tsDemuxer;
    EXPECT_EQ(d.packetCount, 0u);
    EXPECT_EQ(d.sourceKey, "udp://239.0.0.1:5000");
    EXPECT_TRUE(d.keepDamagedVideo);
    EXPECT_TRUE(d.mpeg2Playable);
    EXPECT_EQ(d.avsMode, 2);
    EXPECT_EQ(d.decodableCodecMask, 0x4000u);
    EXPECT_EQ(d.chosenAudioTrack, 1u);
    EXPECT_FALSE(h->heldFrame);

    // The remembered choice applies once the PMT lists enough tracks.
    feed(h.get(), three_audio_tracks(w));
    // The remembered index 1 selects the second audio track listed, 0x202.
    EXPECT_EQ(h->tsDemuxer->audio->pid, 0x202);
}

TEST(SessionEntries, SegmentResetThroughTheEntry) {
    tspackets::Writer w;
    for (int contiguous : {1, 0}) {
        Handle h(ffi_ts_session_new());
        feed(h.get(), three_audio_tracks(w));
        // A 300-byte audio payload needs two packets, so after the first 188 bytes part of the PES
        // sits buffered in the audio stream.
        const Bytes pes = w.pes(0x201, 0xC0, 9000, -1, Bytes(300, 0x33));
        feed(h.get(), Bytes(pes.begin(), pes.begin() + 188));
        feed(h.get(), Bytes(pes.begin() + 188, pes.begin() + 250));  // a partial packet stays in the tail
        // Both kinds of reset drop the partial packet and the audio continuity counter. Only a
        // reset with contiguous 0 also discards the buffered PES.
        ffi_ts_reset(h.get(), contiguous);
        EXPECT_TRUE(h->tsDemuxer->packetTail.empty());
        EXPECT_FALSE(h->tsDemuxer->audio->hasContinuityCounter);
        EXPECT_EQ(h->tsDemuxer->audio->pes.empty(), contiguous == 0);
    }
}

TEST(SessionEntries, FinishInputCompletesHeldData) {
    tspackets::Writer w;
    Handle h(ffi_ts_session_new());
    feed(h.get(), three_audio_tracks(w));
    feed(h.get(), w.pes(0x100, 0xE0, 3000, -1, h264units::access_unit(64, 1), 0));
    // The access unit with PTS 3000 produces no frame until finish_input completes it.
    EXPECT_TRUE(h->tsDemuxer->frames.empty());
    ffi_session_finish_input(h.get());
    ASSERT_EQ(h->tsDemuxer->frames.size(), 1u);
    EXPECT_EQ(h->tsDemuxer->frames.front().pts, 3000);
}

TEST(SessionEntries, StreamsJsonOfTheProgramme) {
    tspackets::Writer w;
    Handle h(ffi_ts_session_new());
    // Before any PMT, both fields are empty strings.
    EXPECT_EQ(answer(ffi_ts_streams_json(h.get())), "{\"pmt\":\"\",\"unplayable_audio\":\"\"}");
    Bytes stream = w.pat(0x1000);
    const Bytes pmt = w.pmt(0x1000, 0,
                            {{0x1B, 0x100, {}}, {0x0F, 0x101, tspackets::language_descriptor("chi")},
                             {0x05, 0x102, {0x52, 1, 0, 0x0A, 0}}});
    stream.insert(stream.end(), pmt.begin(), pmt.end());
    feed(h.get(), stream);
    // Each PMT stream appears in PMT order as its stream type in hex and a name, with the language
    // from its descriptor. Type 0x05 has no name, so it lists the tags of its descriptors, 0x52
    // and 0x0A.
    EXPECT_EQ(answer(ffi_ts_streams_json(h.get())),
              "{\"pmt\":\"0x1b H.264、0x0f AAC chi、0x05（描述符 52 0a）\",\"unplayable_audio\":\"\"}");
}

TEST(SessionEntries, UnplayableAudioNamedOnlyWithoutPlayableAudio) {
    tspackets::Writer w;
    Handle dtsOnly(ffi_ts_session_new());
    Bytes stream = w.pat(0x1000);
    Bytes pmt = w.pmt(0x1000, 0, {{0x1B, 0x100, {}}, {0x8A, 0x101, {}}});
    stream.insert(stream.end(), pmt.begin(), pmt.end());
    feed(dtsOnly.get(), stream);
    EXPECT_EQ(answer(ffi_ts_streams_json(dtsOnly.get())),
              "{\"pmt\":\"0x1b H.264、0x8a DTS\",\"unplayable_audio\":\"DTS\"}");

    Handle withAac(ffi_ts_session_new());
    stream = w.pat(0x1000);
    pmt = w.pmt(0x1000, 0, {{0x1B, 0x100, {}}, {0x8A, 0x101, {}}, {0x0F, 0x102, {}}});
    stream.insert(stream.end(), pmt.begin(), pmt.end());
    feed(withAac.get(), stream);
    EXPECT_EQ(answer(ffi_ts_streams_json(withAac.get())),
              "{\"pmt\":\"0x1b H.264、0x8a DTS、0x0f AAC\",\"unplayable_audio\":\"\"}");
}

}  // namespace
