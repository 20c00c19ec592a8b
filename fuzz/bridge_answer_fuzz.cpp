// The application's reading of core answers: random text against every decoder. Each must give
// a value, a CoreError or a DecodingError (the list answer exactly as its tree reading gives it),
// and release the answer exactly once (the leak and double-free checks of the sanitizers catch
// a miss).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bridge/CloudSync.h"
#include "bridge/Core.h"

namespace {

char* answer(std::string_view text) {
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

template <class Result>
void check(const Result& result) {
    if (!result.ok() && !result.coreError() && !result.decodingError()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Answers are NUL-terminated texts: the decoders read up to the first NUL.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace ob::Core;
    // The list answer's one-pass reader must answer exactly as the tree reader does.
    {
        const auto read = decodePlaylist(answer(text));
        const auto tree = decodeValue<Raw>(answer(text));
        check(read);
        if (read.ok() != tree.ok()) std::abort();
        if (read.ok() ? !(read.value() == tree.value()) : !(read.failure() == tree.failure())) std::abort();
    }
    check(decodeStats(answer(text)));
    check(decodeNowList(answer(text)));
    check(decodeRange(answer(text)));
    check(decodeDesc(answer(text)));
    check(decodeWindow(answer(text)));
    check(decodeCatchup(answer(text)));
    check(decodeProgramme(answer(text)));
    check(decodeManual(answer(text)));
    check(decodePaste(answer(text)));
    check(decodeSmbFetch(answer(text)));
    check(decodeXtreamAddress(answer(text)));
    check(decodeXtreamAccount(answer(text)));
    check(decodeXtreamURLs(answer(text)));
    check(decodeXtreamInfo(answer(text)));
    check(decodeM3u(answer(text)));
    check(decodeURL(answer(text)));

    // Stored records go through the same strict reader.
    if (const auto value = ob::strict::parse(text)) {
        ob::ManualChannel manual;
        ob::CloudSync::Entry entry;
        ob::CloudSync::Names names;
        ob::CloudSync::Chans chans;
        (void)readAs(*value, manual);
        (void)ob::CloudSync::readAs(*value, entry);
        (void)ob::CloudSync::readAs(*value, names);
        (void)ob::CloudSync::readAs(*value, chans);
    }
    return 0;
}
