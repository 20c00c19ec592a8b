/*
 * Builds Chinese display names for audio and subtitle tracks, and picks the track whose label best
 * matches a preference. Language codes map through a fixed table to names, with a channel-layout
 * word for audio. Repeated labels get a number. When picking, labels are parsed back: the
 * numbering and the hearing-impaired suffix are stripped, then the language is scored. The
 * suffixes written by language_display_name, subtitle_label and number_repeated_labels are the
 * same texts parse_label strips, so a change to one has to be matched in the other.
 */
#include "demux/subpick.h"

#include <algorithm>

namespace subpick {
namespace {

// Entries with fewer than five codes leave the trailing slots default-constructed;
// table_language_name skips them.
struct LanguageEntry {
    std::string_view codes[5];
    std::string_view name;
};

// Codes are matched exactly; the lists are short, so a linear walk is enough.
constexpr LanguageEntry kLanguages[] = {
    {{"zh", "chi", "zho", "chn", "chs"}, "中文"},
    {{"cmn", "man"}, "国语"},
    {{"yue", "can", "cnt", "cht"}, "粤语"},
    {{"ov", "qaa", "org", "ori", "orig"}, "原声"},
    {{"en", "eng"}, "英语"},
    {{"ja", "jp", "jpn"}, "日语"},
    {{"ko", "kor"}, "韩语"},
    {{"fr", "fre", "fra"}, "法语"},
    {{"de", "ger", "deu"}, "德语"},
    {{"es", "spa"}, "西班牙语"},
    {{"pt", "por"}, "葡萄牙语"},
    {{"it", "ita"}, "意大利语"},
    {{"ru", "rus"}, "俄语"},
    {{"ar", "ara"}, "阿拉伯语"},
    {{"th", "tha"}, "泰语"},
    {{"vi", "vie"}, "越南语"},
    {{"tib", "bod"}, "藏语"},
    {{"uig"}, "维吾尔语"},
    {{"mon"}, "蒙古语"},
    {{"kaz"}, "哈萨克语"},
    {{"nan"}, "闽南语"},
    {{"aud", "nar", "dsc"}, "解说"},
    {{"und", "mis", "mul", "zxx"}, ""},
};

// Only ASCII letters change, so the bytes of multi-byte UTF-8 text pass through as they are.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string table_language_name(std::string_view code) {
    // An empty code gives an empty name, so language_name then shows only the layout word.
    if (code.empty()) return {};
    for (const auto& entry : kLanguages)
        for (std::string_view known : entry.codes)
            if (!known.empty() && known == code) return std::string(entry.name);
    return ascii_upper(code);
}

std::string layout_word(uint32_t channels, bool dualChannel, CodecKind codec) {
    // For AC-3 and E-AC-3 these words take precedence over the dual-channel flag.
    if (codec == CodecKind::Ac3 || codec == CodecKind::Eac3) {
        switch (channels) {
            case 1: return "杜比单声道";
            case 2: return "杜比立体声";
            case 6: return "杜比 5.1";
            case 8: return "杜比 7.1";
            default: return "杜比";
        }
    }
    if (dualChannel) return "双语";
    switch (channels) {
        case 0: return {};
        case 1: return "单声道";
        case 2: return "立体声";
        case 6: return "5.1 环绕声";
        case 8: return "7.1 环绕声";
        // For example, 4 channels give "4 声道".
        default: return std::to_string(channels) + " 声道";
    }
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A language tag such as "en", "zh-Hant" or "zh-Hant-TW".
bool well_formed_tag(std::string_view tag) {
    // The tag is split on '-'. The first piece must be 2 to 3 letters, and each later piece 2 to 8
    // letters or digits. "zh-Hant-TW" passes; "english", "en-" and "-en" fail, the last two on an
    // empty piece.
    size_t start = 0;
    bool first = true;
    while (true) {
        const size_t dash = tag.find('-', start);
        const std::string_view piece = tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (first) {
            if (piece.size() < 2 || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), is_ascii_letter))
                return false;
        } else {
            if (piece.size() < 2 || piece.size() > 8 ||
                !std::all_of(piece.begin(), piece.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); }))
                return false;
        }
        if (dash == std::string_view::npos) return true;
        start = dash + 1;
        first = false;
    }
}

template <typename Label>
std::optional<size_t> pick_by_label(std::span<const Label> labels, std::string_view preference) {
    // A label equal to the preference's full text wins before any parsing.
    for (size_t i = 0; i < labels.size(); ++i)
        if (std::string_view(labels[i]) == preference) return i;
    const ParsedLabel wanted = parse_label(preference);
    // A closed-caption preference takes the first closed-caption label, and nothing else.
    if (wanted.closed_caption) {
        for (size_t i = 0; i < labels.size(); ++i)
            if (parse_label(labels[i]).closed_caption) return i;
        return std::nullopt;
    }
    std::optional<size_t> best;
    int bestScore = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        const ParsedLabel candidate = parse_label(labels[i]);
        if (candidate.closed_caption) continue;
        const int match = language_match(candidate.base, wanted.base);
        if (match == 0) continue;
        // An exact language match scores 20 and the generic Chinese family 10. Add 5 when the
        // hearing-impaired flags agree and 1 for a label that is not hearing-impaired. For "英文",
        // the label "英文（听障）" scores 20 and "英文 2" scores 26. The strict > keeps the earliest label
        // on a tie.
        const int score = 10 * match + (candidate.hearing_impaired == wanted.hearing_impaired ? 5 : 0) +
                          (candidate.hearing_impaired ? 0 : 1);
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    return best;
}

template <typename Label>
std::optional<size_t> pick(std::span<const Label> labels, std::string_view preference) {
    if (preference.empty() || labels.empty()) return std::nullopt;
    constexpr std::string_view kAuto = "@auto:";
    // Maps each automatic preference to the names language_display_name produces. Simplified and
    // Traditional fall back to generic Chinese, and any other tail gives none.
    if (preference.size() >= kAuto.size() && preference.substr(0, kAuto.size()) == kAuto) {
        const std::string_view tail = preference.substr(kAuto.size());
        if (tail == "en") return pick_by_label(labels, "英文");
        if (tail == "zh-Hans") {
            if (auto found = pick_by_label(labels, "简体中文")) return found;
            return pick_by_label(labels, "中文");
        }
        if (tail == "zh-Hant") {
            if (auto found = pick_by_label(labels, "繁体中文")) return found;
            return pick_by_label(labels, "中文");
        }
        return std::nullopt;
    }
    return pick_by_label(labels, preference);
}

}  // namespace

std::string language_name(std::string_view language, uint32_t channels, bool dualChannel, CodecKind codec) {
    const std::string name = table_language_name(language);
    const std::string word = layout_word(channels, dualChannel, codec);
    // A name and a layout word are joined with " · "; otherwise whichever one is non-empty is
    // returned.
    if (!name.empty() && !word.empty()) return name + " · " + word;
    return name.empty() ? word : name;
}

std::string language_display_name(std::string_view language, std::string_view role) {
    // The code is lowercased first, so "ZH-TW" matches "zh-tw" and the table sees lowercase codes.
    const std::string code = ascii_lower(language);
    std::string name;
    if (code.empty() || code == "und") {
        name = "字幕";
    } else if (code == "sc" || code == "chs" || code == "zh-cn" || code == "zh-sg" || code == "zh-hans") {
        name = "简体中文";
    } else if (code == "tc" || code == "cht" || code == "zh-tw" || code == "zh-hk" || code == "zh-mo" ||
               code == "zh-hant") {
        name = "繁体中文";
    } else if (code == "zh" || code == "chi" || code == "zho" || code == "cmn") {
        name = "中文";
    } else if (code == "en" || code == "eng") {
        name = "英文";
    } else {
        name = table_language_name(code);
    }
    // Only the role "caption" adds the hearing-impaired suffix.
    if (role == "caption") name += "（听障）";
    return name;
}

ParsedLabel parse_label(std::string_view label) {
    ParsedLabel parsed;
    if (label == kClosedCaptionLabel) {
        parsed.closed_caption = true;
        return parsed;
    }
    std::string_view rest = label;
    constexpr std::string_view kNumbering = "（字幕 ";
    // Strips the "（字幕 N）" numbering from number_repeated_labels, but only when the label also ends
    // with "）". The cut is made at the first occurrence.
    if (const size_t at = rest.find(kNumbering); at != std::string_view::npos && ends_with(rest, "）"))
        rest = rest.substr(0, at);
    // Strips the " N" appended by subtitle_label, so "英文 2" becomes "英文". The space + 1 < size
    // test stops an empty tail from passing the all-digit check.
    if (const size_t space = rest.rfind(' '); space != std::string_view::npos && space + 1 < rest.size()) {
        const std::string_view tail = rest.substr(space + 1);
        if (std::all_of(tail.begin(), tail.end(), is_ascii_digit)) rest = rest.substr(0, space);
    }
    constexpr std::string_view kHearingImpaired = "（听障）";
    // This runs after the number is stripped, because subtitle_label appends " N" after the
    // suffix. For example, "英文（听障） 2" becomes "英文" with hearing_impaired set.
    if (ends_with(rest, kHearingImpaired)) {
        parsed.hearing_impaired = true;
        rest.remove_suffix(kHearingImpaired.size());
    }
    parsed.base = rest;
    return parsed;
}

int language_match(std::string_view a, std::string_view b) {
    // Returns 1 for generic Chinese against either script in either order. Simplified against
    // Traditional returns 0.
    if (a == b) return 2;
    auto variant = [](std::string_view x) { return x == "简体中文" || x == "繁体中文"; };
    if ((a == "中文" && variant(b)) || (b == "中文" && variant(a))) return 1;
    return 0;
}

std::optional<size_t> pick_label(std::span<const std::string_view> labels, std::string_view preference) {
    return pick(labels, preference);
}

std::optional<size_t> pick_owned_label(std::span<const std::string> labels, std::string_view preference) {
    return pick(labels, preference);
}

std::string subtitle_label(std::span<const SubtitleTrackInfo> tracks, size_t index) {
    if (index >= tracks.size()) return {};
    const SubtitleTrackInfo& track = tracks[index];
    std::string name = language_display_name(track.language, track.hearingImpaired ? "caption" : "");
    // Tracks count as the same when the raw language and the flag are equal, so "en" and "eng" are
    // counted apart even though both show as 英文. ordinal is the 1-based place among them; with
    // three "eng" tracks, index 1 gives "英文 2".
    size_t same = 0, ordinal = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].language != track.language || tracks[i].hearingImpaired != track.hearingImpaired) continue;
        ++same;
        if (i <= index) ++ordinal;
    }
    if (same < 2) return name;
    return name + " " + std::to_string(ordinal);
}

std::vector<std::string> rendition_labels(std::span<const RenditionInfo> renditions) {
    std::vector<std::string> labels;
    labels.reserve(renditions.size());
    for (const auto& r : renditions) {
        const std::string_view role = r.hearingImpaired ? "caption" : "";
        // A rendition's name takes precedence over its language, and a malformed language tag is
        // shown as it is.
        if (!r.name.empty()) {
            labels.push_back(language_display_name(r.name, role));
        } else if (r.language.empty() || well_formed_tag(r.language)) {
            labels.push_back(language_display_name(r.language, role));
        } else {
            labels.emplace_back(r.language);
        }
    }
    auto occurrences = [](const std::vector<std::string>& all, const std::string& label) {
        return std::count(all.begin(), all.end(), label);
    };
    // A label that appears two or more times in the first pass is replaced by its raw language
    // code, when there is one. For example, "en" and "en-GB", both shown as 英文, become distinct
    // and are not numbered.
    std::vector<std::string> second = labels;
    for (size_t i = 0; i < labels.size(); ++i)
        if (occurrences(labels, labels[i]) >= 2 && !renditions[i].language.empty())
            second[i] = std::string(renditions[i].language);
    number_repeated_labels(second);
    return second;
}

void number_repeated_labels(std::vector<std::string>& labels) {
    // Counts are taken on the copy, so rewritten labels do not change later counts. The number is
    // the 1-based place in the whole list: ["英文","中文","英文"] gives "英文（字幕 1）", "中文", "英文（字幕 3）".
    const std::vector<std::string> before = labels;
    for (size_t i = 0; i < labels.size(); ++i)
        if (std::count(before.begin(), before.end(), before[i]) >= 2)
            labels[i] = before[i] + "（字幕 " + std::to_string(i + 1) + "）";
}

// Empty labels become "音轨 N" before duplicates are checked. Repeated non-empty labels get "（音轨
// N）", where N is the place in the whole list.
void number_audio_labels(std::vector<std::string>& labels) {
    const std::vector<std::string> before = labels;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        if (before[i].empty())
            labels[i] = "音轨 " + n;
        else if (std::count(before.begin(), before.end(), before[i]) >= 2)
            labels[i] = before[i] + "（音轨 " + n + "）";
    }
}

}  // namespace subpick
