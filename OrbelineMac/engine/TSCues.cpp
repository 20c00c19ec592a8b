/*
 * Turns JSON and bitmap records into cues and keeps them in TSCueList, sorted by start. add cuts
 * open cues short when a later open cue arrives, then caps the count and bitmap bytes. showing
 * drops ended cues before it looks up the current one, so it changes the list; nextBoundary only
 * reads it.
 */
#include "engine/TSCues.h"

#include <QColorSpace>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace ob {

namespace {
constexpr int64_t kImageCueTicks = 5400000;  // a bitmap shows at most a minute unless replaced
}

std::vector<TSCue> decodeCues(std::string_view json) {
    // Parsing without exceptions: malformed text gives a discarded value, which is no array and so
    // gives no cues.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_array()) return {};
    std::vector<TSCue> cues;
    cues.reserve(parsed.size());
    for (const auto& item : parsed) {
        if (!item.is_object()) return {};
        const auto start = item.find("start"), end = item.find("end"), text = item.find("text");
        if (start == item.end() || end == item.end() || text == item.end() || !start->is_number_integer() ||
            !end->is_number_integer() || !text->is_string())
            return {};
        TSCue cue{start->get<int64_t>(), end->get<int64_t>(), text->get<std::string>(), std::nullopt, std::nullopt};
        if (const auto open = item.find("open"); open != item.end()) {
            if (open->is_boolean()) cue.open = open->get<bool>();
            else if (!open->is_null()) return {};
        }
        cues.push_back(std::move(cue));
    }
    return cues;
}

std::vector<TSCue> decodeCaptionCues(std::string_view json) {
    std::vector<TSCue> cues = decodeCues(json);
    // Only a missing flag becomes true; an explicit false is kept.
    for (auto& cue : cues) cue.open = cue.open.value_or(true);
    return cues;
}

TSCue imageCue(const SubtitleImageRecord& record, int64_t shift, int& sequence) {
    TSCue cue;
    cue.start = shift + record.pts;
    cue.end = cue.start + kImageCueTicks;
    cue.open = true;
    const int64_t width = record.width, height = record.height;
    const auto length = record.pixel_length;
    // The pixel length must cover width × height × 4 bytes and stay within the list's image cap.
    // Otherwise the cue keeps empty text and no image.
    if (width <= 0 || height <= 0 || length > uint64_t(TSCueList::kMaxImageBytes) ||
        length < uint64_t(width * height * 4) || !record.pixels)
        return cue;
    QImage image(int(width), int(height), QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return cue;
    image.setColorSpace(QColorSpace::SRgb);
    for (int row = 0; row < int(height); ++row)
        std::memcpy(image.scanLine(row), record.pixels + size_t(row) * size_t(width) * 4, size_t(width) * 4);
    // Incremented only when a bitmap is made, so an invalid record leaves the count unchanged.
    sequence += 1;
    cue.text = "\xEF\xBF\xBC" + std::to_string(sequence);
    cue.image = CaptionImage{std::move(image), QRect(int(record.x), int(record.y), int(width), int(height)),
                             QSize(int(record.display_width), int(record.display_height))};
    return cue;
}

void TSCueList::add(std::vector<TSCue> cues) {
    if (cues.empty()) return;
    for (auto& cue : cues) {
        if (cue.open.value_or(false)) {
            for (auto& existing : cues_)
                if (existing.open.value_or(false) && existing.start < cue.start && cue.start < existing.end)
                    existing.end = cue.start;
        }
        // Cues without text only cut others and are never stored.
        if (!cue.text.empty()) cues_.push_back(std::move(cue));
    }
    // The sort is stable, so cues with equal starts keep the order they were added in.
    std::stable_sort(cues_.begin(), cues_.end(), [](const TSCue& a, const TSCue& b) { return a.start < b.start; });
    cap();
}

void TSCueList::cap() {
    int64_t total = 0;
    for (const auto& cue : cues_) total += cue.imageBytes();
    size_t drop = 0;
    // Drops cues from the earliest start until both caps hold.
    while (drop < cues_.size() && (cues_.size() - drop > kMaxCues || total > kMaxImageBytes)) {
        total -= cues_[drop].imageBytes();
        ++drop;
    }
    cues_.erase(cues_.begin(), cues_.begin() + long(drop));
}

const TSCue* TSCueList::showing(int64_t now) {
    // Ended cues are removed here, so a later call with an earlier time no longer finds them.
    std::erase_if(cues_, [now](const TSCue& cue) { return cue.end <= now; });
    for (const auto& cue : cues_)
        if (cue.start <= now && now < cue.end) return &cue;
    return nullptr;
}

std::optional<int64_t> TSCueList::nextBoundary(int64_t now) const {
    std::optional<int64_t> best;
    for (const auto& cue : cues_) {
        if (cue.start <= now && now < cue.end) {
            best = cue.end;
            break;
        }
    }
    for (const auto& cue : cues_) {
        if (cue.start > now) {
            // The list is sorted by start, so the first later start is the earliest one.
            if (!best || cue.start < *best) best = cue.start;
            break;
        }
    }
    return best;
}

}  // namespace ob
