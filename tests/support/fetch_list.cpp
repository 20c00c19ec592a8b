/*
 * Helps tests that play adaptive streams. parse_requests pulls fetch requests out of the core's
 * answer text by plain string search, one FetchRequest per object starting with {"id":. file_body
 * answers each request from files under a root folder, as a file server would. take copies a
 * string the core returned and hands it back to the core to free.
 */
#include "fetch_list.h"

#include <fstream>
#include <iterator>

#include "orbeline/ffi.h"

namespace testsupport {

uint64_t number_after(const std::string& text, size_t from, const std::string& key) {
    // stoull stops at the first non-digit, so a following comma or brace ends the number.
    return std::stoull(text.substr(text.find(key, from) + key.size()));
}

std::vector<FetchRequest> parse_requests(const std::string& answer) {
    std::vector<FetchRequest> out;
    for (size_t at = answer.find("{\"id\":"); at != std::string::npos; at = answer.find("{\"id\":", at + 1)) {
        FetchRequest r;
        r.id = uint32_t(number_after(answer, at, "{\"id\":"));
        // 11 is the length of "playlist":, so the compare reads the four characters right after
        // the key.
        r.playlist = answer.compare(answer.find("\"playlist\":", at) + 11, 4, "true") == 0;
        const size_t url = answer.find("\"url\":\"", at) + 7;
        r.url = answer.substr(url, answer.find('"', url) - url);
        r.offset = number_after(answer, at, "\"offset\":");
        r.length = number_after(answer, at, "\"length\":");
        const size_t mark = answer.find("\"discontinuity\":", at);
        const size_t next = answer.find("{\"id\":", at + 1);
        // The discontinuity key counts only when it comes before the next request's start;
        // otherwise it belongs to a later request. 16 is the key's length.
        r.discontinuity = mark != std::string::npos && (next == std::string::npos || mark < next) &&
                          answer.compare(mark + 16, 4, "true") == 0;
        out.push_back(r);
    }
    return out;
}

std::optional<std::string> file_body(const std::filesystem::path& root, const std::string& host, const FetchRequest& r) {
    std::ifstream in(root / r.url.substr(host.size()), std::ios::binary);
    if (!in) return std::nullopt;
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Length 0 means the whole file. An offset at or past the end gives an empty body, and substr
    // clamps a range that runs past the end.
    if (r.length == 0) return all;
    if (r.offset >= all.size()) return std::string();
    return all.substr(size_t(r.offset), size_t(r.length));
}

std::string take(char* text) {
    // Null becomes an empty string; the copy is made before the text is freed.
    std::string out = text ? text : "";
    ffi_free_string(text);
    return out;
}

}  // namespace testsupport
