// Generated XMLTV guides shaped like the ones real producers write: offsets written as
// separate tokens or joined to the digits, missing stops, repeated display names with
// languages, icons, CDATA, entities, programmes out of order and overlapping.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace xmltvfixtures {

// Sizes and seeds the generated guide; the seed alone drives titles, words and programme lengths,
// so equal shapes give byte-identical documents.
struct GuideShape {
    int channels = 20;
    int days = 2;
    int64_t first_day = 1733961600;  // 2024-12-12 00:00 UTC
    bool long_descriptions = false;  // realistic paragraph-sized descriptions
    uint32_t seed = 1;
};

// Shifts the UTC instant by the offset and formats it with gmtime_r, so the digits are the local
// wall clock, then appends the offset as ±HHMM, either joined or after a space; with offset 480
// that tail is "+0800", with -300 it is "-0500".
inline std::string xmltv_time(int64_t utc, int offset_minutes, bool joined) {
    const time_t local = static_cast<time_t>(utc + offset_minutes * 60);
    std::tm parts{};
    gmtime_r(&local, &parts);
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    // The sign is printed separately from the magnitude, so -300 becomes 5 hours and 0 minutes
    // rather than negative fields.
    const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return std::string(digits) + (joined ? "" : " ") + offset;
}

// Appends programmes of one channel to out; each producer style differs per channel.
inline std::string generate_xmltv(const GuideShape& shape) {
    static const char* const kWords[] = {"新闻", "联播", "Morning", "News", "体育", "世界", "Cinema", "Drama",
                                         "纪录片", "Weather", "财经", "Kids", "音乐", "Travel", "Talk", "Live"};
    // A xorshift generator whose state runs on across all channels, so each channel's programmes
    // depend on how many draws the channels before it made.
    uint32_t state = shape.seed * 2654435761u + 1;
    const auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n";
    out += "<tv generator-info-name=\"fixture\" source-info-url=\"http://example.invalid/\">\n";
    // Channel ids end in ".cn" for multiples of 3; channel 0 gets a repeated English name and an
    // entity-escaped name, channel 4 only the repeat.
    for (int c = 0; c < shape.channels; ++c) {
        const std::string id = "ch" + std::to_string(c) + (c % 3 == 0 ? ".cn" : ".tv");
        if (c % 7 == 6) {
            out += "  <channel id=\"" + id + "\"/>\n";  // self-closing, names come later
            continue;
        }
        out += "  <channel id=\"" + id + "\">\n";
        out += "    <display-name lang=\"zh\">频道 " + std::to_string(c) + "</display-name>\n";
        out += "    <display-name lang=\"en\">Channel " + std::to_string(c) + " HD</display-name>\n";
        if (c % 4 == 0) out += "    <display-name lang=\"en\">Channel " + std::to_string(c) + " HD</display-name>\n";
        if (c % 5 == 0) out += "    <display-name>A &amp; B " + std::to_string(c) + "</display-name>\n";
        out += "    <icon src=\"http://example.invalid/logo/" + id + ".png\"/>\n";
        out += "  </channel>\n";
    }
    for (int c = 0; c < shape.channels; ++c) {
        const std::string id = "ch" + std::to_string(c) + (c % 3 == 0 ? ".cn" : ".tv");
        // The offset follows c % 3 (+0800, -0500, +0000) and the style follows parity, so channel
        // 3 writes joined "+0800" times and channel 1 separate "-0500" ones.
        const int offset = c % 3 == 0 ? 480 : c % 3 == 1 ? -300 : 0;
        const bool joined = c % 2 == 1;
        std::string block;
        std::string held;  // one programme moved later, so the document is out of order
        int64_t t = shape.first_day;
        // Only the start is checked against the end, so the last programme may stop past the final
        // day.
        const int64_t end = shape.first_day + int64_t{shape.days} * 86400;
        int n = 0;
        while (t < end) {
            // Lengths run from 10 to 120 minutes in 10-minute steps: 600 + (0..11) * 600 seconds.
            const int64_t length = 600 + int64_t{next() % 12} * 600;
            std::string title = std::string(kWords[next() % 16]) + " " + kWords[next() % 16];
            if (n % 9 == 4) title = "<![CDATA[" + title + " <Live>]]>";
            else if (n % 11 == 3) title += " &amp; more &#x1F600;";
            std::string item = "  <programme start=\"" + xmltv_time(t, offset, joined) + "\"";
            // The stop attribute is left out when n % 23 == 17, for example on the eighteenth
            // programme.
            if (n % 23 != 17) item += " stop=\"" + xmltv_time(t + length, offset, joined) + "\"";
            item += " channel=\"" + id + "\">\n";
            item += "    <title lang=\"zh\">" + title + "</title>\n";
            // Every fifth programme, starting with the first, has no description.
            if (n % 5 != 0) {
                std::string desc = "Episode " + std::to_string(n) + " of the &quot;" + kWords[next() % 16] + "&quot; series.";
                if (shape.long_descriptions) {
                    for (int s = 0; s < 6; ++s) {
                        desc += ' ';
                        desc += kWords[next() % 16];
                        desc += " 的故事继续 and the story goes on.";
                    }
                }
                item += "    <desc lang=\"zh\">" + desc + "</desc>\n";
            }
            item += "    <category lang=\"en\">News</category>\n";
            if (n % 6 == 2) item += "    <icon src=\"http://example.invalid/p.png\" />\n";
            item += "  </programme>\n";
            // The programme with n % 13 == 5 is held back and written after the one with n % 13 ==
            // 7, two places late; if the day ends before that, the append after the loop writes it
            // last.
            if (n % 13 == 5) {
                held = item;
            } else {
                block += item;
                if (!held.empty() && n % 13 == 7) {
                    block += held;
                    held.clear();
                }
            }
            // Now and then an overlapping programme inside the previous one.
            if (n % 17 == 8) {
                block += "  <programme start=\"" + xmltv_time(t + 300, offset, joined) + "\" stop=\"" +
                         xmltv_time(t + 420, offset, joined) + "\" channel=\"" + id +
                         "\"><title>Breaking</title></programme>\n";
            }
            // Every n % 19 == 10 adds a half-hour gap before the next start.
            t += length + (n % 19 == 10 ? 1800 : 0);  // an occasional gap
            ++n;
        }
        block += held;
        out += block;
    }
    // Names for the self-closing channels, given by a second element with the same id.
    for (int c = 6; c < shape.channels; c += 7) {
        const std::string id = "ch" + std::to_string(c) + (c % 3 == 0 ? ".cn" : ".tv");
        out += "  <channel id=\"" + id + "\"><display-name>Late " + std::to_string(c) + "</display-name></channel>\n";
    }
    out += "</tv>\n";
    return out;
}

}  // namespace xmltvfixtures
