/*
 * Carries out the core scheduler's plans: show and hide report the visible cards, and tick asks
 * for a JSON plan. From that plan it starts and cancels grabs through the loader and arms a
 * wake-up for the next tick; jobFinished reports each result back and ticks again. Cards are
 * integers given out per channel URL, each with a lazily made Slot for its picture, while lru_ and
 * imageBytes_ keep the cache within kMaxPictures and kMaxPictureBytes and tell the scheduler of
 * each picture dropped. applyPauseRules folds setting, playback, background, quiet time and
 * network path into a scheduler mode. Every callback the store registers holds only a weak
 * reference to it.
 */
#include "previews/PreviewStore.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "bridge/Prefs.h"
#include "platform/diag/SystemLog.h"
#include "platform/exec/MainQueue.h"
#include "platform/media/FrameImage.h"
#include "platform/store/Defaults.h"
#include "platform/ui/AppVisibility.h"
#include "platform/ui/QtNetworkPath.h"
#include "network/LatencyStore.h"
#include "previews/PreviewLoader.h"

namespace ob {

namespace {

// Frees strings the core returns; used as a unique_ptr deleter.
struct CoreText {
    void operator()(char* text) const { ffi_free_string(text); }
};

// The plan of one tick; nothing when the answer does not have the three keys of their types.
struct Actions {
    // Each entry is read as [card, job]; tick skips entries of any other length.
    std::vector<std::vector<uint64_t>> start;
    std::vector<uint64_t> cancel;
    // Delay in ms until the next tick; a negative value arms no wake-up.
    int64_t wake = -1;
};

std::optional<Actions> decodeActions(const char* text) {
    // Parsed without exceptions: malformed text yields a discarded value instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto start = json.find("start"), cancel = json.find("cancel"), wake = json.find("wake");
    if (start == json.end() || !start->is_array() || cancel == json.end() || !cancel->is_array() ||
        wake == json.end() || !wake->is_number_integer())
        return std::nullopt;
    Actions actions;
    // One element of the wrong type rejects the whole plan, such as a negative number in a start
    // entry, since it is not unsigned. {"start":[[3,17]],"cancel":[],"wake":250} starts job 17 on
    // card 3 and ticks again in 250 ms.
    for (const auto& entry : *start) {
        if (!entry.is_array()) return std::nullopt;
        std::vector<uint64_t> numbers;
        for (const auto& number : entry) {
            if (!number.is_number_unsigned()) return std::nullopt;
            numbers.push_back(number.get<uint64_t>());
        }
        actions.start.push_back(std::move(numbers));
    }
    for (const auto& job : *cancel) {
        if (!job.is_number_unsigned()) return std::nullopt;
        actions.cancel.push_back(job.get<uint64_t>());
    }
    actions.wake = wake->get<int64_t>();
    return actions;
}

// The failure text a waiting refresh hears: the summary without its trailing timing.
std::string failureText(const std::string& summary) {
    // Cut at the last full-width comma, so "A，B，C" becomes "A，B"; a summary without one yields a
    // fixed fallback text.
    static const std::string kComma = "，";
    const size_t last = summary.rfind(kComma);
    if (last == std::string::npos) return "未截取到画面";
    return summary.substr(0, last);
}

}  // namespace

std::shared_ptr<PreviewStore> PreviewStore::make(Dependencies dependencies) {
    // The constructor is private and start() needs weak_from_this, which works only once a
    // shared_ptr owns the store, so creation and start happen together here.
    std::shared_ptr<PreviewStore> store(new PreviewStore(std::move(dependencies)));
    store->start();
    return store;
}

PreviewStore& PreviewStore::shared() {
    // Built once on first use as a function-local static, with the system loader, latency store,
    // clock and network path.
    static const std::shared_ptr<PreviewStore> store = [] {
        Dependencies dependencies;
        dependencies.loader = PreviewLoader::make();
        dependencies.latency = &LatencyStore::shared();
        dependencies.clock = &plat::systemClock();
        dependencies.makeNetworkPath = [] { return plat::makeSystemNetworkPath(); };
        return make(std::move(dependencies));
    }();
    return *store;
}

PreviewStore::PreviewStore(Dependencies dependencies) : deps_(std::move(dependencies)), sched_(ffi_sched_create()) {
    // Without a scheduler the store cannot work at all, so the process stops.
    if (!sched_) std::abort();
    if (!deps_.clock) deps_.clock = &plat::systemClock();
}

PreviewStore::~PreviewStore() {
    // Pending wake-up and quiet-time work are cancelled, and the latency and loader callbacks are
    // unregistered.
    wake_.cancel();
    quietWork_.cancel();
    if (deps_.latency) deps_.latency->setPlayingObserver(nullptr);
    if (deps_.loader) deps_.loader->setOnFinish(nullptr);
}

void PreviewStore::start() {
    // Only a positive stored value sets the limit, capped to int32; otherwise the scheduler's
    // limit is left as it is.
    const int64_t concurrency = plat::Defaults::standard().integer("previewConcurrency").value_or(0);
    if (concurrency > 0) ffi_sched_set_limits(sched_.get(), int32_t(std::min<int64_t>(concurrency, INT32_MAX)), 0, 0, 0);
    std::weak_ptr<PreviewStore> weak = weak_from_this();
    if (deps_.loader) {
        deps_.loader->setOnFinish([weak](uint64_t job, PreviewResult result) {
            // Results are posted to the main queue, where the store's state is kept.
            plat::MainQueue::post([weak, job, result = std::move(result)]() mutable {
                if (auto store = weak.lock()) store->jobFinished(job, std::move(result));
            });
        });
    }
    if (deps_.latency) {
        deps_.latency->setPlayingObserver([weak] {
            if (auto store = weak.lock()) store->applyPauseRules();
        });
    }
    // Every change of the preview setting re-applies the rules; the first run applies them
    // now, so a store that starts with previews off never grabs.
    keepObserving(weak, [weak] {
        (void)Prefs::shared().preview();
        if (auto store = weak.lock()) store->applyPauseRules();
    });
}

int64_t PreviewStore::nowMs() const { return int64_t(deps_.clock->uptime() * 1000); }

double PreviewStore::uptime() const { return deps_.clock->uptime(); }

// Card ids are given in order of first sight of a URL and never reused: the first URL gets 0, the
// next new one 1. Channels sharing a URL share a card.
int32_t PreviewStore::card(const Channel& channel) {
    const auto found = cardOf_.find(channel.url);
    if (found != cardOf_.end()) return found->second;
    const auto id = int32_t(cardOf_.size());
    cardOf_.emplace(channel.url, id);
    return id;
}

PreviewStore::Slot& PreviewStore::slot(int32_t card) {
    // A card's Slot is made on first request and never removed, not even by purge, so a reference
    // returned here stays valid.
    auto& slot = slots_[card];
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
}

void PreviewStore::show(const std::vector<Channel>& channels, const void* owner) {
    // Remembered so that only the latest caller of show can hide.
    owner_ = owner;
    std::vector<int32_t> cards;
    cards.reserve(channels.size());
    for (const Channel& channel : channels) {
        const int32_t id = card(channel);
        channelOf_.insert_or_assign(id, channel);
        cards.push_back(id);
    }
    // An empty list passes a null pointer and count 0, the same call hide makes.
    ffi_sched_set_visible(sched_.get(), cards.empty() ? nullptr : cards.data(), cards.size(), nowMs());
    tick();
}

void PreviewStore::hide(const void* owner) {
    // Ignored before any show and when another owner has shown since, so a view that leaves late
    // does not hide its successor's cards.
    if (!owner_ || *owner_ != owner) return;
    ffi_sched_set_visible(sched_.get(), nullptr, 0, nowMs());
    tick();
}

void PreviewStore::tick() {
    const std::unique_ptr<char, CoreText> answer(ffi_sched_plan_json(sched_.get(), nowMs()));
    // A missing or malformed plan changes nothing, not even the armed wake-up.
    if (!answer) return;
    const std::optional<Actions> actions = decodeActions(answer.get());
    if (!actions) return;
    for (uint64_t job : actions->cancel) {
        // Forgetting the job first means a late result from the loader finds no card and is only
        // logged.
        jobs_.erase(job);
        if (deps_.loader) deps_.loader->cancel(job);
    }
    for (const auto& entry : actions->start) {
        if (entry.size() != 2) continue;
        const auto cardId = int32_t(entry[0]);
        const uint64_t job = entry[1];
        const auto channel = channelOf_.find(cardId);
        // A job that cannot start, whether its card is unknown or unsupported or there is no
        // loader, is reported back at once as finished without a picture.
        if (channel == channelOf_.end() || unsupported_.count(cardId) || !deps_.loader) {
            ffi_sched_job_finished(sched_.get(), job, 0, nowMs());
            continue;
        }
        jobs_[job] = cardId;
        deps_.loader->start(job, channel->second, kPictureWidth);
    }
    // Each plan replaces the previous wake-up; wake is in ms, so 250 arms a tick after 0.25 s.
    wake_.cancel();
    wake_ = {};
    if (actions->wake >= 0) {
        std::weak_ptr<PreviewStore> weak = weak_from_this();
        wake_ = plat::MainQueue::after(double(actions->wake) / 1000.0, [weak] {
            if (auto store = weak.lock()) store->tick();
        });
    }
}

void PreviewStore::jobFinished(uint64_t job, PreviewResult result) {
    std::optional<int32_t> cardId;
    if (const auto found = jobs_.find(job); found != jobs_.end()) {
        cardId = found->second;
        jobs_.erase(found);
    }
    // Latency is recorded whenever the result has both a first-byte time and a URL, even for jobs
    // no longer tracked.
    if (result.ttfb && result.url && deps_.latency) deps_.latency->record(Latency::of(*result.ttfb), *result.url);
    plat::systemLog("preview", plat::LogLevel::info, "预览 " + result.name + "：" + result.summary);
    // Cancelled or unknown jobs stop here, after logging, without touching cards or the scheduler.
    if (!cardId) return;
    // Marked cards are not started again by tick until refresh clears the mark.
    if (result.unsupported) unsupported_.insert(*cardId);
    const bool pictured = result.image != nullptr;
    if (pictured) storeImage(result.image, *cardId);
    bool answered = false;
    // A waiting refresh is answered once: its flag is cleared either way, and its callback runs
    // only when no picture came.
    if (const auto waiting = refreshFailed_.find(*cardId); waiting != refreshFailed_.end()) {
        auto callback = std::move(waiting->second);
        refreshFailed_.erase(waiting);
        answered = true;
        slot(*cardId).setRefreshing(false);
        if (!pictured && callback) callback(failureText(result.summary));
    }
    // The scheduler hears 1 for a picture and 0 otherwise, then plans again.
    ffi_sched_job_finished(sched_.get(), job, pictured ? 1 : 0, nowMs());
    tick();
    if (pictured || answered) notifyListeners();
}

void PreviewStore::storeImage(Picture picture, int32_t cardId) {
    Slot& target = slot(cardId);
    // The min keeps the byte count from wrapping below zero if sizes disagree.
    if (const Picture old = target.image()) imageBytes_ -= std::min(imageBytes_, plat::FrameImage::dataSize(*old));
    const size_t size = plat::FrameImage::dataSize(*picture);
    target.setImage(std::move(picture));
    imageBytes_ += size;
    std::erase(lru_, cardId);
    lru_.push_back(cardId);
    // The newest card sits last in lru_, so it is evicted last. Storing a 121st picture evicts the
    // oldest, and a single picture over 24 MiB evicts itself too, after which the empty list ends
    // the loop.
    while (lru_.size() > kMaxPictures || imageBytes_ > kMaxPictureBytes) {
        const int32_t oldest = lru_.front();
        lru_.pop_front();
        if (const auto found = slots_.find(oldest); found != slots_.end()) {
            if (const Picture old = found->second->image()) {
                imageBytes_ -= std::min(imageBytes_, plat::FrameImage::dataSize(*old));
                found->second->setImage(nullptr);
            }
        }
        // Each evicted card is reported to the scheduler as having lost its picture.
        ffi_sched_picture_lost(sched_.get(), oldest);
        if (lru_.empty()) break;
    }
}

Picture PreviewStore::image(const Channel& channel) {
    const int32_t cardId = card(channel);
    // Reading a picture counts as use and moves its card to the recent end; a card without one is
    // left where it is.
    Picture picture = slot(cardId).image();
    if (!picture) return nullptr;
    touch(cardId);
    return picture;
}

void PreviewStore::touch(int32_t cardId) {
    // When the card is already the most recent, the list is not scanned.
    if (!lru_.empty() && lru_.back() == cardId) return;
    std::erase(lru_, cardId);
    lru_.push_back(cardId);
}

void PreviewStore::purge() {
    // Only cards in lru_ hold pictures, so clearing those and telling the scheduler is enough; the
    // byte count restarts at zero.
    for (int32_t cardId : lru_) {
        if (const auto found = slots_.find(cardId); found != slots_.end()) found->second->setImage(nullptr);
        ffi_sched_picture_lost(sched_.get(), cardId);
    }
    lru_.clear();
    imageBytes_ = 0;
    notifyListeners();
}

bool PreviewStore::offerFrame(const plat::VideoFrame& frame, const Channel& channel) {
    if (!frame.frame) return false;
    const int w = frame.frame->width, h = frame.frame->height;
    if (w < 1 || h < 1) return false;
    // The picture is at most 384 wide with its aspect kept, and its height is even and at least 2.
    // 1920x1080 gives 384x216; 1000x5 gives height 1, raised to 2; a height of 7 becomes 6;
    // 320x240 stays as it is.
    const int width = std::min(w, kPictureWidth);
    int height = int(int64_t(h) * width / w);
    if (height < 3) height = 2;
    height -= height % 2;
    auto scaled = plat::FrameImage::scale(frame, width, height, plat::FrameImage::Format::nv12);
    if (!scaled) return false;
    const int32_t cardId = card(channel);
    // A stored frame settles a pending refresh, and its failure callback is dropped without being
    // called.
    refreshFailed_.erase(cardId);
    slot(cardId).setRefreshing(false);
    storeImage(std::make_shared<const plat::VideoFrame>(std::move(*scaled)), cardId);
    // Tells the scheduler, with the current time, that the card now has a picture.
    ffi_sched_picture_set(sched_.get(), cardId, nowMs());
    notifyListeners();
    return true;
}

void PreviewStore::refresh(const Channel& channel, std::function<void(const std::string&)> onFailure) {
    const int32_t cardId = card(channel);
    channelOf_.insert_or_assign(cardId, channel);
    // A refresh retries cards marked unsupported; a second refresh before the first ends replaces
    // the first callback, which is then never called.
    unsupported_.erase(cardId);
    refreshFailed_[cardId] = std::move(onFailure);
    slot(cardId).setRefreshing(true);
    ffi_sched_refresh(sched_.get(), cardId);
    tick();
    notifyListeners();
}

void PreviewStore::applyPauseRules() {
    const std::string setting = Prefs::shared().preview();
    if (setting == "wifi") {
        // The path monitor exists only while the setting is "wifi", and its first reading is
        // applied at once. Any other setting drops it and counts as on Wi-Fi, so level 2 cannot
        // apply.
        if (!monitor_ && deps_.makeNetworkPath) {
            monitor_ = deps_.makeNetworkPath();
            if (monitor_) {
                std::weak_ptr<PreviewStore> weak = weak_from_this();
                monitorSubscription_ = monitor_->onChange([weak](plat::NetworkPath::Status status) {
                    if (auto store = weak.lock()) store->pathUpdated(status);
                });
                pathUpdated(monitor_->current());
            }
        }
    } else {
        monitorSubscription_.reset();
        monitor_.reset();
        onWiFi_ = true;
    }
    const bool playing = deps_.latency && deps_.latency->playing();
    int32_t level = 0;
    // Level 1 applies when playing without whilePlaying, with the setting off, while hidden or in
    // the quiet time; level 2 only for "wifi" off Wi-Fi; otherwise 0. Mode and tick follow only a
    // change, and pauseLevel_ starting at -1 makes the first call always send one.
    if ((playing && !whilePlaying) || setting == "off" || background_ || quietUntil_ > uptime()) level = 1;
    else if (setting == "wifi" && !onWiFi_) level = 2;
    if (level == pauseLevel_) return;
    pauseLevel_ = level;
    ffi_sched_set_mode(sched_.get(), level);
    tick();
}

void PreviewStore::pathUpdated(plat::NetworkPath::Status status) {
    // Counts as Wi-Fi only when the path works, is not expensive and runs over Wi-Fi.
    const bool wifi = status.satisfied && !status.expensive && status.onWiFi;
    if (wifi == onWiFi_) return;
    onWiFi_ = wifi;
    // Called from inside the rules too (a fresh monitor's first reading): apply them afterwards.
    std::weak_ptr<PreviewStore> weak = weak_from_this();
    plat::MainQueue::post([weak] {
        if (auto store = weak.lock()) store->applyPauseRules();
    });
}

void PreviewStore::playbackStarted() {
    // Without whilePlaying, playback itself pauses grabbing, so no quiet time is set.
    if (!whilePlaying) return;
    quietUntil_ = uptime() + 5;
    quietWork_.cancel();
    std::weak_ptr<PreviewStore> weak = weak_from_this();
    // Runs a little past the 5 s, so quietUntil_ already lies in the past when the rules are
    // checked and level 1 can lift.
    quietWork_ = plat::MainQueue::after(5.02, [weak] {
        if (auto store = weak.lock()) store->applyPauseRules();
    });
    applyPauseRules();
}

void PreviewStore::applicationDidHide() {
    background_ = true;
    applyPauseRules();
}

void PreviewStore::applicationDidUnhide() {
    background_ = false;
    applyPauseRules();
}

void PreviewStore::followVisibility(plat::AppVisibility& visibility) {
    std::weak_ptr<PreviewStore> weak = weak_from_this();
    // With the visibility object as context, the connections end when that object is destroyed; an
    // application already hidden is applied right away.
    QObject::connect(&visibility, &plat::AppVisibility::didHide, &visibility, [weak] {
        if (auto store = weak.lock()) store->applicationDidHide();
    });
    QObject::connect(&visibility, &plat::AppVisibility::didUnhide, &visibility, [weak] {
        if (auto store = weak.lock()) store->applicationDidUnhide();
    });
    if (visibility.hidden()) applicationDidHide();
}

void PreviewStore::notifyListeners() {
    // Iterates a copy, so a callback may add or remove listeners while the loop runs.
    const auto callbacks = listeners;
    for (const auto& [owner, callback] : callbacks)
        if (callback) callback();
}

}  // namespace ob
