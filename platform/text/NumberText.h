// Numbers in the application's fixed texts (bit rates, frame and sample rates, scale factors),
// written as the C locale writes them: a full stop, never the process locale's decimal comma.
#pragma once

#include <string>

namespace ob::plat {

// printf's "%.<decimals>f" in the C locale; decimals is held within 0 to 17.
std::string fixedText(double value, int decimals);
// printf's "%g" in the C locale.
std::string generalText(double value);
// The shortest "%g"-style text that reads back as the same value.
std::string shortestText(double value);

}  // namespace ob::plat
