// Importing a downloaded XMLTV file: parse it into its cache file, install it in the slot
// and in every slot that names the same cache file.
#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "guide/epg.h"
#include "guide/store_guides.h"

namespace epg {

// Errors come back as a JSON error object. On success, the slot being imported and every slot that
// lists cache_path get a fresh guide set built and installed. All of this happens under the store
// mutex. The elapsed milliseconds go into the returned match stats.
std::string load_guide_file(uint32_t slot_number, const std::string& guide_path, const std::string& cache_path,
                            int64_t now, int64_t days) {
    const auto started = std::chrono::steady_clock::now();
    GuideFileResult read = import_guide_file(guide_path, cache_path, now, days);
    if (!read.guide) return json::error_object(read.error);
    const std::shared_ptr<const Guide> kept = std::move(read.guide);

    store::ListStore& store = store::list_store();
    {
        std::lock_guard lock(store.mutex);
        store::ListSlot& importing = store::slot(store, slot_number);
        auto& files = importing.guide_files;
        // A slot that already lists this cache file keeps its other files; otherwise its list
        // becomes just this file.
        if (std::find(files.begin(), files.end(), cache_path) == files.end()) files = {cache_path};
        const std::vector<store::GuidePart> fresh = {{cache_path, kept}};
        for (uint32_t number = 0; number < store.slots.size(); ++number) {
            store::ListSlot& slot = store.slots[number];
            // An empty cache_path matches no slot, so only the importing slot is rebuilt.
            const bool names_it = !cache_path.empty() &&
                                  std::find(slot.guide_files.begin(), slot.guide_files.end(), cache_path) != slot.guide_files.end();
            if (number != slot_number && !names_it) continue;
            if (auto set = store::build_guide_set(store, number, fresh, now)) store::install_guide(slot, std::move(set));
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return ffi::guide_match_stats(slot_number, static_cast<uint64_t>(ms.count()));
}

}  // namespace epg
