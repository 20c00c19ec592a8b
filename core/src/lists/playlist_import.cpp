// List import: a list file or text becomes the list answer and fills its list slot.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/utf8.h"
#include "lists/hostmatch.h"
#include "lists/playlist.h"
#include "lists/store.h"

namespace playlist {

namespace {

void member(std::string& out, std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::escape_into(out, value);
}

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
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("errno ") + std::to_string(error);
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string write_list_json(const ParsedList& list) {
    // The answer holds every text of every channel once, plus the keys around them.
    size_t estimate = 64;
    for (const PlaylistChannel& c : list.channels) {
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

std::string import_to_json(uint32_t slot, std::string_view bytes) {
    std::string decoded;
    std::string_view text = bytes;
    if (!utf8::is_valid(bytes)) {
        decoded = utf8::lossy(bytes);
        text = decoded;
    }
    ParsedList list = parse_text(text);
    hostmatch::lookup(list.channels);
    std::string answer = write_list_json(list);
    store::install_list(slot, std::move(list));
    return answer;
}

std::string read_list_file(uint32_t slot, std::string_view path_bytes) {
    const std::string path = utf8::lossy(path_bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return json::error_object("读取 " + path + " 失败：" + reason(errno));
    const FileCloser closer{fd};
    struct stat info {};
    const bool sizeKnown = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (sizeKnown && static_cast<uint64_t>(info.st_size) > kMaxListFileBytes) return json::error_object("文件过大");

    // The size check above covers regular files; anything else is read up to the same cap.
    std::string bytes;
    if (sizeKnown) bytes.reserve(static_cast<size_t>(info.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return json::error_object("读取 " + path + " 失败：" + reason(errno));
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<size_t>(n) > kMaxListFileBytes) return json::error_object("文件过大");
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return import_to_json(slot, bytes);
}

}  // namespace playlist
