/*
 * Reads a fragmented MP4 stream that arrives in chunks of any size and turns the samples of one
 * chosen track into elementary-stream frames or text samples held on the Reader. parse appends
 * bytes and calls scan, which walks top-level boxes from next_box. Each complete moov goes to
 * process_moov, which sets the track, codec, protection and trex defaults. Each moof goes to
 * process_moof, which queues Samples with absolute stream offsets. drain then emits each queued
 * sample whose bytes have arrived, decrypting protected ones, and trim drops buffered bytes that
 * neither the scan position nor a pending sample still needs. Trafs are filtered and timed with
 * the track id, timescale, defaults and protection that moov leaves on the Reader, so a moof
 * scanned before the moov is read without them.
 */
#include "adaptive/mp4.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "demux/es_audio.h"
#include "demux/es_nal.h"

namespace mp4 {
namespace {

using Bytes = std::span<const uint8_t>;
// Sentinel for next_box: once it is set, scan looks at no more top-level boxes, and parse only
// counts bytes once no samples are pending either.
constexpr uint64_t kStopped = std::numeric_limits<uint64_t>::max();

// Big-endian reads of 32, 16 and 64 bits; they do no bounds checks of their own.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// One child box: type is the four-character code and payload is the bytes after the header. Both
// view the walked region and live only as long as its bytes.
struct Box {
    std::string_view type;
    Bytes payload;
};

// The child boxes of a region in order; a malformed header ends the walk.
template <typename F>
void walk(Bytes region, F&& visit) {
    size_t pos = 0;
    // Eight bytes are the smallest header; fewer left ends the walk.
    while (region.size() - pos >= 8) {
        uint64_t size = be32(region.data() + pos);
        size_t header = 8;
        // Size 1 means a 64-bit size follows the type, making the header 16 bytes.
        if (size == 1) {
            if (region.size() - pos < 16) return;
            size = be64(region.data() + pos + 8);
            header = 16;
        } else if (size == 0) {
            size = region.size() - pos;
        }
        // A size smaller than its own header, or one that runs past the region end, stops the walk
        // rather than skipping, so later siblings are never seen.
        if (size < header || size > region.size() - pos) return;
        const Box box{std::string_view(reinterpret_cast<const char*>(region.data() + pos + 4), 4),
                      region.subspan(pos + header, size_t(size) - header)};
        // A visitor returning false stops the walk; callers use this to take only the first match.
        if (!visit(box)) return;
        pos += size_t(size);
    }
}

// Returns value*numerator/denominator through a 128-bit intermediate, truncated toward zero and
// clamped to the int64 range. For example, 1500 ms scaled by 90000 over 1000 gives 135000.
// denominator must not be zero.
int64_t scale(int64_t value, int64_t numerator, int64_t denominator) {
    const __int128 r = (__int128)value * numerator / denominator;
    if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(r);
}

void update_origin_units(Reader& r) {
    // Turns the optional stream origin in milliseconds into track timescale units, which
    // emit_sample subtracts from every decode time; process_moov calls this after the traks so
    // timescale is already set.
    if (r.time_origin_ms) r.origin_units = scale(*r.time_origin_ms, r.timescale, 1000);
}

// The handler type sits 8 bytes into the hdlr payload, after version/flags and pre_defined. Text
// readers take text, subt or sbtl; video readers take vide; audio readers take anything but vide,
// including a hdlr too short to read, because its handler then compares as empty.
bool handler_wanted(const Reader& r, Bytes hdlr) {
    const bool known = hdlr.size() >= 12;
    const std::string_view handler = known ? std::string_view(reinterpret_cast<const char*>(hdlr.data() + 8), 4) : "";
    if (r.want_text) return known && (handler == "text" || handler == "subt" || handler == "sbtl");
    if (r.want_video) return known && handler == "vide";
    return handler != "vide";
}

// Sample entry codes read with the 78-byte visual sample entry layout; any other code is read with
// the 28-byte audio layout.
bool is_video_code(std::string_view code) {
    for (std::string_view v : {"avc1", "avc3", "encv", "dvh1", "dvhe", "hev1", "hvc1"})
        if (code == v) return true;
    return false;
}

void set_stats(Reader& r) {
    // Records the stream kind only once a codec has been chosen; text entries return before this
    // is called.
    if (r.codec == CodecKind::None) return;
    r.stat_kind = r.want_video ? 0 : 1;
    if (r.want_video) r.stat_video = 1;
    else r.stat_audio = 2;
}

// Reads the first sample entry of the chosen track. Text entries only set text_format, while video
// and audio entries go through optional protection data and then pick codec, config and audio
// parameters. Any failure is left as an error message on the Reader.
void process_sample_entry(Reader& r, std::string_view code, Bytes entry) {
    if (r.want_text) {
        if (code == "stpp") r.text_format = 0;
        else if (code == "wvtt") r.text_format = 1;
        else r.error = "不支持的字幕格式";
        return;
    }
    // The fixed part of the entry before its child boxes is 78 bytes for ISO BMFF visual entries
    // and 28 for audio ones; a shorter entry leaves the Reader untouched.
    const size_t fixed = is_video_code(code) ? 78 : 28;
    if (entry.size() < fixed) return;
    if (fixed == 28) {
        // In the audio layout, channelcount is at 16 and the integer part of the 16.16 samplerate
        // is at 24; an AAC config read below can override both.
        r.channels = be16(entry.data() + 16);
        r.sample_rate = be16(entry.data() + 24);
    }
    const Bytes children = entry.subspan(fixed);
    std::string format(code);
    // A sinf box marks a protected entry. frma holds the original format, which replaces code for
    // choosing the codec, and schm holds the scheme, with cenc assumed when schm is absent.
    if (const auto sinf = find_child_box(children, "sinf")) {
        if (const auto frma = find_child_box(*sinf, "frma"); frma && frma->size() >= 4)
            format.assign(reinterpret_cast<const char*>(frma->data()), 4);
        std::string scheme = "cenc";
        if (const auto schm = find_child_box(*sinf, "schm"); schm && schm->size() >= 8)
            scheme.assign(reinterpret_cast<const char*>(schm->data() + 4), 4);
        std::optional<Bytes> tenc;
        if (const auto schi = find_child_box(*sinf, "schi")) tenc = find_child_box(*schi, "tenc");
        ProtectionSetup setup = setup_protection(scheme, tenc, r.keys);
        // A setup message becomes the error. With takeTrack false, the track gets no codec. With
        // the track taken, an error still stops here after the record is stored.
        if (!setup.message.empty()) r.error = setup.message;
        if (!setup.takeTrack) return;
        r.protection = std::move(setup.record);
        if (r.error) return;
    }
    // AVC and HEVC, including the Dolby Vision codes, load their configuration record; audio codes
    // are only accepted by a reader that does not want video.
    if (format == "avc1" || format == "avc3") {
        load_video_config(r, false, find_child_box(children, "avcC"));
    } else if (format == "hev1" || format == "hvc1" || format == "dvh1" || format == "dvhe") {
        load_video_config(r, true, find_child_box(children, "hvcC"));
    } else if (!r.want_video && format == "mp4a") {
        const auto esds = find_child_box(children, "esds");
        // A missing esds gets the same default result that read_esds returns when it cannot parse.
        const EsdsResult result = esds ? read_esds(*esds) : EsdsResult{};
        if (result.kind == EsdsResult::Aac) {
            r.codec = CodecKind::Aac;
            r.audio_config = result.config;
            // When the AudioSpecificConfig parses, its sample rate and channels replace the sample
            // entry fields.
            const es::AudioSpecificConfigInfo info = es::parse_audio_specific_config(r.audio_config);
            if (info.ok) {
                r.sample_rate = info.sampleRate;
                r.channels = info.channels;
            }
        } else if (result.kind == EsdsResult::MpegAudio) {
            r.codec = CodecKind::Mp3;
        } else if (result.kind == EsdsResult::Unsupported) {
            r.error = "不支持的音频编码";
        } else {
            r.error = "音频配置读不出来";
        }
    } else if (!r.want_video && format == ".mp3") {
        r.codec = CodecKind::Mp3;
    } else if (!r.want_video && format == "ac-3") {
        r.codec = CodecKind::Ac3;
    } else if (!r.want_video && format == "ec-3") {
        r.codec = CodecKind::Eac3;
    } else {
        r.error = r.want_video ? "不支持的视频编码（只支持 H.264 / H.265）" : "不支持的音频编码";
    }
    set_stats(r);
}

// Reads one trak: track id from tkhd, timescale from mdhd, and the first stsd entry. A hdlr the
// reader does not want abandons the trak, and a later wanted trak overwrites what an earlier one
// set.
void process_trak(Reader& r, Bytes trak) {
    uint32_t trackId = 0;
    uint32_t timescale = 0;
    bool wanted = true;
    std::optional<Bytes> firstEntry;
    std::string_view entryCode;
    walk(trak, [&](const Box& box) {
        if (box.type == "tkhd" && !box.payload.empty()) {
            const uint8_t version = box.payload[0];
            // tkhd track_ID and mdhd timescale both sit at 20 in version 1 and at 12 otherwise,
            // after the version/flags word and the creation and modification times.
            if (version == 1 && box.payload.size() >= 24) trackId = be32(box.payload.data() + 20);
            else if (version != 1 && box.payload.size() >= 16) trackId = be32(box.payload.data() + 12);
        } else if (box.type == "mdia") {
            walk(box.payload, [&](const Box& m) {
                if (m.type == "mdhd" && !m.payload.empty()) {
                    const uint8_t version = m.payload[0];
                    if (version == 1 && m.payload.size() >= 24) timescale = be32(m.payload.data() + 20);
                    else if (version != 1 && m.payload.size() >= 16) timescale = be32(m.payload.data() + 12);
                } else if (m.type == "hdlr") {
                    if (!handler_wanted(r, m.payload)) {
                        wanted = false;
                        // Returning false stops the mdia walk, and the outer walk then stops too
                        // because wanted is false.
                        return false;
                    }
                } else if (m.type == "minf") {
                    const auto stbl = find_child_box(m.payload, "stbl");
                    const auto stsd = stbl ? find_child_box(*stbl, "stsd") : std::nullopt;
                    if (stsd && stsd->size() >= 8) {
                        // stsd starts with version/flags and an entry count, so entries begin at
                        // 8; only the first entry is taken.
                        walk(stsd->subspan(8), [&](const Box& e) {
                            firstEntry = e.payload;
                            entryCode = e.type;
                            return false;
                        });
                    }
                }
                return true;
            });
        }
        return wanted;
    });
    // Nothing is written to the Reader unless the trak was wanted and had a sample entry, so an
    // entry found before a later unwanted hdlr is discarded.
    if (!wanted || !firstEntry) return;
    r.track_id = trackId;
    r.timescale = timescale;
    process_sample_entry(r, entryCode, *firstEntry);
}

void process_moov(Reader& r, Bytes moov) {
    walk(moov, [&](const Box& box) {
        if (box.type == "trak") process_trak(r, box.payload);
        return true;
    });
    // trex after the traks so the chosen track id is known; a trex before them matches any.
    walk(moov, [&](const Box& box) {
        if (box.type != "mvex") return true;
        walk(box.payload, [&](const Box& t) {
            // The trex payload holds track_ID at 4, default_sample_duration at 12 and
            // default_sample_size at 16. With track id 0 every trex matches, so the last one wins.
            if (t.type == "trex" && t.payload.size() >= 24) {
                const uint32_t id = be32(t.payload.data() + 4);
                if (r.track_id == 0 || id == r.track_id) {
                    r.default_duration = be32(t.payload.data() + 12);
                    r.default_size = be32(t.payload.data() + 16);
                }
            }
            return true;
        });
        return true;
    });
    update_origin_units(r);
}

// The encryption data of a traf's samples from its senc (or the PIFF twin); false drops the traf.
bool read_sample_encryption(const Reader& r, Bytes traf, std::vector<Sample>& samples) {
    // The uuid user type of the PIFF sample encryption box, matched byte for byte.
    static constexpr uint8_t kPiffSenc[16] = {0xa2, 0x39, 0x4f, 0x52, 0x5a, 0x9b, 0x4f, 0x14,
                                              0xa2, 0x44, 0x6c, 0x42, 0x7c, 0x64, 0x8d, 0xf4};
    // Callers only reach here with protection set.
    const Protection& p = *r.protection;
    std::optional<Bytes> senc = find_child_box(traf, "senc");
    if (!senc) {
        walk(traf, [&](const Box& box) {
            if (box.type == "uuid" && box.payload.size() >= 16 && std::memcmp(box.payload.data(), kPiffSenc, 16) == 0) {
                senc = box.payload.subspan(16);
                return false;
            }
            return true;
        });
    }
    aes::Block constant{};
    // The constant IV is cut to 16 bytes and zero-padded. Its length becomes iv_size, so an empty
    // constant IV gives iv_size 0, which drain passes through undecrypted.
    std::copy_n(p.constant_iv.begin(), std::min<size_t>(16, p.constant_iv.size()), constant.begin());
    if (!senc) {
        // Without senc only a constant-IV scheme can proceed; per-sample IVs with no box to read
        // them from drop the traf.
        if (p.per_sample_iv_size != 0) return false;
        for (Sample& s : samples) {
            s.iv = constant;
            s.iv_size = uint8_t(std::min<size_t>(16, p.constant_iv.size()));
        }
        return true;
    }
    const Bytes b = *senc;
    if (b.size() < 8) return false;
    // The low 24 bits are the flags; 0x02 means each sample carries a subsample table.
    const uint32_t flags = be32(b.data()) & 0xFFFFFF;
    // The senc sample count must equal the number of trun samples, else the whole traf is dropped.
    if (be32(b.data() + 4) != samples.size()) return false;
    size_t pos = 8;
    for (Sample& s : samples) {
        if (p.per_sample_iv_size != 0) {
            if (b.size() - pos < p.per_sample_iv_size) return false;
            s.iv = {};
            // A per-sample IV longer than 16 bytes keeps only its first 16, but pos still moves
            // past all of it.
            const size_t kept = std::min<size_t>(16, p.per_sample_iv_size);
            std::copy_n(b.data() + pos, kept, s.iv.begin());
            s.iv_size = uint8_t(kept);
            pos += p.per_sample_iv_size;
        } else {
            s.iv = constant;
            s.iv_size = uint8_t(std::min<size_t>(16, p.constant_iv.size()));
        }
        if (flags & 0x02) {
            if (b.size() - pos < 2) return false;
            const uint16_t count = be16(b.data() + pos);
            pos += 2;
            // Each subsample entry is 6 bytes, a 16-bit clear count and a 32-bit protected count;
            // the whole table must fit before the vector is resized.
            if ((b.size() - pos) / 6 < count) return false;
            s.subsamples.resize(count);
            for (uint16_t i = 0; i < count; ++i) {
                s.subsamples[i] = {be16(b.data() + pos), be32(b.data() + pos + 2)};
                pos += 6;
            }
        }
    }
    return true;
}

// Turns one traf into Samples with absolute stream offsets and decode times and queues them. Any
// limit or bounds failure drops the whole traf, not just the bad trun.
void process_traf(Reader& r, Bytes traf, uint64_t moofStart) {
    const auto tfhd = find_child_box(traf, "tfhd");
    if (!tfhd || tfhd->size() < 8) return;
    const uint32_t tfFlags = be32(tfhd->data()) & 0xFFFFFF;
    // A nonzero track id filters trafs; with 0 every traf is taken.
    if (r.track_id != 0 && be32(tfhd->data() + 4) != r.track_id) return;
    // Data offsets are relative to the start of the enclosing moof unless tfhd gives a
    // base-data-offset.
    uint64_t base = moofStart;
    uint32_t defaultDuration = r.default_duration;
    uint32_t defaultSize = r.default_size;
    {
        // Fields missing at the end of a short box read as zero.
        uint8_t fields[40] = {};
        std::copy_n(tfhd->data() + 8, std::min<size_t>(sizeof fields, tfhd->size() - 8), fields);
        size_t pos = 0;
        // The optional tfhd fields come in flag order: 0x01 base offset (8 bytes), 0x02
        // description index (skipped), 0x08 default duration and 0x10 default size; they override
        // the trex defaults.
        if (tfFlags & 0x01) base = be64(fields + pos), pos += 8;
        if (tfFlags & 0x02) pos += 4;
        if (tfFlags & 0x08) defaultDuration = be32(fields + pos), pos += 4;
        if (tfFlags & 0x10) defaultSize = be32(fields + pos), pos += 4;
    }
    uint64_t decodeTime = 0;
    if (const auto tfdt = find_child_box(traf, "tfdt"); tfdt && !tfdt->empty()) {
        // tfdt version 1 has a 64-bit baseMediaDecodeTime, otherwise a 32-bit one, both after
        // version/flags.
        if ((*tfdt)[0] == 1 && tfdt->size() >= 12) decodeTime = be64(tfdt->data() + 4);
        else if ((*tfdt)[0] != 1 && tfdt->size() >= 8) decodeTime = be32(tfdt->data() + 4);
    }
    std::vector<Sample> samples;
    // dataPos carries across truns, so a trun without a data offset continues where the previous
    // one ended.
    uint64_t dataPos = base;
    bool dropped = false;
    walk(traf, [&](const Box& box) {
        if (box.type != "trun") return true;
        const Bytes t = box.payload;
        if (t.size() < 8) return true;
        const uint8_t version = t[0];
        const uint32_t flags = be32(t.data()) & 0xFFFFFF;
        const uint64_t count = be32(t.data() + 4);
        if (count == 0) return true;
        // Counts are checked against the per-traf cap before any size math, so perSample*count
        // below stays bounded.
        if (count > kMaxSamplesPerTraf || samples.size() + count > kMaxSamplesPerTraf) {
            dropped = true;
            return false;
        }
        // Bytes per sample from the optional fields: 0x100 duration, 0x200 size, 0x400 flags and
        // 0x800 composition offset.
        const uint64_t perSample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) +
                                   ((flags & 0x800) ? 4 : 0);
        // Adds the optional data offset (0x001) and first-sample flags (0x004). For example, flags
        // 0x301 with 3 samples need 8+4+8*3 = 36 bytes.
        const uint64_t need = 8 + ((flags & 0x001) ? 4 : 0) + ((flags & 0x004) ? 4 : 0) + perSample * count;
        if (t.size() < need) {
            dropped = true;
            return false;
        }
        size_t pos = 8;
        if (flags & 0x001) {
            // The data offset is a signed 32-bit value added to base, not to the previous trun's
            // end.
            dataPos = base + uint64_t(int64_t(int32_t(be32(t.data() + pos))));
            pos += 4;
        }
        if (flags & 0x004) pos += 4;
        for (uint64_t i = 0; i < count; ++i) {
            Sample s;
            s.duration = defaultDuration;
            s.size = defaultSize;
            if (flags & 0x100) s.duration = be32(t.data() + pos), pos += 4;
            if (flags & 0x200) s.size = be32(t.data() + pos), pos += 4;
            if (flags & 0x400) pos += 4;
            if (flags & 0x800) {
                const uint32_t raw = be32(t.data() + pos);
                // Composition offsets are unsigned in version 0 and signed otherwise.
                s.composition_offset = version != 0 ? int64_t(int32_t(raw)) : int64_t(raw);
                pos += 4;
            }
            if (s.size > kMaxSampleSize) {
                dropped = true;
                return false;
            }
            s.offset = dataPos;
            s.decode_time = decodeTime;
            // Stops a sample from wrapping the 64-bit stream position.
            if (dataPos + s.size < dataPos) {
                dropped = true;
                return false;
            }
            dataPos += s.size;
            // Each sample's decode time is the previous one plus its duration, starting from tfdt.
            decodeTime += s.duration;
            samples.push_back(std::move(s));
        }
        return true;
    });
    if (dropped) return;
    // Samples are queued only after their encryption data has been read, so a failure there drops
    // them all.
    if (r.protection && !read_sample_encryption(r, traf, samples)) return;
    for (Sample& s : samples) r.samples.push_back(std::move(s));
}

void process_moof(Reader& r, Bytes moof, uint64_t moofStart) {
    // Counts the fragment and reads each traf with the absolute stream offset of the moof box
    // start, which is the default data base.
    ++r.fragments;
    walk(moof, [&](const Box& box) {
        if (box.type == "traf") process_traf(r, box.payload, moofStart);
        return true;
    });
}

// Estimates audio samples per AAC frame from a sample's duration: n is
// sample_rate*duration/timescale rounded to nearest, snapped to 960, 1024 or 2048 when within 4%
// of the closest. For example, timescale 90000, 44100 Hz and duration 2090 give n 1024. An n of
// 1500 is 476 from 1024, and 25*476 > 1024, so 1500 is returned.
uint32_t aac_samples_per_frame(const Reader& r, uint32_t duration) {
    if (r.timescale == 0 || duration == 0 || r.sample_rate == 0) return 1024;
    uint64_t n = (uint64_t(r.sample_rate) * duration + r.timescale / 2) / r.timescale;
    n = std::min<uint64_t>(n, 0xFFFFFFFFu);
    auto distance = [&](uint64_t v) { return n > v ? n - v : v - n; };
    uint64_t nearest = distance(960) <= distance(1024) ? 960 : 1024;
    if (distance(2048) < distance(nearest)) nearest = 2048;
    if (25 * distance(nearest) > nearest) return n == 0 ? 1024 : uint32_t(n);
    return uint32_t(nearest);
}

void emit_sample(Reader& r, const Sample& s, std::span<uint8_t> bytes) {
    // Text tracks become TextSamples in milliseconds; process_sample_entry sets text_format to 0
    // or 1 for them, and any value other than 2 takes this path.
    if (r.text_format != 2) {
        const int64_t t = std::max<int64_t>(r.timescale, 1);
        TextSample text;
        text.bytes.assign(bytes.begin(), bytes.end());
        // Text times ignore origin_units. For example, decode time 180000 plus offset 0 at
        // timescale 90000 starts at 2000 ms; a zero timescale is treated as 1.
        text.start_ms = int64_t((__int128)(int64_t(s.decode_time) + s.composition_offset) * 1000 / t);
        text.duration_ms = uint64_t(s.duration) * 1000 / uint64_t(t);
        r.text_samples.push_back(std::move(text));
        return;
    }
    int64_t dts = -1, pts = -1;
    // Other samples get 90 kHz times measured from origin_units, and without a timescale both stay
    // -1. For example, timescale 48000, decode time 96000, origin 0 and offset 0 give dts and pts
    // of 180000.
    if (r.timescale != 0) {
        const __int128 decode = (__int128)s.decode_time - r.origin_units;
        dts = int64_t(decode * 90000 / r.timescale);
        pts = int64_t((decode + s.composition_offset) * 90000 / r.timescale);
    }
    switch (r.codec) {
        case CodecKind::None:
            return;
        case CodecKind::H264:
        case CodecKind::H265:
            // Length-prefixed NAL units are split using nal_length_size from the config record.
            video::push_length_prefixed_sample(r.builder, r.codec, pts, dts, bytes, r.nal_length_size, r.frames);
            return;
        case CodecKind::Aac: {
            EsFrame f;
            f.data.assign(bytes.begin(), bytes.end());
            f.extra = r.audio_config;
            f.pts = f.dts = pts;
            f.sample_rate = r.sample_rate;
            f.channels = r.channels;
            f.samples = aac_samples_per_frame(r, s.duration);
            f.codec = CodecKind::Aac;
            f.keyframe = 1;  // every audio frame is a sync sample
            r.frames.push_back(std::move(f));
            return;
        }
        default: {
            // Other audio codecs, such as MP3, AC-3 and E-AC-3, may hold several frames per
            // sample. Each frame is split off by its header, stored without that header, and given
            // a pts advanced by its sample count; for example, 1152 samples at 44100 Hz add 2351
            // ticks. A bad or truncated header ends the sample.
            int64_t running = pts;
            std::span<const uint8_t> rest = bytes;
            while (!rest.empty()) {
                const auto header = es::parse_audio_frame_header(r.codec, rest);
                if (!header || header->frameLength == 0 || header->frameLength > rest.size() || header->sampleRate == 0) break;
                EsFrame f;
                const size_t skip = std::min<size_t>(header->headerLength, header->frameLength);
                f.data.assign(rest.begin() + std::ptrdiff_t(skip), rest.begin() + std::ptrdiff_t(header->frameLength));
                const auto config = header->config_bytes();
                f.extra.assign(config.begin(), config.end());
                f.pts = f.dts = running;
                f.sample_rate = header->sampleRate;
                f.channels = header->channels;
                f.samples = header->samples;
                f.codec = header->codec;
                f.keyframe = 1;
                r.frames.push_back(std::move(f));
                // A pts of -1 stays -1 for every frame.
                if (running >= 0) running += int64_t(header->samples) * 90000 / header->sampleRate;
                rest = rest.subspan(size_t(header->frameLength));
            }
            return;
        }
    }
}

// Emits queued samples in order while their bytes are fully buffered; the first incomplete one
// stops the loop, so output keeps queue order.
void drain(Reader& r) {
    while (!r.samples.empty()) {
        Sample& s = r.samples.front();
        // Bytes before buffer_start are gone, so a sample that points there is dropped unseen.
        if (s.offset < r.buffer_start) {
            r.samples.pop_front();
            continue;
        }
        if (s.offset + s.size > r.bytes_fed) break;
        // Moved out before pop_front, which destroys the element s refers to.
        Sample sample = std::move(s);
        r.samples.pop_front();
        const std::span<uint8_t> bytes(r.buffer.data() + (sample.offset - r.buffer_start), sample.size);
        // Only protected non-text samples are decrypted, in place in buffer. Without a key, or
        // when decryption fails, the sample is skipped; an iv_size of 0 passes the bytes through
        // as they are.
        if (r.protection && r.text_format == 2) {
            if (r.protection->key_state == KeyState::NoKey) continue;
            if (sample.iv_size > 0 && !cenc::decrypt_sample(*r.protection, bytes, sample.iv, sample.subsamples)) continue;
        }
        emit_sample(r, sample, bytes);
    }
}

// Drops buffered bytes before the lowest position still needed, which is the next box header or
// the first pending sample, never past bytes_fed. Once scanning has stopped with nothing pending,
// everything is dropped. For example, buffer_start 0, next_box 5000, a first sample at 3000 and
// 8000 bytes fed drop 3000 bytes.
void trim(Reader& r) {
    uint64_t keep = r.next_box;
    if (!r.samples.empty()) keep = std::min(keep, r.samples.front().offset);
    if (r.next_box == kStopped && r.samples.empty()) keep = r.bytes_fed;
    keep = std::min(keep, r.bytes_fed);
    if (keep > r.buffer_start) {
        const uint64_t drop = std::min<uint64_t>(keep - r.buffer_start, r.buffer.size());
        r.buffer.erase(r.buffer.begin(), r.buffer.begin() + std::ptrdiff_t(drop));
        r.buffer_start = keep;
    }
}

// Steps next_box over top-level boxes whose headers are buffered. Only moov and moof must be
// complete before they are read; other boxes such as mdat are stepped over at once, and their
// bytes are kept only while a queued sample needs them. It returns to wait whenever a header or
// fragment box is incomplete.
void scan(Reader& r) {
    // A next_box below buffer_start means its bytes were trimmed, so scanning cannot continue.
    while (r.next_box != kStopped && r.next_box >= r.buffer_start && r.bytes_fed >= r.next_box + 8) {
        const uint8_t* h = r.buffer.data() + (r.next_box - r.buffer_start);
        uint64_t size = be32(h);
        const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
        uint64_t header = 8;
        if (size == 1) {
            if (r.bytes_fed < r.next_box + 16) return;
            size = be64(h + 8);
            header = 16;
        }
        const bool fragmentBox = type == "moof" || type == "moov";
        if (size == 0) {
            // Runs to the end of the stream: nothing after it can be found.
            if (fragmentBox) {
                r.next_box = kStopped;
                return;
            }
            r.next_box = kStopped;
            return;
        }
        // A size below the header length cannot be stepped over, so scanning stops for good.
        if (size < header) {
            r.next_box = kStopped;
            return;
        }
        if (fragmentBox) {
            // A fragment box larger than kMaxFragmentBox would have to be buffered whole, so it
            // stops scanning instead.
            if (size > kMaxFragmentBox) {
                r.next_box = kStopped;
                return;
            }
            if (r.bytes_fed < r.next_box + size) return;
            const Bytes payload(h + header, size_t(size - header));
            if (type == "moov") process_moov(r, payload);
            else process_moof(r, payload, r.next_box);
        }
        // A box end that wraps the 64-bit position stops scanning.
        r.next_box = r.next_box + size < r.next_box ? kStopped : r.next_box + size;
    }
}

}  // namespace

Reader new_reader(bool wantVideo, bool wantText, const std::vector<KeyPair>& keys) {
    Reader r;
    // A text reader never wants video, so want_video is false whenever wantText is set.
    r.want_video = wantVideo && !wantText;
    r.want_text = wantText;
    r.keys = keys;
    return r;
}

// Rewinds to stream offset 0 and drops buffered bytes and pending samples. Track setup from moov,
// the error, the fragment count and the output vectors are left as they are.
void reset(Reader& r) {
    r.buffer.clear();
    r.buffer_start = 0;
    r.bytes_fed = 0;
    r.next_box = 0;
    r.samples.clear();
}

// Appends a chunk and runs scan, drain and trim in that order. scan queues samples from newly
// complete moofs, drain emits those whose bytes are present, and trim then frees what neither
// still needs.
void parse(Reader& r, std::span<const uint8_t> bytes) {
    if (r.next_box == kStopped && r.samples.empty()) {
        // Nothing can use these bytes any more; only count them.
        r.bytes_fed += bytes.size();
        // buffer_start follows bytes_fed so the buffer stays empty and offsets stay absolute.
        r.buffer_start = r.bytes_fed;
        r.buffer.clear();
        return;
    }
    r.buffer.insert(r.buffer.end(), bytes.begin(), bytes.end());
    r.bytes_fed += bytes.size();
    scan(r);
    drain(r);
    trim(r);
}

// Finds the first direct child of the given type and returns its payload without the header.
// Returns nullopt if the type is absent or a malformed header ends the walk before it.
std::optional<Bytes> find_child_box(Bytes region, std::string_view type) {
    std::optional<Bytes> found;
    walk(region, [&](const Box& box) {
        if (box.type == type) {
            found = box.payload;
            return false;
        }
        return true;
    });
    return found;
}

// Reads an MPEG-4 descriptor: a tag byte, then a size of up to 4 bytes with 7 bits each, the high
// bit meaning more follow; reading stops after the fourth byte. For example, 0x03 0x80 0x80 0x80
// 0x22 gives tag 3 and size 34. rest is what follows the payload.
std::optional<Descriptor> read_descriptor(Bytes bytes) {
    if (bytes.size() < 2) return std::nullopt;
    Descriptor d;
    d.tag = bytes[0];
    size_t pos = 1;
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= bytes.size()) return std::nullopt;
        const uint8_t b = bytes[pos++];
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    // A payload running past the input fails the whole read.
    if (size > bytes.size() - pos) return std::nullopt;
    d.payload = bytes.subspan(pos, size_t(size));
    d.rest = bytes.subspan(pos + size_t(size));
    return d;
}

// Reads esds after its version/flags word: an ES_Descriptor (tag 3), then a
// DecoderConfigDescriptor (tag 4) whose object type picks the result. AAC also needs the
// DecoderSpecificInfo (tag 5) as its config. Any failure returns the default result.
EsdsResult read_esds(Bytes payload) {
    EsdsResult result;
    if (payload.size() < 4) return result;
    const auto es = read_descriptor(payload.subspan(4));
    if (!es || es->tag != 3 || es->payload.size() < 3) return result;
    Bytes p = es->payload;
    // After the 16-bit ES_ID, flag 0x80 adds a 2-byte depends-on id, 0x40 a length-prefixed URL
    // and 0x20 a 2-byte OCR id.
    const uint8_t flags = p[2];
    size_t pos = 3;
    if (flags & 0x80) pos += 2;
    if (flags & 0x40) {
        if (pos >= p.size()) return result;
        pos += 1 + p[pos];
    }
    if (flags & 0x20) pos += 2;
    if (pos > p.size()) return result;
    const auto config = read_descriptor(p.subspan(pos));
    if (!config || config->tag != 4 || config->payload.empty()) return result;
    const uint8_t objectType = config->payload[0];
    // Object type 0x40 (MPEG-4 audio) and 0x66 to 0x68 (MPEG-2 AAC) are AAC; the
    // DecoderSpecificInfo starts after the 13 fixed bytes of the config descriptor.
    if (objectType == 0x40 || objectType == 0x66 || objectType == 0x67 || objectType == 0x68) {
        if (config->payload.size() < 13) return result;
        const auto specific = read_descriptor(config->payload.subspan(13));
        if (!specific || specific->tag != 5) return result;
        result.kind = EsdsResult::Aac;
        result.config.assign(specific->payload.begin(), specific->payload.end());
        return result;
    }
    // 0x69 and 0x6B are MPEG-2 and MPEG-1 audio, read as MP3; any other object type is
    // unsupported.
    result.kind = (objectType == 0x69 || objectType == 0x6B) ? EsdsResult::MpegAudio : EsdsResult::Unsupported;
    return result;
}

void load_video_config(Reader& r, bool hevc, std::optional<Bytes> config) {
    // Sets the codec first, so a missing config record still leaves H.264 or H.265 chosen with the
    // current nal_length_size.
    r.codec = hevc ? CodecKind::H265 : CodecKind::H264;
    if (!config) return;
    const es::ConfigRecordInfo info = hevc ? es::parse_hvcc(*config, r.nal_length_size) : es::parse_avcc(*config, r.nal_length_size);
    // The record's length size replaces the current one only when the record carries one.
    if (info.lengthSizePresent) r.nal_length_size = size_t(info.nalLengthSize);
    std::vector<Bytes> parameterSets;
    for (const Bytes& unit : info.units) {
        if (unit.empty()) continue;
        // The NAL type is bits 1 to 6 of the first byte in HEVC and the low 5 bits in AVC. VPS,
        // SPS and PPS (32 to 34) or SPS and PPS (7 and 8) are kept.
        const unsigned type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        const bool keep = hevc ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
        if (keep) parameterSets.push_back(unit);
    }
    // The parameter sets go out once as a NAL list with -1 for both pts and dts.
    if (!parameterSets.empty()) video::push_nal_list(r.builder, r.codec, -1, -1, parameterSets, r.frames);
}

}  // namespace mp4
