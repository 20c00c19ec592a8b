// Where each session kind keeps what the track, subtitle and caption entries serve: its track
// tables, its bitmap subtitle images and its captions, and the time base they are handed out on.
// The kinds are served unevenly on purpose (an FLV stream lists no tracks but carries captions);
// this is the one place that says so.
#pragma once

#include <cstdint>
#include <deque>

#include "api/session.h"

namespace session {

struct KindMedia {
    // The demuxer whose audio tracks the audio menu lists and its choice switches; null for
    // engines without such a table and for the adaptive kind (`adaptiveAudio`).
    ts::TsDemuxer* audioTracks = nullptr;
    // The adaptive session, which keeps its own audio list and choice.
    dash::Session* adaptiveAudio = nullptr;
    // The demuxer whose subtitle tracks the subtitle menu lists and its choice switches.
    ts::TsDemuxer* subtitleTracks = nullptr;
    // The queue of bitmap subtitle images waiting for the caller, or null.
    std::deque<pgs::SubtitleImage>* images = nullptr;
    // The access-unit builder that finds and decodes closed captions, or null when the kind
    // offers none.
    video::AccessUnitBuilder* captions = nullptr;
    // Subtracted from image and caption times, so that they share the time line of the frames.
    int64_t timeBase = 0;
};

KindMedia media_of(SessionHandle& handle);

}  // namespace session
