// Playlists of the HLS benchmarks, shaped like a CDN's: a VOD media playlist of 6-second
// segments with tokens.
#pragma once

#include <string>

namespace hlsplaylists {

inline std::string vod_playlist(int segments) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int i = 0; i < segments; ++i) {
        text += "#EXTINF:6.006000,\nhttps://cdn.example.com/video/1080p/segment_" + std::to_string(i) + ".ts?token=abc\n";
    }
    return text + "#EXT-X-ENDLIST\n";
}

}  // namespace hlsplaylists
