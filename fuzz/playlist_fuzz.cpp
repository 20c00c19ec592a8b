// The list parser must take any text: every channel it answers has to come out as JSON, and
// no request option may carry a control character. The file import, read in small windows,
// and the text import must answer exactly what the whole-text parser gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/textutil.h"
#include "base/utf8.h"
#include "lists/hostmatch.h"
#include "lists/playlist.h"
#include "lists/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const playlist::ParsedList list = playlist::parse_text(text);
    for (const auto& channel : list.channels) {
        if (textutil::has_control(channel.ua) || textutil::has_control(channel.referer)) std::abort();
        if (channel.shift_s < -86400 || channel.shift_s > 86400) std::abort();
    }
    const std::string answer = playlist::write_list_json(list);
    if (!utf8::is_valid(answer)) std::abort();
    const auto compact = store::CompactStore::build(list);
    for (size_t i = 0; i < compact->size(); ++i) {
        const auto record = store::channel_record(*compact, i);
        if (!record || record->url != list.channels[i].url) std::abort();
    }
    playlist::parse_extinf_attrs(text);

    // The raw bytes as a file, in windows of 1 to 64 bytes chosen by the input.
    const int fd = memfd_create("list", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
        const size_t window = size ? 1 + data[size - 1] % 64 : 1;
        playlist::ParsedList whole = playlist::parse_text(text);
        hostmatch::lookup(whole.channels);
        char* answer = playlist::read_list_file(1, "/proc/self/fd/" + std::to_string(fd), window).release();
        if (playlist::write_list_json(whole) != answer) std::abort();
        std::free(answer);
        // The text entry reads the same bytes whole and must answer the same.
        const auto text_answer = playlist::import_to_json(1, std::string_view(reinterpret_cast<const char*>(data), size));
        if (playlist::write_list_json(whole) != text_answer.view()) std::abort();
    }
    close(fd);
    return 0;
}
