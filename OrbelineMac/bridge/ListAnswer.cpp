#include "bridge/ListAnswer.h"

#include "bridge/AnswerReader.h"

namespace ob::Core {

namespace {

using answer::Reader;

bool readChannel(Reader& in, RawChannel& channel, bool& fits) {
    if (!in.next('{')) {
        fits = false;
        return in.skipValue();
    }
    // Required members start out missing; each later copy of a member replaces the earlier.
    bool name = false, url = false, group = true, logo = true, ua = true, referer = true, headers = true, rule = true,
         drm = true;
    const bool read = in.object([&](std::string_view key) {
        if (key == "name") return in.text(channel.name, name);
        if (key == "url") return in.text(channel.url, url);
        if (key == "group") return in.optionalText(channel.group, group);
        if (key == "logo") return in.optionalText(channel.logo, logo);
        if (key == "ua") return in.optionalText(channel.ua, ua);
        if (key == "referer") return in.optionalText(channel.referer, referer);
        if (key == "headers") {
            return in.optional(channel.headers, headers, '[', [&](auto& pairs, bool& pairsFit) {
                return in.elements(pairs, pairsFit, [&](auto& pair, bool& pairFits) { return in.texts(pair, pairFits); });
            });
        }
        if (key == "rule") return in.optionalText(channel.rule, rule);
        if (key == "drm") {
            return in.optional(channel.drm, drm, '{', [&](RawChannel::RawDrm& keys, bool& keysFit) {
                keysFit = true;
                return in.object([&](std::string_view member) {
                    return member == "keys" ? in.optionalText(keys.keys, keysFit) : in.skipValue();
                });
            });
        }
        return in.skipValue();
    });
    fits = name && url && group && logo && ua && referer && headers && rule && drm;
    return read;
}

}  // namespace

ListAnswer readListAnswer(std::string_view text) {
    ListAnswer answer;
    Reader in(text);
    if (!in.bom() || !in.next('{')) return answer;
    bool errorIsText = false, groups = true, channels = true, epg = true;
    const bool read = in.object([&](std::string_view key) {
        // An error member of another type is no error answer.
        if (key == "error") return in.text(answer.error, errorIsText);
        if (key == "groups") return in.optionalTexts(answer.record.groups, groups);
        if (key == "channels") {
            return in.optional(answer.record.channels, channels, '[', [&](auto& list, bool& listFits) {
                // Room for every channel up front: growing a vector of several hundred thousand
                // channels moves them all again and again. Each channel has one address member;
                // the count is only a capacity, so the same bytes elsewhere cost room, no more.
                list.reserve(in.countAhead(R"("url":)"));
                return in.elements(list, listFits, [&](RawChannel& channel, bool& channelFits) {
                    return readChannel(in, channel, channelFits);
                });
            });
        }
        if (key == "epg") return in.optionalTexts(answer.record.epg, epg);
        return in.skipValue();
    });
    if (!read || !in.atEnd()) return ListAnswer{};
    if (errorIsText) answer.kind = ListAnswer::Kind::error;
    else if (groups && channels && epg) answer.kind = ListAnswer::Kind::record;
    return answer;
}

}  // namespace ob::Core
