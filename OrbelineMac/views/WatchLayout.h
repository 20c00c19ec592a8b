// The watch screen's arithmetic: where the 16:9 video box goes, which list entry the playing
// channel is, where a zap lands and where an arrow-key skip lands.
#pragma once

#include <QRect>

#include <optional>
#include <vector>

#include "bridge/Model.h"
#include "library/ScopeChannels.h"

namespace ob {

struct VideoBox {
    QRect frame;     // in the view's coordinates (y grows downwards)
    int margin = 0;  // free points around the box, both directions added
};
// The largest 16:9 box in the area below the top inset, centred there.
VideoBox videoBox(int width, int height, int topInset);

// The playing channel is a list entry when both come from the same list slot and agree in name
// and group; the address is not compared, since the player may play another line's address.
bool sameListEntry(const Channel& entry, const Channel& playing);
std::optional<size_t> listIndexOf(const ChannelList& list, const Channel& playing);
// The entry a zap by step lands on, wrapping at both ends; a playing channel that is not listed
// counts as entry 0. The list must not be empty.
size_t zapIndex(const ChannelList& list, const Channel& playing, int step);

// An arrow-key skip within a catch-up: base + seconds, never before the programme's start and
// never after the earlier of now − 10 s and the programme's stop − 5 s (that bound wins).
TimePoint skipTarget(TimePoint base, double seconds, const Programme& programme, TimePoint now);

// Seconds between two instants as a double.
double secondsBetween(TimePoint from, TimePoint to);
TimePoint addSeconds(TimePoint time, double seconds);

}  // namespace ob
