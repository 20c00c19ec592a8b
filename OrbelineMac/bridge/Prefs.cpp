#include "bridge/Prefs.h"

#include <algorithm>
#include <initializer_list>

#include "bridge/I18n.h"
#include "platform/store/Defaults.h"

namespace ob {

namespace {

// A stored boolean (true, false, 0 or 1); anything else gives the default.
bool storedFlag(const plat::Defaults& store, std::string_view key, bool fallback) {
    return store.storedBool(key).value_or(fallback);
}

std::string anyText(const plat::Defaults& store, std::string_view key, std::string_view fallback) {
    return store.string(key).value_or(std::string(fallback));
}

std::string acceptedText(const plat::Defaults& store, std::string_view key, std::string_view fallback,
                         std::initializer_list<std::string_view> accepted) {
    const std::optional<std::string> stored = store.string(key);
    if (stored && std::ranges::find(accepted, std::string_view(*stored)) != accepted.end()) return *stored;
    return std::string(fallback);
}

}  // namespace

Prefs& Prefs::shared() {
    static Prefs instance(plat::Defaults::standard());
    return instance;
}

Prefs::Prefs(plat::Defaults& defaults)
    : observation_(ObservationBox::standard()),
      defaults_(defaults),
      _showLatency{storedFlag(defaults, "showLatency", false)},
      _showLogos{storedFlag(defaults, "showLogos", true)},
      _logoLibrary{anyText(defaults, "logoLibrary", "")},
      _preview{anyText(defaults, "preview", "off")},
      _listLayout{defaults.lenientBool("listLayout")},
      _engine{anyText(defaults, "engine", "nativemedia")},
      _zapFreeze{defaults.lenientBool("zapFreeze")},
      _swipeZap{defaults.lenientBool("swipeZap")},
      _subtitle{anyText(defaults, "subtitle", "")},
      _rtspUdp{defaults.lenientBool("rtspUdp")},
      _middleTab{acceptedText(defaults, "middleTab", "fav", {"profiles", "history"})},
      _previewWhilePlaying{storedFlag(defaults, "previewWhilePlaying", true)},
      _ambient{storedFlag(defaults, "ambient", true)},
      _backgroundAudio{acceptedText(defaults, "backgroundAudio", "route", {"off", "always"})},
      _deinterlace{storedFlag(defaults, "deinterlace", true)},
      _surround{defaults.lenientBool("surround")},
      _aspect{acceptedText(defaults, "aspect", "auto", {"16:9", "4:3", "fill", "zoom"})} {}

template <class T>
T Prefs::store(Tracked<T>& field, std::string_view key, T value) {
    {
        std::unique_lock hold(mutex_);
        if (field.value != value) {
            // Observers are called outside the lock, before the new value is in place, so they
            // may read the settings themselves.
            hold.unlock();
            observation_.registrar->willSet(key);
            hold.lock();
        }
        field.value = std::move(value);
    }
    return read(field, key);
}

void Prefs::assign(Tracked<bool>& field, std::string_view key, bool value) {
    // Written through on every assignment, also when the value did not change.
    defaults_.set(key, store(field, key, value));
}

void Prefs::assign(Tracked<std::string>& field, std::string_view key, std::string value) {
    defaults_.set(key, store(field, key, std::move(value)));
}

std::vector<std::pair<std::string, std::string>> Prefs::aspectChoices() {
    return {{"auto", tr("自动")}, {"16:9", "16:9"}, {"4:3", "4:3"}, {"fill", tr("拉伸铺满")}, {"zoom", tr("裁切铺满")}};
}

}  // namespace ob
