// Turning an account's downloaded answers into an M3U list file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/atomic_file.h"
#include "base/textutil.h"
#include "base/utf8.h"
#include "lists/xtream.h"

namespace xtream {

namespace {

// Messages that import_account places in its JSON error answer.
constexpr std::string_view kNotXtream = "不是 Xtream Codes 地址";
constexpr std::string_view kUnreadable = "读不到下载的数据";
constexpr std::string_view kNotApi = "服务器回的不是 Xtream Codes 接口，请检查服务器地址";
constexpr std::string_view kBadStreams = "服务器回的频道列表无法识别";
constexpr std::string_view kCannotWrite = "无法写入列表文件";
// Size at which ListWriter hands its buffer to the file, so the list is written in large pieces
// rather than line by line.
constexpr size_t kWriteBufferBytes = 256 * 1024;

// Visits the elements of a top-level array, or the member values of a top-level object.
template <typename Visit>
bool walk_top_level(std::string_view text, Visit&& visit) {
    // Leading whitespace is skipped to find the bracket, and anything other than '[' or '{'
    // returns false without visiting. The cursor covers the whole text but starts one byte past
    // the bracket, so each elementStart is an offset into the original text. The walk returns true
    // once skip_value yields a None value.
    const std::string_view trimmed = textutil::trim_start(text);
    if (trimmed.empty() || (trimmed[0] != '[' && trimmed[0] != '{')) return false;
    json::Cursor cursor = json::cursor_over(text);
    cursor.position = static_cast<uint64_t>(trimmed.data() - text.data()) + 1;
    cursor.objectWalk = trimmed[0] == '{';
    while (true) {
        json::Value element = json::skip_value(cursor);
        if (element.isNone()) return true;
        visit(element, cursor.elementStart);
    }
}

// Like text_value, but a blank value also counts as absent.
std::optional<std::string_view> non_empty_text(const json::Value* value) {
    auto text = text_value(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::string lower_ascii(std::string_view text) { return textutil::lower(text); }

// Writes the list through one buffer into a temporary file of its own in the target's folder;
// the file replaces the old list only when everything was written.
class ListWriter {
public:
    // The list carries the account's password: readable by the user only.
    explicit ListWriter(const std::string& path) : file_(path, 0600) { buffer_.reserve(kWriteBufferBytes); }
    // False when the temporary file could not be created; nothing should be appended then.
    bool ok() const { return file_.opened(); }
    // Text collects in memory until it reaches kWriteBufferBytes, then goes to the file in one
    // write.
    void append(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= kWriteBufferBytes) flush();
    }
    // The remaining buffer is written before the temporary file replaces the list. The result is
    // false when that replacement fails.
    bool commit() {
        flush();
        return file_.commit();
    }

private:
    void flush() {
        file_.write(buffer_);
        buffer_.clear();
    }

    atomic_file::AtomicWriter file_;
    std::string buffer_;
};

// Takes the status already lowered. An unknown status gives an empty view, and the caller then
// builds a generic message around the status as it was sent.
std::string_view status_message(std::string_view lowered) {
    if (lowered == "banned") return "账号已被封禁";
    if (lowered == "disabled") return "账号已停用";
    if (lowered == "expired") return "账号已到期";
    return {};
}

// A missing value, a non-integer, zero and negatives all become 0.
int64_t positive_or_zero(const json::Value* value) {
    if (!value) return 0;
    const auto number = json::as_i64(*value);
    return number && *number >= 1 ? *number : 0;
}

}  // namespace

// Numbers count too, so an id sent as 12 or as "12" gives the same text.
std::optional<std::string_view> text_value(const json::Value* value) {
    if (!value || (value->kind != json::Kind::String && value->kind != json::Kind::Number)) return std::nullopt;
    return textutil::trim(value->str());
}

// A missing or unreadable file gives nothing, while an empty file gives a Download whose text is
// empty. Valid UTF-8 is read straight from the mapping; otherwise a lossy copy is kept and text()
// returns it.
std::optional<Download> read_download(const std::string& path) {
    MapResult mapped = map_file(path);
    Download download;
    if (!mapped.file) {
        if (mapped.failure != MapFailure::Empty) return std::nullopt;
        return download;
    }
    download.mapping = std::move(*mapped.file);
    if (!utf8::is_valid(download.mapping.bytes())) {
        download.repaired = utf8::lossy(download.mapping.bytes());
        download.use_repaired = true;
    }
    return download;
}

// Linear search in reading order; the first match wins.
std::optional<uint32_t> XtreamCategories::index_of(std::string_view id) const {
    for (const auto& [known, index] : ids) {
        if (known == id) return index;
    }
    return std::nullopt;
}

// Entries lacking an id or a name are skipped, and a repeated id keeps its first name. Each
// accepted category's index is its position in names: ids "5","9","5" give indexes 0 and 1 only.
XtreamCategories read_categories(std::string_view text) {
    XtreamCategories categories;
    walk_top_level(text, [&](const json::Value& element, uint64_t) {
        const auto id = text_value(json::object_get(element, "category_id"));
        const auto name = text_value(json::object_get(element, "category_name"));
        if (!id || !name || categories.index_of(*id)) return;
        categories.ids.emplace_back(std::string(*id), static_cast<uint32_t>(categories.names.size()));
        categories.names.push_back(sanitize_attr(*name));
    });
    return categories;
}

std::optional<std::string> stream_id(const json::Value& stream) {
    const auto id = non_empty_text(json::object_get(stream, "stream_id"));
    if (!id) return std::nullopt;
    return std::string(*id);
}

// For each usable stream, stores its sort keys and the offset where its object starts, so the
// object can be parsed again while the list is written instead of being kept.
std::optional<std::vector<XtreamStream>> index_streams(std::string_view text, const XtreamCategories& categories) {
    std::vector<XtreamStream> streams;
    bool visited = false;
    const bool container = walk_top_level(text, [&](const json::Value& element, uint64_t offset) {
        visited = true;
        if (element.kind != json::Kind::Object) return;
        if (const auto type = text_value(json::object_get(element, "stream_type"))) {
            // A missing or empty stream_type is accepted; any other type outside these three skips
            // the stream.
            if (!type->empty() && *type != "live" && *type != "created_live" && *type != "radio_streams") return;
        }
        if (!stream_id(element)) return;
        // category_id comes first; when it is missing or blank, the first entry of a non-empty
        // category_ids array is used.
        std::optional<std::string_view> category = non_empty_text(json::object_get(element, "category_id"));
        if (!category) {
            const json::Value* list = json::object_get(element, "category_ids");
            if (list && list->kind == json::Kind::Array && !list->items.empty()) category = text_value(&list->items[0]);
        }
        // An unknown category gets kNoCategory, the largest value, so such streams sort after
        // every known category.
        uint32_t index = kNoCategory;
        if (category) index = categories.index_of(*category).value_or(kNoCategory);
        const json::Value* num = json::object_get(element, "num");
        const auto number = num ? json::as_i64(*num) : std::nullopt;
        // A missing or non-integer num sorts last within its category. sequence counts accepted
        // streams and breaks ties, so equal keys keep the server's order.
        streams.push_back({number.value_or(std::numeric_limits<int64_t>::max()), offset, index,
                           static_cast<uint32_t>(streams.size())});
    });
    // An empty array or object gives an empty list, not a failure.
    if (!container && !visited) return std::nullopt;
    return streams;
}

std::vector<std::string> lowercase_strings(const json::Value& array) {
    std::vector<std::string> out;
    if (array.kind != json::Kind::Array) return out;
    for (const auto& item : array.items) {
        if (const auto text = text_value(&item)) out.push_back(lower_ascii(*text));
    }
    return out;
}

bool has_ts(const std::vector<std::string>& formats) {
    return std::find(formats.begin(), formats.end(), "ts") != formats.end();
}

bool has_m3u8(const std::vector<std::string>& formats) {
    return std::find(formats.begin(), formats.end(), "m3u8") != formats.end();
}

// Double quotes become single quotes, and every byte below 0x21 becomes a space, so a value can
// neither close its quoted attribute nor break the line. Bytes of 0x80 and above are left as they
// are.
std::string sanitize_attr(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '"') c = '\'';
        else if (static_cast<uint8_t>(c) < 0x21) c = ' ';
    }
    return out;
}

std::string clean_text(std::string_view text) { return sanitize_attr(textutil::trim(text)); }

// An empty value adds nothing, not even the key.
void append_attr(std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    out += ' ';
    out += key;
    out += "=\"";
    out += sanitize_attr(value);
    out += '"';
}

std::string import_account(std::string_view account_address, const std::string& account_file,
                           const std::string& categories_file, const std::string& streams_file,
                           const std::string& list_file) {
    // Server and credentials for every link come from this address; the downloads decide whether
    // the import goes on and what the list holds.
    const auto account = parse_api_url(account_address);
    if (!account) return json::error_object(kNotXtream);

    const auto account_download = read_download(account_file);
    if (!account_download) return json::error_object(kUnreadable);
    json::Cursor account_cursor = json::cursor_over(account_download->text());
    const json::Value account_json = json::parse_value(account_cursor);
    const json::Value* user_info = json::object_get(account_json, "user_info");
    // An answer without user_info counts as not an API answer. A user_info that is not an object
    // is accepted with default figures.
    if (!user_info) return json::error_object(kNotApi);

    int64_t expires = 0, max_connections = 0, active = 0;
    std::string format = "ts";
    if (user_info->kind == json::Kind::Object) {
        const json::Value* auth = json::object_get(*user_info, "auth");
        // auth 0, sent either as a number or as text, means wrong credentials.
        if (auth && (auth->kind == json::Kind::Number || auth->kind == json::Kind::String) && json::as_i64(*auth) == 0) {
            return json::error_object("用户名或密码错误");
        }
        // Any non-empty status other than "active", compared without case, stops the import;
        // banned, disabled and expired have messages of their own.
        if (const auto status = text_value(json::object_get(*user_info, "status")); status && !status->empty()) {
            const std::string lowered = lower_ascii(*status);
            if (lowered != "active") {
                const std::string_view known = status_message(lowered);
                return json::error_object(known.empty() ? "账号不可用：" + std::string(*status) : std::string(known));
            }
        }
        expires = positive_or_zero(json::object_get(*user_info, "exp_date"));
        max_connections = positive_or_zero(json::object_get(*user_info, "max_connections"));
        active = positive_or_zero(json::object_get(*user_info, "active_cons"));
        if (const json::Value* formats = json::object_get(*user_info, "allowed_output_formats");
            formats && formats->kind == json::Kind::Array) {
            const auto list = lowercase_strings(*formats);
            // ts stays unless the listed formats lack ts but include m3u8: ["M3U8","rtmp"] gives
            // m3u8, while ["rtmp"] or [] give ts.
            format = list.empty() || has_ts(list) ? "ts" : has_m3u8(list) ? "m3u8" : "ts";
        }
    }

    const auto categories_download = read_download(categories_file);
    if (!categories_download) return json::error_object(kUnreadable);
    const XtreamCategories categories = read_categories(categories_download->text());

    const auto streams_download = read_download(streams_file);
    if (!streams_download) return json::error_object(kUnreadable);
    const std::string_view streams_text = streams_download->text();
    auto streams = index_streams(streams_text, categories);
    if (!streams) return json::error_object(kBadStreams);
    // Sorts by category index, then num, then original position, which leaves the uncategorised
    // streams in one block at the end.
    std::sort(streams->begin(), streams->end(), [](const XtreamStream& a, const XtreamStream& b) {
        if (a.category != b.category) return a.category < b.category;
        if (a.num != b.num) return a.num < b.num;
        return a.sequence < b.sequence;
    });

    // The writer is only created after all three downloads have passed their checks.
    ListWriter writer(list_file);
    if (!writer.ok()) return json::error_object(kCannotWrite);
    const std::string user = percent_encode(account->user);
    const std::string pass = percent_encode(account->pass);
    writer.append("#EXTM3U url-tvg=\"" + account->server + "/xmltv.php?username=" + user + "&password=" + pass + "\"\n");
    // Counts category changes along the sorted order, so the kNoCategory block is a group too:
    // categories 0,0,1,none give 3.
    uint64_t groups = 0;
    std::optional<uint32_t> previous_category;
    std::string lines;
    for (const XtreamStream& entry : *streams) {
        if (previous_category != entry.category) ++groups;
        previous_category = entry.category;
        // Each stream is parsed again from its stored offset, which needs streams_download to stay
        // alive until the loop ends.
        json::Cursor cursor = json::cursor_over(streams_text);
        cursor.position = entry.offset;
        const json::Value stream = json::parse_value(cursor);
        const std::string id = stream_id(stream).value_or(std::string());
        lines = "#EXTINF:-1";
        append_attr(lines, "tvg-id", text_value(json::object_get(stream, "epg_channel_id")).value_or(""));
        append_attr(lines, "tvg-logo", text_value(json::object_get(stream, "stream_icon")).value_or(""));
        if (entry.category != kNoCategory && entry.category < categories.names.size()) {
            append_attr(lines, "group-title", categories.names[entry.category]);
        }
        const json::Value* archive = json::object_get(stream, "tv_archive");
        const json::Value* duration = json::object_get(stream, "tv_archive_duration");
        const auto archive_on = archive ? json::as_i64(*archive) : std::nullopt;
        const auto days = duration ? json::as_i64(*duration) : std::nullopt;
        // Catch-up is written only when tv_archive is exactly 1 and at least one day is given,
        // with the days capped at 365.
        if (archive_on == 1 && days && *days >= 1) {
            append_attr(lines, "catchup", "xc");
            append_attr(lines, "catchup-days", std::to_string(std::min<int64_t>(*days, 365)));
        }
        std::string name = clean_text(text_value(json::object_get(stream, "name")).value_or(""));
        // A stream without a usable name is listed under its id.
        if (name.empty()) name = clean_text(id);
        lines += "," + name + "\n";
        // The play address is server/live/user/pass/id.format, with user, pass and id
        // percent-encoded.
        lines += account->server + "/live/" + user + "/" + pass + "/" + percent_encode(id) + "." + format + "\n";
        writer.append(lines);
    }
    if (!writer.commit()) return json::error_object(kCannotWrite);
    // Built by hand: format is always ts or m3u8 and the rest are numbers, so nothing needs
    // escaping.
    return "{\"channels\":" + std::to_string(streams->size()) + ",\"groups\":" + std::to_string(groups) +
           ",\"exp\":" + std::to_string(expires) + ",\"max\":" + std::to_string(max_connections) +
           ",\"active\":" + std::to_string(active) + ",\"format\":\"" + format + "\"}";
}

}  // namespace xtream
