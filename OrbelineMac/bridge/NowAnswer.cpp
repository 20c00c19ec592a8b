#include "bridge/NowAnswer.h"

#include "bridge/AnswerReader.h"

namespace ob::Core {

namespace {

bool readNow(answer::Reader& in, RawNow& now, bool& fits) {
    // Every member is optional; each later copy of a member replaces the earlier.
    bool title = true, start = true, stop = true, next = true, nextStart = true;
    const bool read = in.object([&](std::string_view key) {
        if (key == "title") return in.optionalText(now.title, title);
        if (key == "start") return in.optionalInteger(now.start, start);
        if (key == "stop") return in.optionalInteger(now.stop, stop);
        if (key == "next") return in.optionalText(now.next, next);
        if (key == "next_start") return in.optionalInteger(now.nextStart, nextStart);
        return in.skipValue();
    });
    fits = title && start && stop && next && nextStart;
    return read;
}

}  // namespace

std::optional<std::vector<std::optional<RawNow>>> readNowAnswer(std::string_view text) {
    answer::Reader in(text);
    if (!in.bom() || !in.next('[')) return std::nullopt;
    std::vector<std::optional<RawNow>> list;
    bool fits = true;
    const bool read = in.elements(list, fits, [&](std::optional<RawNow>& element, bool& elementFits) {
        return in.optionalWhen(element, elementFits, [](char c) { return c == '{'; },
                               [&](RawNow& now, bool& nowFits) { return readNow(in, now, nowFits); });
    });
    if (!read || !in.atEnd() || !fits) return std::nullopt;
    return list;
}

}  // namespace ob::Core
