// List import: a list file or text becomes the list answer and fills its list slot.
#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/answer_text.h"
#include "base/json.h"
#include "base/utf8.h"
#include "lists/hostmatch.h"
#include "lists/playlist.h"
#include "lists/store.h"

namespace playlist {

namespace {

// Appends the comma before the key, so it can only follow a member already written; write_channel
// opens each object with the name for this reason.
void member(std::string& out, std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::escape_into(out, value);
}

// An empty value leaves the key out of the answer entirely, so readers of the answer must treat a
// missing key as empty.
void optional_member(std::string& out, std::string_view key, std::string_view value) {
    if (!value.empty()) member(out, key, value);
}

void string_array(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        json::escape_into(out, items[i]);
    }
    out += ']';
}

// Writes one channel object: name and url always, the other texts only when non-empty, catchup
// only when its kind is not None (with "inferred" marking an inferred kind), drm only when
// present, and the headers of an attached rule last, all inside the same braces.
void write_channel(std::string& out, const PlaylistChannel& c) {
    out += "{\"name\":";
    json::escape_into(out, c.name);
    member(out, "url", c.url);
    optional_member(out, "group", c.group);
    optional_member(out, "logo", c.logo);
    optional_member(out, "ua", c.ua);
    optional_member(out, "referer", c.referer);
    optional_member(out, "tvg_id", c.tvg_id);
    optional_member(out, "tvg_name", c.tvg_name);
    if (c.catchup.kind != catchup::CatchupKind::None) {
        out += ",\"catchup\":{\"days\":";
        out += std::to_string(c.catchup.days);
        if (c.catchup.kind == catchup::CatchupKind::Inferred) out += ",\"inferred\":true";
        out += '}';
    }
    if (c.drm) {
        out += ",\"drm\":{\"type\":";
        json::escape_into(out, c.drm->type);
        optional_member(out, "keys", c.drm->keys);
        optional_member(out, "license", c.drm->license);
        out += '}';
    }
    if (c.rule) hostmatch::write_headers_json(*c.rule, out);
    out += '}';
}

// The system's description of an errno value.
std::string reason(int error) {
    char buffer[256];
    // This form of strerror_r answers a pointer that may point into buffer or to a fixed text, so
    // the pointer, not buffer, is what is read.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("errno ") + std::to_string(error);
}

// Closes the descriptor on every return after a successful open, including the error answers; a
// negative fd is never closed.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Builds the whole answer from a list already in memory; ListImport writes the same shape piece by
// piece instead.
std::string write_list_json(const ParsedList& list) {
    // The answer holds every text of every channel once, plus the keys around them.
    size_t estimate = 64;
    for (const PlaylistChannel& c : list.channels) {
        // The 96 bytes per channel cover keys and punctuation. A channel with a 10-byte name and a
        // 40-byte url adds 146. Escaping can make the text longer, so this is only a reservation
        // hint.
        estimate += 96 + c.name.size() + c.url.size() + c.group.size() + c.logo.size() + c.ua.size() + c.referer.size() +
                    c.tvg_id.size() + c.tvg_name.size();
    }
    std::string out;
    out.reserve(estimate);
    out += '{';
    bool anyRule = false;
    for (const PlaylistChannel& c : list.channels) {
        if (c.rule) {
            anyRule = true;
            break;
        }
    }
    if (anyRule) out += "\"rules\":true,";
    out += "\"epg\":";
    string_array(out, list.epg);
    out += ",\"groups\":";
    string_array(out, list.groups);
    out += ",\"channels\":[";
    for (size_t i = 0; i < list.channels.size(); ++i) {
        if (i) out += ',';
        write_channel(out, list.channels[i]);
    }
    out += "]}";
    return out;
}

namespace {

// The block is sized to the error text exactly, since nothing is appended after it.
answertext::AnswerText error_answer(const std::string& message) {
    const std::string text = json::error_object(message);
    answertext::AnswerText answer(text.size());
    answer.append(text);
    return answer;
}

// Reads a list into its answer and its slot's compact store in one pass: each channel is
// written to the answer and the store as soon as it is read, and nothing else is kept.
class ListImport {
public:
    // The answer is reserved at the text size plus an eighth plus 4096: an 8 MiB list reserves 9
    // MiB and 4 KiB. The rule set is taken once here, so every channel of one import is matched
    // against the same rules.
    explicit ListImport(size_t text_bytes)
        : answer_(text_bytes + text_bytes / 8 + 4096),
          builder_(text_bytes, true),
          rules_(hostmatch::current_header_rules()),
          stream_([this](PlaylistChannel& c) { channel(c); }) {}

    M3uStream& stream() { return stream_; }

    // Runs for each complete channel, from the stream or the TXT parser. The rule is attached
    // before the channel is written, so its headers appear in the answer. piece_ is reused to
    // avoid a new string per channel, and every channel but the first is preceded by a comma.
    void channel(PlaylistChannel& c) {
        if (rules_) hostmatch::lookup(*rules_, c);
        anyRule_ = anyRule_ || c.rule;
        piece_.clear();
        if (count_++) piece_ += ',';
        write_channel(piece_, c);
        answer_.append(piece_);
        builder_.add(c);
    }

    // The list text read whole: M3U through the stream, TXT through the parser.
    void read_text(std::string_view text) {
        // M3U text given whole is fed as one final window, so the stream takes it all in one call.
        const ListText list = list_text(text);
        if (list.m3u) {
            stream_.feed(list.body, true);
            return;
        }
        ParsedList parsed = parse_list(list);
        for (PlaylistChannel& c : parsed.channels) channel(c);
    }

    // The head is prepended only now, because the rules flag and the groups are known only after
    // every channel has been read. After this call the answer has been moved out.
    answertext::AnswerText finish(uint32_t slot, std::vector<std::string> epg) {
        std::string head = "{";
        if (anyRule_) head += "\"rules\":true,";
        head += "\"epg\":";
        string_array(head, epg);
        head += ",\"groups\":";
        string_array(head, builder_.groups());
        head += ",\"channels\":[";
        answer_.prepend(head);
        answer_.append("]}");
        store::install_compact(slot, builder_.finish());
        return std::move(answer_);
    }

private:
    answertext::AnswerText answer_;
    store::CompactStore::Builder builder_;
    std::shared_ptr<const hostmatch::HeaderRuleSet> rules_;
    M3uStream stream_;
    std::string piece_;
    size_t count_ = 0;
    bool anyRule_ = false;
};

// Invalid UTF-8 is repaired first, and the import is sized from the repaired text.
answertext::AnswerText import_whole(uint32_t slot, std::string_view bytes) {
    std::string decoded;
    std::string_view text = bytes;
    if (!utf8::is_valid(bytes)) {
        decoded = utf8::lossy(bytes);
        text = decoded;
    }
    ListImport import(text.size());
    import.read_text(text);
    return import.finish(slot, import.stream().take_epg());
}

}  // namespace

answertext::AnswerText import_to_json(uint32_t slot, std::string_view bytes) { return import_whole(slot, bytes); }

answertext::AnswerText read_list_file(uint32_t slot, std::string_view path_bytes, size_t window_bytes) {
    const std::string path = utf8::lossy(path_bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_answer("读取 " + path + " 失败：" + reason(errno));
    const FileCloser closer{fd};
    struct stat info {};
    // The size is trusted only for a regular file whose fstat succeeded; pipes and devices are
    // capped while reading instead.
    const bool sizeKnown = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (sizeKnown && static_cast<uint64_t>(info.st_size) > kMaxListFileBytes) return error_answer("文件过大");

    // The size check above covers regular files; anything else is read up to the same cap.
    std::string window(std::max<size_t>(window_bytes, 1), '\0');
    size_t filled = 0;
    uint64_t total = 0;
    bool end = false;
    // Reads until the window is full or the file ends, retrying on EINTR. total counts every byte
    // read across all windows, so the cap holds for inputs whose size is unknown.
    const auto fill = [&]() -> std::optional<std::string> {
        while (!end && filled < window.size()) {
            const ssize_t n = ::read(fd, window.data() + filled, window.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return "读取 " + path + " 失败：" + reason(errno);
            }
            if (n == 0) end = true;
            total += static_cast<uint64_t>(n);
            if (total > kMaxListFileBytes) return std::string("文件过大");
            filled += static_cast<size_t>(n);
        }
        return std::nullopt;
    };

    std::optional<ListImport> import;
    bool first = true;
    std::string decoded;
    while (true) {
        if (const auto failure = fill()) return error_answer(*failure);
        const std::string_view bytes(window.data(), filled);
        // Only whole lines are read before the end.
        const size_t lastFeed = bytes.rfind('\n');
        // For example, with 100 bytes filled and the last line feed at 79, linesEnd is 80 and the
        // 20-byte partial line waits for the next window; at the end every byte is taken.
        const size_t linesEnd = end ? filled : lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
        std::string_view text = bytes.substr(0, linesEnd);
        // A line feed never belongs to a UTF-8 sequence, so repairing whole lines by the
        // window repairs them as the whole text would be.
        const bool repaired = !utf8::is_valid(text);
        if (repaired) {
            decoded = utf8::lossy(text);
            text = decoded;
        }
        // The format is decided once, on the first window that holds a whole line, or at the end.
        if (first && (linesEnd > 0 || end)) {
            first = false;
            const ListText head = list_text(text);
            if (!head.m3u) {
                // TXT, or a header further on than the first window: read the whole text.
                std::string whole(window.data(), filled);
                while (!end) {
                    filled = 0;
                    if (const auto failure = fill()) return error_answer(*failure);
                    whole.append(window.data(), filled);
                }
                // The window buffers are freed before parsing so that they do not sit beside the
                // whole text.
                window = std::string();
                decoded = std::string();
                return import_whole(slot, whole);
            }
            // Feeding the body skips the byte-order mark, which only the first window can hold.
            text = head.body;
            import.emplace(sizeKnown ? static_cast<size_t>(info.st_size) : window.size());
        }
        if (!import) {
            // No whole line yet: a longer window.
            window.resize(window.size() * 2);
            continue;
        }
        const size_t taken = import->stream().feed(text, end);
        if (end) break;
        import->stream().keep();
        // The next window: the lines not taken, then the partial line after them.
        const std::string_view carry = text.substr(taken);
        const size_t rest = filled - linesEnd;
        // When text was repaired, the carry lives in decoded rather than in the window, so it is
        // copied to the front instead of moved.
        const size_t carryAt = repaired ? 0 : static_cast<size_t>(carry.data() - window.data());
        // The window must keep room for at least one new byte; with 256 KiB of carry and rest in a
        // 256 KiB window it grows to 512 KiB.
        if (carry.size() + rest >= window.size()) window.resize(std::max(window.size() * 2, carry.size() + rest + 1));
        if (repaired) {
            // rest is moved out of the way first, then the repaired carry is copied in front of
            // it.
            std::memmove(window.data() + carry.size(), window.data() + linesEnd, rest);
            std::memcpy(window.data(), carry.data(), carry.size());
        } else {
            // Unrepaired carry ends exactly at linesEnd, so the carry and the rest are contiguous
            // and one move suffices.
            std::memmove(window.data(), window.data() + carryAt, carry.size() + rest);
        }
        filled = carry.size() + rest;
    }
    return import->finish(slot, import->stream().take_epg());
}

}  // namespace playlist
