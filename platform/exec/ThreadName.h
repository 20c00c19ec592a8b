// Thread labels are identities in code and logs; the kernel keeps at most 15 bytes of a
// thread's name, so long labels map to short OS names through one table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ob::plat {

// Every label the application gives a thread.
std::span<const std::string_view> knownThreadLabels();

// The OS name for a label: the table's short form, the label itself when it fits, else its
// first 15 bytes.
std::string osThreadName(std::string_view label);

// Names the calling thread; a refusal by the kernel is a programming error and aborts.
void setCurrentThreadName(std::string_view label);

}  // namespace ob::plat
