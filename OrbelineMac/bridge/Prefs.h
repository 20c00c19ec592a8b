// The user's settings: loaded once from the settings store, answered from memory, observed,
// and written through to the store on every assignment. Safe to read from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/Observation.h"

namespace ob::plat {
class Defaults;
}

namespace ob {

class Prefs {
public:
    // The one instance, over the standard settings store; created on first use.
    static Prefs& shared();

    // Loads every setting from the store (tests make their own over a temporary store).
    explicit Prefs(plat::Defaults& defaults);
    Prefs(const Prefs&) = delete;
    Prefs& operator=(const Prefs&) = delete;

    const ObservationBox& observation() const { return observation_; }

    bool showLatency() const { return read(_showLatency, "showLatency"); }
    bool showLogos() const { return read(_showLogos, "showLogos"); }
    std::string logoLibrary() const { return read(_logoLibrary, "logoLibrary"); }
    std::string preview() const { return read(_preview, "preview"); }
    bool listLayout() const { return read(_listLayout, "listLayout"); }
    std::string engine() const { return read(_engine, "engine"); }
    bool zapFreeze() const { return read(_zapFreeze, "zapFreeze"); }
    bool swipeZap() const { return read(_swipeZap, "swipeZap"); }
    std::string subtitle() const { return read(_subtitle, "subtitle"); }
    bool rtspUdp() const { return read(_rtspUdp, "rtspUdp"); }
    std::string middleTab() const { return read(_middleTab, "middleTab"); }
    bool previewWhilePlaying() const { return read(_previewWhilePlaying, "previewWhilePlaying"); }
    bool ambient() const { return read(_ambient, "ambient"); }
    std::string backgroundAudio() const { return read(_backgroundAudio, "backgroundAudio"); }
    bool deinterlace() const { return read(_deinterlace, "deinterlace"); }
    bool surround() const { return read(_surround, "surround"); }
    std::string aspect() const { return read(_aspect, "aspect"); }

    // The settings this application changes; nothing validates the value.
    void setShowLogos(bool value) { assign(_showLogos, "showLogos", value); }
    void setPreviewWhilePlaying(bool value) { assign(_previewWhilePlaying, "previewWhilePlaying", value); }
    void setZapFreeze(bool value) { assign(_zapFreeze, "zapFreeze", value); }
    void setAmbient(bool value) { assign(_ambient, "ambient", value); }
    void setRtspUdp(bool value) { assign(_rtspUdp, "rtspUdp", value); }
    void setPreview(std::string value) { assign(_preview, "preview", std::move(value)); }
    void setLogoLibrary(std::string value) { assign(_logoLibrary, "logoLibrary", std::move(value)); }
    void setEngine(std::string value) { assign(_engine, "engine", std::move(value)); }
    void setAspect(std::string value) { assign(_aspect, "aspect", std::move(value)); }
    void setSubtitle(std::string value) { assign(_subtitle, "subtitle", std::move(value)); }

    // (stored value, label) pairs of the aspect menu, labels in the current interface language.
    static std::vector<std::pair<std::string, std::string>> aspectChoices();

private:
    template <class T>
    T read(const Tracked<T>& field, std::string_view key) const {
        std::lock_guard hold(mutex_);
        return accessTracked(observation_, key, field);
    }

    void assign(Tracked<bool>& field, std::string_view key, bool value);
    void assign(Tracked<std::string>& field, std::string_view key, std::string value);
    template <class T>
    T store(Tracked<T>& field, std::string_view key, T value);

    ObservationBox observation_;
    plat::Defaults& defaults_;
    // Guards the values: reads come from previews and diagnostics as well as the main thread.
    mutable std::mutex mutex_;
    Tracked<bool> _showLatency;
    Tracked<bool> _showLogos;
    Tracked<std::string> _logoLibrary;
    Tracked<std::string> _preview;
    Tracked<bool> _listLayout;
    Tracked<std::string> _engine;
    Tracked<bool> _zapFreeze;
    Tracked<bool> _swipeZap;
    Tracked<std::string> _subtitle;
    Tracked<bool> _rtspUdp;
    Tracked<std::string> _middleTab;
    Tracked<bool> _previewWhilePlaying;
    Tracked<bool> _ambient;
    Tracked<std::string> _backgroundAudio;
    Tracked<bool> _deinterlace;
    Tracked<bool> _surround;
    Tracked<std::string> _aspect;
};

}  // namespace ob
