// The list answer read in one pass from its text straight into its records. A list answer can
// hold hundreds of thousands of channels, far too many to build a JSON tree of first; this reads
// exactly as the tree-based answer reading does: the same JSON grammar (numbers that overflow,
// bad escapes and malformed UTF-8 refused), the error answer first, the record's types strictly,
// unknown members skipped and the last of repeated members counting.
#pragma once

#include <string>
#include <string_view>

#include "bridge/CoreRecords.h"

namespace ob::Core {

struct ListAnswer {
    enum class Kind { record, error, mismatch };
    Kind kind = Kind::mismatch;  // mismatch: not JSON, or JSON not of the record's shape
    Raw record;                  // when kind is record
    std::string error;           // when kind is error: the error answer's message
};

// Throws only std::bad_alloc.
ListAnswer readListAnswer(std::string_view text);

}  // namespace ob::Core
