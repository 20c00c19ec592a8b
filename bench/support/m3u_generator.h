// A realistic M3U channel list for the import benchmarks: the attribute mix of lists users
// load (provider logos, hundreds of groups, catch-up templates on part of the channels,
// player options, a few DRM entries, names in several scripts), about 315 bytes a channel.
#pragma once

#include <cstdint>
#include <string>

namespace benchlists {

// The text depends only on channels and seed: each channel takes exactly three draws from a
// xorshift state, so equal arguments always give equal text.
inline std::string generate_m3u(size_t channels, uint32_t seed = 7) {
    uint32_t state = seed * 2654435761u + 1;
    const auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    static const char* const kCountries[] = {"USA", "UK", "DE", "FR", "IT", "ES", "中国", "CA", "NL", "PT", "TR", "AR"};
    static const char* const kKinds[] = {"Sports", "Movies", "News", "Kids", "Music", "Documentary", "Entertainment",
                                         "央视频道", "卫视频道", "地方台", "Series", "Religion", "Lifestyle", "4K UHD"};
    static const char* const kNames[] = {"Sport", "Cinema", "News 24", "Kids Club", "Music Hits", "Discovery",
                                         "综合", "新闻", "电影", "体育赛事", "Première", "Noticias", "Ciné+", "Haber"};
    static const char* const kQuality[] = {"", " HD", " FHD", " 4K", " SD", " HEVC"};
    static const char* const kLogoHosts[] = {"https://i.imgur.com/", "https://raw.githubusercontent.com/picons/logos/master/",
                                             "http://logo.provider-cdn.net/picons/", "https://static.epg.example.org/logos/"};
    static const char* const kHosts[] = {"http://line.premium-iptv.example:8080", "http://tv.example-stream.net:80",
                                         "https://cdn-edge3.example-live.com", "http://185.12.44.101:25461"};
    std::string text = "#EXTM3U x-tvg-url=\"https://epg.example.org/guide.xml.gz,https://epg2.example.org/epg.xml\" "
                       "catchup=\"append\" catchup-days=\"7\"\n";
    // The string is sized above the typical channel length so that it rarely reallocates while
    // growing.
    text.reserve(channels * 330 + 256);
    for (size_t i = 0; i < channels; ++i) {
        // Bit fields of this one draw choose most attributes: the low bits pick the country, bits
        // from 4 the kind, from 8 the name, from 12 the quality, and the higher bits the optional
        // attributes.
        const uint32_t r = next();
        const std::string country = kCountries[r % 12];
        const std::string kind = kKinds[(r >> 4) % 14];
        // base always has a space before its number, e.g. "News 24 5" for i 5, and the tvg-id
        // below cuts at the first space.
        const std::string base = std::string(kNames[(r >> 8) % 14]) + " " + std::to_string(i % 997);
        const std::string name = country + ": " + base + kQuality[(r >> 12) % 6];
        const std::string n = std::to_string(100000 + i);
        const bool useExtGroup = (r >> 16) % 15 == 0;
        text += "#EXTINF:-1 tvg-id=\"";
        // One channel in nine gets an empty tvg-id; the others join the name's first word, the
        // number and the country, e.g. "News100005.UK".
        if ((r >> 20) % 9 != 0) text += base.substr(0, base.find(' ')) + n + "." + country + "\"";
        else text += "\"";
        text += " tvg-name=\"" + name + "\" tvg-logo=\"" + kLogoHosts[(r >> 22) % 4] + "256x256/ch" + n + "_" +
                std::to_string(r % 1000) + ".png\"";
        if (r % 3 == 0) text += " tvg-chno=\"" + std::to_string(i % 2000 + 1) + "\"";
        // About one channel in fifteen carries its group on an #EXTGRP line instead of a
        // group-title attribute.
        if (!useExtGroup) text += " group-title=\"" + country + " | " + kind + "\"";
        // One channel in four gets a catch-up template with 1 to 7 days.
        if ((r >> 24) % 4 == 0) {
            text += " catchup=\"default\" catchup-days=\"" + std::to_string(1 + (r >> 26) % 7) +
                    "\" catchup-source=\"" + kHosts[(r >> 28) % 4] + "/timeshift/user/pass/{duration}/{Y}-{m}-{d}:{H}-{M}/" +
                    n + ".ts\"";
        }
        if ((r >> 27) % 31 == 0) text += " tvg-shift=\"-1\"";
        text += "," + name + "\n";
        if (useExtGroup) text += "#EXTGRP:" + country + " " + kind + "\n";
        if ((r >> 3) % 10 == 0) text += "#EXTVLCOPT:http-user-agent=Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/537.36\n";
        if ((r >> 5) % 23 == 0) text += "#EXTVLCOPT:http-referrer=https://portal.example-iptv.net/\n";
        // This uses a separate draw, so the clear-key entries stay near one in 200 whatever r
        // held.
        if (next() % 200 == 0) {
            text += "#KODIPROP:inputstream.adaptive.license_type=clearkey\n"
                    "#KODIPROP:inputstream.adaptive.license_key=0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210\n";
        }
        // A third draw picks the stream address: one in three is an HLS playlist with a token, and
        // the rest are a .ts path with a four-digit user and a five-digit password.
        const uint32_t u = next();
        if (u % 3 == 0) {
            text += std::string(kHosts[(u >> 4) % 4]) + "/live/hls/" + n + "/index.m3u8?token=" + std::to_string(u) + "a9f3c2e1d0";
        } else {
            text += std::string(kHosts[(u >> 4) % 4]) + "/live/user" + std::to_string(u % 9000 + 1000) + "/pw" +
                    std::to_string((u >> 8) % 90000 + 10000) + "/" + n + ".ts";
        }
        // About one address in twenty gets request headers appended after a pipe.
        if (u % 20 == 7) text += "|User-Agent=VLC/3.0.18&Referer=https%3A%2F%2Fportal.example.net%2F";
        text += '\n';
    }
    return text;
}

}  // namespace benchlists
