// The remote notice: at most once per launch, 5 s after playback first runs, the stored notice
// document is refreshed when the last check is six hours old, and a notice due now, not shown
// before and with a text in the interface language (or English) goes to the presenter. No window
// of this application installs a presenter, so here the run never starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace ob {

class Promo {
public:
    using Present = std::function<bool(const std::string& text)>;

    static Promo& shared();

    // True until the first playback of the launch disarms it.
    bool armed = true;

    // Waits 5 s, fetches when due, and hands a due notice to present, which answers whether it
    // showed it. Main thread; each outcome writes one "活动提示：" line to standard output, and
    // then done (when given) runs.
    void run(Present present, std::function<void()> done = {});
    // Refreshes the stored document when the last completed check is 6 h old; then calls done.
    // Main thread, and done runs there.
    void fetchIfDue(std::function<void()> done);
    // The (id, text) of the notice to show now, or none.
    std::optional<std::pair<std::string, std::string>> pending() const;

    // Shortens the 5 s wait of a run (tests).
    double startDelaySeconds = 5;
};

}  // namespace ob
