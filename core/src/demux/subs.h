// Text and picture subtitles of the adaptive sessions: the line cleaning shared by the text
// readers, and the subtitle output a session keeps until the entries take it: text cues,
// the ring of recently delivered cues that suppresses repeats, and the queue of pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "demux/pgs.h"

namespace subs {

// Lines of a text, split at "\n".
struct LineReader {
    std::string_view rest;
    bool done = false;
};

// The next line, a trailing "\r" dropped; nothing at the end.
std::optional<std::string_view> next_line(LineReader& reader);
// Every run of Unicode white space becomes one space; white space at both ends goes.
std::string collapse_space(std::string_view text);
// The next line that is not empty once collapsed, in its collapsed form.
std::optional<std::string> next_collapsed_line(LineReader& reader);

// Segments repeat the cues near their edges: a cue whose start and key were delivered
// recently is not delivered again.
struct RecentCue {
    int64_t start = 0;
    std::string key;
};

struct SessionTextCue {
    std::string text;
    int64_t start = 0;  // 90 kHz
    int64_t end = 0;
};

inline constexpr size_t kMaxWaitingCues = 500;         // a caller that stops polling loses the oldest
inline constexpr size_t kMaxWaitingImages = 15;        // room is made below this before a picture is added
inline constexpr size_t kMaxImageBytes = 33554432;     // 32 MiB of waiting pixels
inline constexpr size_t kDashRecentCues = 64;

struct SubtitleOutput {
    explicit SubtitleOutput(size_t recentCapacity = kDashRecentCues) : recent_capacity(recentCapacity) {}
    std::deque<SessionTextCue> cues;  // oldest first, at most kMaxWaitingCues
    std::deque<RecentCue> recent;     // oldest first, at most recent_capacity
    std::deque<pgs::SubtitleImage> images;
    size_t recent_capacity;
};

// The repeat key of a picture: its PNG bytes hashed, so two different pictures that start
// together are both shown even when their files have the same length.
std::string image_key(std::span<const uint8_t> png);

bool seen_recently(const SubtitleOutput& out, int64_t start, std::string_view key);
// Records a delivered cue, dropping the oldest entry when the ring is full.
void remember(SubtitleOutput& out, int64_t start, std::string key);

// Adds a text cue unless its start and text were delivered recently; false for a repeat.
bool add_text_cue(SubtitleOutput& out, std::string text, int64_t start, int64_t end);

// Queues a picture and, right after it, the clearing image at `end`; first makes room so the
// queue stays within its count and pixel-byte limits. The caller has remembered its key.
void add_picture(SubtitleOutput& out, pgs::SubtitleImage picture, int64_t end);

// Empties the text, the ring and the pictures: a new subtitle track starts from nothing.
void clear(SubtitleOutput& out);

// The waiting cues, taken out of the output.
std::vector<SessionTextCue> take_cues(SubtitleOutput& out);
// A 33-bit time stamp moved by whole wraps of 2^33 so it lies within 2^32 of the reference.
int64_t near_reference(int64_t start, int64_t reference);

// [{"start":S,"end":E,"text":T},...] without white space.
std::string cues_json(std::span<const SessionTextCue> cues);

}  // namespace subs
