// The list parser must take any text: every channel it answers has to come out as JSON, and
// no request option may carry a control character.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/textutil.h"
#include "base/utf8.h"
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
    return 0;
}
