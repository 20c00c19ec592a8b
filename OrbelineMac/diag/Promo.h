// The notice fetched once per launch after the first playback. The notices work fills in the
// fetch; until then running it presents nothing.
#pragma once

#include <functional>
#include <string>

namespace ob {

class Promo {
public:
    static Promo& shared();

    // True until the first playback of the launch disarms it.
    bool armed = true;

    // Waits, fetches the notice and may hand its text to present, which answers whether it
    // was shown. Main thread.
    void run(std::function<bool(const std::string&)> present);

    // What run does; the notices work (and tests) install it.
    std::function<void(std::function<bool(const std::string&)>)> runner;
};

}  // namespace ob
