#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "demux/es_audio.h"
#include "demux/es_latm.h"
#include "demux/es_split.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes adts_header(unsigned profile, unsigned rateIndex, unsigned channelConfig, unsigned frameLength,
                  unsigned blocks = 0) {
    return {0xFF,
            0xF1,
            static_cast<uint8_t>((profile << 6) | (rateIndex << 2) | (channelConfig >> 2)),
            static_cast<uint8_t>(((channelConfig & 3) << 6) | (frameLength >> 11)),
            static_cast<uint8_t>(frameLength >> 3),
            static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F),
            static_cast<uint8_t>(0xFC | blocks)};
}

Bytes adts_frame(unsigned frameLength, uint8_t fill = 0x11) {
    Bytes frame = adts_header(1, 3, 2, frameLength);
    frame.resize(frameLength, fill);
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An MPEG-1 Layer II (or III) stereo frame of 128 kbit/s at 48 kHz: 384 bytes.
Bytes mpeg_frame(bool layer3, uint8_t b2 = 0x84, uint8_t b3 = 0x00) {
    const uint8_t b1 = layer3 ? 0xFB : 0xFD;
    const auto header = es::parse_audio_frame_header(CodecKind::Mp2, Bytes{0xFF, b1, b2, b3});
    Bytes frame{0xFF, b1, b2, b3};
    frame.resize(header ? header->frameLength : 4, 0x55);
    return frame;
}

TEST(AudioHeader, AdtsFields) {
    const auto h = es::parse_audio_frame_header(CodecKind::Aac, adts_header(1, 3, 2, 300, 1));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frameLength, 300u);
    EXPECT_EQ(h->headerLength, 7u);
    EXPECT_EQ(h->sampleRate, 48000u);
    EXPECT_EQ(h->channels, 2u);
    EXPECT_EQ(h->samples, 2048u);
    EXPECT_EQ(h->codec, CodecKind::Aac);
    ASSERT_EQ(h->configSize, 2);
    EXPECT_EQ(h->config[0], 0x11);  // object type 2, index 3
    EXPECT_EQ(h->config[1], 0x90);
}

TEST(AudioHeader, AdtsChannelConfigurationZeroAndSeven) {
    const auto zero = es::parse_audio_frame_header(CodecKind::Aac, adts_header(1, 4, 0, 100));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->channels, 2u);
    EXPECT_EQ((zero->config[1] >> 3) & 0xF, 2);
    const auto seven = es::parse_audio_frame_header(CodecKind::Aac, adts_header(1, 4, 7, 100));
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->channels, 8u);
}

TEST(AudioHeader, AdtsRejects) {
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Aac, adts_header(1, 13, 2, 100)));
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Aac, adts_header(1, 3, 2, 7)));
    Bytes protectedHeader = adts_header(1, 3, 2, 9);
    protectedHeader[1] = 0xF0;  // CRC present: 9-byte header, frame must be longer
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Aac, protectedHeader));
    protectedHeader = adts_header(1, 3, 2, 10);
    protectedHeader[1] = 0xF0;
    EXPECT_EQ(es::parse_audio_frame_header(CodecKind::Aac, protectedHeader)->headerLength, 9u);
    Bytes cut = adts_header(1, 3, 2, 100);
    cut.pop_back();
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Aac, cut));
}

TEST(AudioHeader, MpegAudioTable) {
    struct Case {
        Bytes header;
        bool valid;
        uint64_t length;
        uint32_t rate, channels, samples;
        CodecKind codec;
    };
    const Case cases[] = {
        {{0xFF, 0xFD, 0xE4, 0x00}, true, 1152, 48000, 2, 1152, CodecKind::Mp2},   // 384k Layer II
        {{0xFF, 0xFD, 0x84, 0xC0}, true, 384, 48000, 1, 1152, CodecKind::Mp2},    // mono
        {{0xFF, 0xFB, 0x90, 0x00}, true, 417, 44100, 2, 1152, CodecKind::Mp3},    // 128k Layer III
        {{0xFF, 0xFB, 0x92, 0x00}, true, 418, 44100, 2, 1152, CodecKind::Mp3},    // padded
        {{0xFF, 0xF3, 0x84, 0x00}, true, 192, 24000, 2, 576, CodecKind::Mp3},     // MPEG-2 Layer III 64k
        {{0xFF, 0xF5, 0x84, 0x00}, true, 384, 24000, 2, 1152, CodecKind::Mp2},    // MPEG-2 Layer II 64k
        {{0xFF, 0xE3, 0x88, 0x00}, true, 576, 8000, 2, 576, CodecKind::Mp3},      // MPEG-2.5 64k at 8 kHz
        {{0xFF, 0xFF, 0x84, 0x00}, false, 0, 0, 0, 0, CodecKind::None},           // Layer I
        {{0xFF, 0xEB, 0x84, 0x00}, false, 0, 0, 0, 0, CodecKind::None},           // reserved version
        {{0xFF, 0xF9, 0x84, 0x00}, false, 0, 0, 0, 0, CodecKind::None},           // reserved layer
        {{0xFF, 0xFD, 0x04, 0x00}, false, 0, 0, 0, 0, CodecKind::None},           // free format
        {{0xFF, 0xFD, 0xF4, 0x00}, false, 0, 0, 0, 0, CodecKind::None},           // bitrate 15
        {{0xFF, 0xFD, 0x8C, 0x00}, false, 0, 0, 0, 0, CodecKind::None},           // rate index 3
        {{0xFF, 0xFD, 0x84}, false, 0, 0, 0, 0, CodecKind::None},                 // cut short
    };
    for (const auto& c : cases) {
        const auto h = es::parse_audio_frame_header(CodecKind::Mp2, c.header);
        ASSERT_EQ(bool(h), c.valid) << int(c.header[1]) << " " << int(c.header[2]);
        if (!h) continue;
        EXPECT_EQ(h->frameLength, c.length);
        EXPECT_EQ(h->sampleRate, c.rate);
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->samples, c.samples);
        EXPECT_EQ(h->codec, c.codec);
        EXPECT_EQ(h->headerLength, 0u);
        EXPECT_EQ(h->configSize, 0);
    }
}

TEST(AudioHeader, Ac3AndEac3) {
    // AC-3 48 kHz, frmsizecod 28 (448 kbit/s), bsid 8, acmod 7 with lfeon: 5.1.
    // Byte 6: acmod 111, cmixlev 00, surmixlev 00, lfeon 1 -> 1110 0001.
    const Bytes ac3{0x0B, 0x77, 0x00, 0x00, 0x1C, 0x40, 0xE1, 0x00};
    auto h = es::parse_audio_frame_header(CodecKind::Ac3, ac3);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->codec, CodecKind::Ac3);
    EXPECT_EQ(h->frameLength, 1536u);
    EXPECT_EQ(h->sampleRate, 48000u);
    EXPECT_EQ(h->channels, 6u);
    EXPECT_EQ(h->samples, 1536u);
    // acmod 2 (stereo): dsurmod then lfeon 0 -> 0100 0000.
    const Bytes stereo{0x0B, 0x77, 0x00, 0x00, 0x40 | 10, 0x40, 0x40, 0x00};
    h = es::parse_audio_frame_header(CodecKind::Eac3, stereo);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->codec, CodecKind::Ac3);
    EXPECT_EQ(h->sampleRate, 44100u);
    EXPECT_EQ(h->frameLength, 2u * 174);
    EXPECT_EQ(h->channels, 2u);
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Ac3, Bytes{0x0B, 0x77, 0, 0, 0xC0, 0x40, 0, 0}));
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Ac3, Bytes{0x0B, 0x77, 0, 0, 38, 0x40, 0, 0}));
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Ac3, Bytes{0x0B, 0x77, 0, 0, 0, 17 << 3, 0, 0}));

    // E-AC-3: strmtyp 0, substream 0, frmsiz 511, fscod 0, numblkscod 1, acmod 7, lfeon 1, bsid 16.
    // Bits from byte 2: 00 000 00111111111 00 01 111 1 then bsid 10000.
    const Bytes eac3{0x0B, 0x77, 0x01, 0xFF, 0x1F, 0x80, 0, 0};
    h = es::parse_audio_frame_header(CodecKind::Eac3, eac3);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->codec, CodecKind::Eac3);
    EXPECT_EQ(h->frameLength, 1024u);
    EXPECT_EQ(h->sampleRate, 48000u);
    EXPECT_EQ(h->samples, 512u);
    EXPECT_EQ(h->channels, 6u);
    // fscod 3 with fscod2 1: 22050 Hz, 1536 samples.
    const Bytes reduced{0x0B, 0x77, 0x01, 0xFF, 0xDF, 0x80, 0, 0};
    h = es::parse_audio_frame_header(CodecKind::Eac3, reduced);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sampleRate, 22050u);
    EXPECT_EQ(h->samples, 1536u);
    EXPECT_FALSE(es::parse_audio_frame_header(CodecKind::Eac3, Bytes{0x0B, 0x77, 0x01, 0xFF, 0xFF, 0x80, 0, 0}));
}

TEST(AudioSpecificConfig, PlainAndEscaped) {
    auto info = es::parse_audio_specific_config(Bytes{0x12, 0x10});  // AAC LC 44.1 kHz stereo
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    info = es::parse_audio_specific_config(Bytes{0x11, 0xB8});  // 48 kHz, configuration 7
    EXPECT_EQ(info.channels, 8u);
    // Explicit frequency 12345 Hz, mono: 00010 1111 <24 bits> 0001.
    info = es::parse_audio_specific_config(Bytes{0x17, 0x80, 0x18, 0x1C, 0x88});
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.sampleRate, 12345u);
    EXPECT_EQ(info.channels, 1u);
    EXPECT_FALSE(es::parse_audio_specific_config(Bytes{0x16, 0x90}).ok);  // index 13
    EXPECT_FALSE(es::parse_audio_specific_config(Bytes{0x17, 0x80, 0x00, 0x00, 0x10}).ok);  // explicit 0 Hz
    EXPECT_FALSE(es::parse_audio_specific_config(Bytes{0x12}).ok);        // cut before channels
    EXPECT_FALSE(es::parse_audio_specific_config(Bytes{0xF8}).ok);        // escape needs 6 more bits
}

TEST(AudioSpecificConfig, ProgramConfigElementCountsChannels) {
    // Object type 2, index 3, channel configuration 0, GASpecificConfig 000, then a PCE:
    // tag 0000, object 01, index 0011, front 1, side 0, back 0, lfe 1, assoc 0, cc 0,
    // no mixdowns, front element: pair, tag 0000.
    std::string bits = "00010" "0011" "0000" "000" "0000" "01" "0011" "0001" "0000" "0000" "01" "000" "0000"
                       "0" "0" "0" "1" "0000";
    while (bits.size() % 8) bits += '0';
    Bytes config;
    for (size_t i = 0; i < bits.size(); i += 8) config.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    auto info = es::parse_audio_specific_config(config);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.channels, 3u);
    // Without the PCE the count falls back to 2.
    info = es::parse_audio_specific_config(Bytes(config.begin(), config.begin() + 2));
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.channels, 2u);
}

TEST(AudioSplit, TwoAdtsFramesInterpolate) {
    es::AudioSplitter s = es::make_audio_splitter(CodecKind::Aac);
    FrameQueue q;
    es::push_audio(s, true, 90000, concat({adts_frame(100), adts_frame(120)}), q);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].pts, 90000);
    EXPECT_EQ(q[0].dts, 90000);
    EXPECT_EQ(q[1].pts, 91920);
    EXPECT_EQ(q[0].data.size(), 93u);
    EXPECT_EQ(q[1].data.size(), 113u);
    EXPECT_EQ(q[0].extra, (Bytes{0x11, 0x90}));
    EXPECT_EQ(q[0].keyframe, 1);
    EXPECT_EQ(q[0].kind, 0);
    EXPECT_EQ(q[0].codec, CodecKind::Aac);
    // A PES without PTS continues the interpolation.
    es::push_audio(s, false, 0, adts_frame(100), q);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[2].pts, 93840);
}

TEST(AudioSplit, NoPtsYetGivesMinusOne) {
    es::AudioSplitter s = es::make_audio_splitter(CodecKind::Aac);
    FrameQueue q;
    es::push_audio(s, false, 0, concat({adts_frame(100), adts_frame(100)}), q);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].pts, -1);
    EXPECT_EQ(q[1].pts, -1);
    EXPECT_EQ(q[1].dts, -1);
}

TEST(AudioSplit, FrameSplitAcrossPesIsEmittedOnce) {
    const Bytes frames = concat({adts_frame(100, 0x21), adts_frame(100, 0x22)});
    // Second PES's PTS applies from its own start, which lies inside the second frame: interpolated.
    {
        es::AudioSplitter s = es::make_audio_splitter(CodecKind::Aac);
        FrameQueue q;
        es::push_audio(s, true, 1000, std::span(frames).first(150), q);
        ASSERT_EQ(q.size(), 1u);
        es::push_audio(s, true, 50000, std::span(frames).subspan(150), q);
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[1].pts, 1000 + 1920);
        EXPECT_EQ(q[1].data.front(), 0x22);
    }
    // When the second PES starts exactly at the frame, its PTS is used.
    {
        es::AudioSplitter s = es::make_audio_splitter(CodecKind::Aac);
        FrameQueue q;
        es::push_audio(s, true, 1000, std::span(frames).first(100), q);
        es::push_audio(s, true, 50000, std::span(frames).subspan(100), q);
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[1].pts, 50000);
    }
}

TEST(AudioSplit, HeaderCutByPesEndIsRecognised) {
    const Bytes frames = concat({adts_frame(100, 0x21), adts_frame(100, 0x22), adts_frame(100, 0x23)});
    for (size_t cut : {101u, 102u, 103u, 105u, 106u}) {
        es::AudioSplitter s = es::make_audio_splitter(CodecKind::Aac);
        FrameQueue q;
        es::push_audio(s, true, 0, std::span(frames).first(cut), q);
        es::push_audio(s, false, 0, std::span(frames).subspan(cut), q);
        ASSERT_EQ(q.size(), 3u) << cut;
        EXPECT_EQ(q[1].data.front(), 0x22);
        EXPECT_EQ(q[1].pts, 1920);
    }
}

TEST(AudioSplit, MpegLayerSwitchAndSkippedHeaders) {
    es::AudioSplitter s = es::make_audio_splitter(CodecKind::Mp2);
    FrameQueue q;
    const Bytes layerOne{0xFF, 0xFF, 0x84, 0x00, 0x00};
    const Bytes freeFormat{0xFF, 0xFD, 0x04, 0x00, 0x00};
    const Bytes badRate{0xFF, 0xFD, 0x8C, 0x00, 0x00};
    es::push_audio(s, true, 0,
                   concat({mpeg_frame(false), layerOne, freeFormat, badRate, mpeg_frame(true), mpeg_frame(false)}), q);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].codec, CodecKind::Mp2);
    EXPECT_EQ(q[1].codec, CodecKind::Mp3);
    EXPECT_EQ(q[2].codec, CodecKind::Mp2);
    EXPECT_EQ(s.codec, CodecKind::Mp2);
    EXPECT_EQ(q[0].data.size(), 384u);
    EXPECT_EQ(q[0].data[0], 0xFF);  // MPEG audio keeps its header
    EXPECT_EQ(q[1].pts, 2160);
}

TEST(AudioSplit, RemainderIsCarried) {
    // 1152 samples at 44.1 kHz last 2351.0204 ticks; integer steps alone lose 0.02 tick a frame.
    es::AudioSplitter s = es::make_audio_splitter(CodecKind::Mp2);
    FrameQueue q;
    const Bytes frame = mpeg_frame(false, 0x80);  // 128k at 44.1 kHz, no padding: 417 bytes
    ASSERT_EQ(frame.size(), 417u);
    Bytes many;
    for (int i = 0; i < 2000; ++i) many.insert(many.end(), frame.begin(), frame.end());
    es::push_audio(s, true, 0, many, q);
    ASSERT_EQ(q.size(), 2000u);
    for (size_t i : {1u, 49u, 1999u}) EXPECT_EQ(q[i].pts, int64_t(i) * 1152 * 90000 / 44100) << i;
}

TEST(AudioSplit, JunkIsDroppedButLastByteKept) {
    es::AudioSplitter s = es::make_audio_splitter(CodecKind::Aac);
    FrameQueue q;
    es::push_audio(s, false, 0, Bytes(5000, 0x00), q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(s.accumulation.size(), 1u);
    es::push_audio(s, false, 0, Bytes{0xFF}, q);
    EXPECT_EQ(s.accumulation.size(), 1u);
    const Bytes frame = adts_frame(100);
    es::push_audio(s, false, 0, std::span(frame).subspan(1), q);  // completes a frame begun by 0xFF
    EXPECT_EQ(q.size(), 1u);
}

// LATM: AudioMuxElement with StreamMuxConfig version 0 carrying AAC LC 48 kHz stereo.
Bytes loas_frame(bool withConfig, const Bytes& payload) {
    std::string bits;
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits += ((value >> i) & 1) ? '1' : '0';
    };
    put(withConfig ? 0 : 1, 1);
    if (withConfig) {
        put(0, 1);              // audioMuxVersion
        put(1, 1);              // allStreamsSameTimeFraming
        put(0, 6); put(0, 4); put(0, 3);
        put(2, 5); put(3, 4); put(2, 4);  // AudioSpecificConfig
        put(0, 3);              // GASpecificConfig
        put(0, 3);              // frameLengthType
        put(0xFF, 8);           // latmBufferFullness
        put(0, 1); put(0, 1);   // no other data, no CRC
    }
    size_t length = payload.size();
    while (length >= 255) { put(255, 8); length -= 255; }
    put(static_cast<uint32_t>(length), 8);
    for (uint8_t b : payload) put(b, 8);
    while (bits.size() % 8) bits += '0';
    Bytes element;
    for (size_t i = 0; i < bits.size(); i += 8) element.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    Bytes frame{0x56, static_cast<uint8_t>(0xE0 | (element.size() >> 8)), static_cast<uint8_t>(element.size())};
    frame.insert(frame.end(), element.begin(), element.end());
    return frame;
}

TEST(AudioSplit, LatmNeedsConfigFirst) {
    es::AudioSplitter s = es::make_audio_splitter(CodecKind::AacLatm);
    FrameQueue q;
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    es::push_audio(s, true, 9000, concat({loas_frame(false, payload), loas_frame(true, payload),
                                          loas_frame(false, payload)}), q);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].data, payload);
    EXPECT_EQ(q[1].data, payload);
    EXPECT_EQ(q[0].codec, CodecKind::Aac);
    EXPECT_EQ(q[0].sample_rate, 48000u);
    EXPECT_EQ(q[0].channels, 2u);
    EXPECT_EQ(q[0].samples, 1024u);
    EXPECT_EQ(q[0].extra, (Bytes{0x11, 0x90}));
    EXPECT_EQ(q[0].pts, 9000);
    EXPECT_EQ(q[1].pts, 9000 + 1920);
}

TEST(AudioProbe, FindsChannelsAndDualMode) {
    Bytes dual = mpeg_frame(false, 0x84, 0x80);
    auto probe = es::probe_audio_payload(CodecKind::Mp2, concat({Bytes{1, 2, 3}, dual}));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->channels, 2u);
    EXPECT_TRUE(probe->dualChannel);
    probe = es::probe_audio_payload(CodecKind::Aac, adts_frame(50));
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->dualChannel);
    EXPECT_FALSE(es::probe_audio_payload(CodecKind::Aac, Bytes(100, 0)));
}

// Streams made by the ffmpeg program, checked against ffprobe's packets.
struct EsCase {
    const char* name;
    const char* args;  // encoder arguments
    const char* format;
    CodecKind kind;
    uint32_t rate, channels, samples;
    size_t strippedHeader;  // ADTS header the splitter removes from each packet
};

class FfmpegAudio : public ::testing::TestWithParam<EsCase> {};

std::vector<size_t> probe_sizes(const std::string& path) {
    std::string out;
    testsupport::run("ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 " + testsupport::shell_quote(path), &out);
    std::vector<size_t> sizes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) sizes.push_back(std::stoul(line));
    return sizes;
}

TEST_P(FfmpegAudio, FramesMatchProbe) {
    if (!testsupport::have_program("ffmpeg") || !testsupport::have_program("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const EsCase& c = GetParam();
    const auto dir = testsupport::work_dir(std::string("es_audio_") + c.name);
    const std::string path = (dir / (std::string(c.name) + ".es")).string();
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=2:r=48000 " +
                            std::string(c.args) + " -bitexact -f " + c.format + " " + testsupport::shell_quote(path);
    ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
    const Bytes stream = testsupport::read_file(path);
    const auto sizes = probe_sizes(path);
    ASSERT_GT(sizes.size(), 10u);

    // Fed in uneven pieces with a timestamp on every piece, as PES packets would carry them.
    for (size_t piece : {1u, 7u, 188u, 1000u, 100000u}) {
        es::AudioSplitter s = es::make_audio_splitter(c.kind);
        FrameQueue q;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            es::push_audio(s, at == 0, 0, std::span(stream).subspan(at, n), q);
        }
        ASSERT_EQ(q.size(), sizes.size()) << c.name << " piece " << piece;
        for (size_t i = 0; i < q.size(); ++i) {
            if (c.kind != CodecKind::AacLatm) {
                ASSERT_EQ(q[i].data.size() + c.strippedHeader, sizes[i]) << i;
            }
            EXPECT_EQ(q[i].sample_rate, c.rate);
            EXPECT_EQ(q[i].channels, c.channels);
            EXPECT_EQ(q[i].samples, c.samples);
        }
        EXPECT_EQ(q.back().pts, int64_t((q.size() - 1) * c.samples * 90000 / c.rate));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FfmpegAudio,
    ::testing::Values(
        EsCase{"adts", "-ac 2 -c:a aac -b:a 128k", "adts", CodecKind::Aac, 48000, 2, 1024, 7},
        EsCase{"adts_mono_22k", "-ac 1 -ar 22050 -c:a aac", "adts", CodecKind::Aac, 22050, 1, 1024, 7},
        EsCase{"mp2", "-ac 2 -c:a mp2 -b:a 192k", "mp2", CodecKind::Mp2, 48000, 2, 1152, 0},
        EsCase{"mp2_mpeg2", "-ac 2 -ar 24000 -c:a mp2 -b:a 64k", "mp2", CodecKind::Mp2, 24000, 2, 1152, 0},
        EsCase{"mp3", "-ac 2 -ar 44100 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0", "mp3",
               CodecKind::Mp3, 44100, 2, 1152, 0},
        EsCase{"mp3_lsf", "-ac 1 -ar 22050 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0", "mp3",
               CodecKind::Mp3, 22050, 1, 576, 0},
        EsCase{"ac3", "-af aformat=channel_layouts=5.1 -c:a ac3", "ac3", CodecKind::Ac3, 48000, 6, 1536, 0},
        EsCase{"eac3", "-af aformat=channel_layouts=5.1 -c:a eac3", "eac3", CodecKind::Eac3, 48000, 6, 1536, 0},
        EsCase{"latm", "-ac 2 -c:a aac", "latm", CodecKind::AacLatm, 48000, 2, 1024, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegLatm, PayloadsEqualAdtsFrames) {
    if (!testsupport::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    const auto dir = testsupport::work_dir("es_audio_latm_vs_adts");
    const std::string src = "-f lavfi -i sine=f=330:d=1:r=44100 -ac 2 -c:a aac -bitexact -flags +bitexact";
    ASSERT_EQ(testsupport::run("ffmpeg -hide_banner -loglevel error -y " + src + " -f adts " +
                               testsupport::shell_quote(dir / "a.aac")), 0);
    ASSERT_EQ(testsupport::run("ffmpeg -hide_banner -loglevel error -y " + src + " -f latm " +
                               testsupport::shell_quote(dir / "a.latm")), 0);
    FrameQueue adts, latm;
    es::AudioSplitter a = es::make_audio_splitter(CodecKind::Aac);
    es::AudioSplitter l = es::make_audio_splitter(CodecKind::AacLatm);
    es::push_audio(a, false, 0, testsupport::read_file(dir / "a.aac"), adts);
    es::push_audio(l, false, 0, testsupport::read_file(dir / "a.latm"), latm);
    ASSERT_EQ(adts.size(), latm.size());
    ASSERT_GT(adts.size(), 10u);
    for (size_t i = 0; i < adts.size(); ++i) {
        EXPECT_EQ(adts[i].data, latm[i].data) << i;
        EXPECT_EQ(latm[i].sample_rate, 44100u);
    }
    EXPECT_EQ(adts[0].extra, latm[0].extra);
}

}  // namespace
