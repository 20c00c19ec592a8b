// The answer protocol: two readings of one answer, the error check first.
#include "bridge/Core.h"

#include "bridge/ListAnswer.h"
#include "bridge/NowAnswer.h"

#include <orbeline/ffi.h>

#include <memory>

namespace ob::Core {

namespace {

struct AnswerRelease {
    void operator()(char* answer) const { ffi_free_string(answer); }
};
using OwnedAnswer = std::unique_ptr<char, AnswerRelease>;

template <class Record>
CoreResult<Record> decodeOwned(char* raw) {
    if (!raw) return CoreError{"内核返回空"};
    OwnedAnswer answer(raw);  // released on every path below, exactly once
    try {
        const std::optional<strict::Json> value = strict::parse(answer.get());
        if (value) {
            RawError error;
            // An error check that does not read (not an object, "error" not a text) is dropped.
            if (readAs(*value, error) && error.error) return CoreError{std::move(*error.error)};
            Record record{};
            if (readAs(*value, record)) return record;
        }
        return DecodingError{std::string("answer does not match ") + recordName<Record>()};
    } catch (...) {
        // Allocation failure while copying texts: the answer could not be read.
        return DecodingError{std::string("answer could not be read as ") + recordName<Record>()};
    }
}

template <class Record, class Text>
CoreResult<std::string> decodeText(char* answer, Text Record::*member) {
    CoreResult<Record> record = decodeOwned<Record>(answer);
    if (!record) return record.failure();
    return std::move(record.value().*member);
}

}  // namespace

template <class Record>
CoreResult<Record> decodeValue(char* answer) {
    return decodeOwned<Record>(answer);
}

template CoreResult<Raw> decodeValue<Raw>(char*);
template CoreResult<XtreamInfo> decodeValue<XtreamInfo>(char*);

CoreResult<Raw> decodePlaylist(char* raw) {
    OwnedAnswer answer(raw);  // released once the text is read, whatever the outcome
    return decodePlaylistText(answer.get());
}

CoreResult<Raw> decodePlaylistText(const char* answer) {
    // Read in one pass without a JSON tree; it answers as decodeValue<Raw> does.
    if (!answer) return CoreError{"内核返回空"};
    try {
        ListAnswer read = readListAnswer(answer);
        switch (read.kind) {
            case ListAnswer::Kind::error: return CoreError{std::move(read.error)};
            case ListAnswer::Kind::record: return std::move(read.record);
            case ListAnswer::Kind::mismatch: break;
        }
        return DecodingError{std::string("answer does not match ") + recordName<Raw>()};
    } catch (...) {
        return DecodingError{std::string("answer could not be read as ") + recordName<Raw>()};
    }
}
CoreResult<RawStats> decodeStats(char* a) { return decodeOwned<RawStats>(a); }
CoreResult<std::vector<std::optional<RawNow>>> decodeNowList(char* a) {
    // An array answer is read in one pass; anything else (an error answer, not JSON) the usual way.
    if (a) {
        try {
            if (auto list = readNowAnswer(a)) {
                OwnedAnswer answer(a);
                return std::move(*list);
            }
        } catch (...) {
            // Allocation failure: the tree reading below reports it as it reports its own.
        }
    }
    return decodeOwned<std::vector<std::optional<RawNow>>>(a);
}
CoreResult<RawRange> decodeRange(char* a) { return decodeOwned<RawRange>(a); }
CoreResult<RawDesc> decodeDesc(char* a) { return decodeOwned<RawDesc>(a); }
CoreResult<Window> decodeWindow(char* a) { return decodeOwned<Window>(a); }
CoreResult<RawCatchup> decodeCatchup(char* a) { return decodeOwned<RawCatchup>(a); }
CoreResult<RawProgramme> decodeProgramme(char* a) { return decodeOwned<RawProgramme>(a); }
CoreResult<RawManual> decodeManual(char* a) { return decodeOwned<RawManual>(a); }
CoreResult<RawPaste> decodePaste(char* a) { return decodeOwned<RawPaste>(a); }
CoreResult<RawSmbFetch> decodeSmbFetch(char* a) { return decodeOwned<RawSmbFetch>(a); }
CoreResult<std::string> decodeXtreamAddress(char* a) { return decodeText(a, &RawXtreamAddress::address); }
CoreResult<XtreamAccount> decodeXtreamAccount(char* a) { return decodeOwned<XtreamAccount>(a); }
CoreResult<XtreamURLs> decodeXtreamURLs(char* a) { return decodeOwned<XtreamURLs>(a); }
CoreResult<XtreamInfo> decodeXtreamInfo(char* a) { return decodeOwned<XtreamInfo>(a); }
CoreResult<std::string> decodeM3u(char* a) { return decodeText(a, &RawM3u::m3u); }
CoreResult<std::string> decodeURL(char* a) { return decodeText(a, &RawURL::url); }

}  // namespace ob::Core
