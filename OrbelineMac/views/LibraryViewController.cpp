/*
 * Drives the channel grid: it lists the current scope's channels, filters them by the search text,
 * collapses channels that share a key into one card, and keeps the cards, the title and the
 * empty-state stack up to date. The view is built lazily by view(), which runs loadView() and then
 * viewDidLoad(). viewDidLoad() does the first reload and registers observers that later post
 * in-place reloads or refresh single cards. reload() is the central path: it rebuilds the scope
 * when stale, fetches now/next through lookupInfos(), filters into filtered_, derives itemScope_
 * and positionOfFirst_, and hands the grid a count and a key lookup. Generation counters (scope,
 * filter, info key) decide which cached lists, titles and copies can be reused.
 */
#include "views/LibraryViewController.h"

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "platform/exec/Clock.h"
#include "views/MessageLabel.h"
#include "widgets/ClosureMenuItem.h"
#include "views/ViewColors.h"
#include "views/ViewSeams.h"

#include <QClipboard>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <unordered_set>
#include <utility>

namespace ob {

namespace {

// Passes the explicit length, so the view needs no terminating null and embedded bytes are kept.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Texts from lists go into menus with '&' doubled, so a name cannot make an accelerator.

bool sameScope(const Scope& a, const Scope& b) {
    // The group only matters when both scopes are groups; two all scopes or two favourites scopes
    // always compare equal.
    return a.kind == b.kind && (a.kind != Scope::Kind::group || a.group == b.group);
}

// Spaces and tabs only: a trailing line break stays part of the query.
std::string trimBlanks(std::string_view text) {
    // Example: "  news\t" becomes "news", while " news \n" becomes "news \n" because the scan from
    // the end stops at the line break.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

// Compares every field a card or playback depends on except the id, so two channels differing only
// in id count as unchanged.
bool sameContent(const Channel& a, const Channel& b) {
    return a.name == b.name && a.url == b.url && a.group == b.group && a.logo == b.logo &&
           a.userAgent == b.userAgent && a.referer == b.referer && a.rule == b.rule && a.headers == b.headers;
}

// Returns a copy, so an id missing from one map and present in the other compares unequal when two
// lookups are compared.
std::optional<NowNext> infoOf(const std::unordered_map<int64_t, NowNext>& infos, int64_t id) {
    auto found = infos.find(id);
    if (found == infos.end()) return std::nullopt;
    return found->second;
}

// Uptime in seconds is scaled and truncated to whole milliseconds, for the preview pause and
// resume calls.
int64_t uptimeMs() { return int64_t(plat::systemClock().uptime() * 1000.0); }

}  // namespace

// Builds no widgets; the view tree appears only on the first view() call.
LibraryViewController::LibraryViewController(Library& library, QObject* parent) : QObject(parent), library_(library) {}

// Order matters here: dropping alive_ first makes the observer closures stop. The pending
// scroll-end work and the timer are then stopped, and the filter is removed before the root is
// deleted, so Hide events during destruction do not reach viewDidDisappear().
LibraryViewController::~LibraryViewController() {
    alive_.reset();
    scrollEnd_.cancel();
    minuteTimer_.stop();
    if (root_) root_->removeEventFilter(this);
    delete root_.data();
}

// loadView() must run before viewDidLoad(), because the first reload and the observers use the
// grid and the empty-state widgets.
CanvasView* LibraryViewController::view() {
    if (!root_) {
        loadView();
        viewDidLoad();
    }
    return static_cast<CanvasView*>(root_.data());
}

TimePoint LibraryViewController::minuteFireAfter(TimePoint now) {
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    // Fires half a second after the next whole minute. Example: now = 125.3 s gives floor(2.088) =
    // 2, so 120 + 60 + 0.5 = 180.5 s. Exactly 120.0 s also yields 180.5, never the current
    // instant.
    const double first = std::floor(seconds / 60.0) * 60.0 + 60.0 + 0.5;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(first)));
}

void LibraryViewController::loadView() {
    auto* root = new CanvasView;
    root->setObjectName("library");
    root->resize(900, 600);
    // Stored before the children are made, so isViewLoaded() is true from here on.
    root_ = root;
    auto* grid = new GridView(root);
    collectionView_ = grid;
    // Every grid callback holds a QPointer, so a callback arriving after the controller is gone
    // does nothing.
    QPointer<LibraryViewController> self(this);
    grid->onActivate = [self](size_t index) { if (self) self->activate(index); };
    grid->onPress = [self](size_t index) { if (self) self->press(index); };
    grid->onRelease = [self] {
        if (self && PrewarmSeam::shared().releaseSoon) PrewarmSeam::shared().releaseSoon();
    };
    grid->menuProvider = [self](size_t index) -> QMenu* { return self ? self->menu(index) : nullptr; };
    grid->makeCard = [self](ChannelItem& card, size_t, const std::string& key) { if (self) self->makeCard(card, key); };
    grid->willDisplay = [self](ChannelItem&) { if (self) self->markVisibleDirty(); };
    grid->didEndDisplaying = [self](ChannelItem& card) {
        // The card's generation is bumped even when the controller is gone, before the self check.
        card.observed->generation += 1;
        if (self) self->markVisibleDirty();
    };
    grid->onScroll = [self] { if (self) self->scrolled(); };
    // The grid finds keys through the controller's map instead of building its own.
    grid->locate = [self](const std::string& key) -> std::optional<size_t> {
        if (!self) return std::nullopt;
        return self->position(key);
    };

    // Every line of the message shows whole, however many there are and whatever the language.
    auto* empty = new MessageLabel;
    empty->setMaximumWidth(360);
    QFont font = empty->font();
    font.setPixelSize(13);
    empty->setFont(font);
    QPalette palette = empty->palette();
    palette.setColor(QPalette::WindowText, ViewColors::tertiaryText(root->palette()));
    empty->setPalette(palette);
    empty_ = empty;

    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* add = new QPushButton(qt(ob::tr("添加订阅地址…")));
    auto* open = new QPushButton(qt(ob::tr("打开列表文件…")));
    auto* xtream = new QPushButton(QStringLiteral("Xtream Codes…"));
    // The add-subscription button is the default button among the three first-run buttons.
    add->setDefault(true);
    for (QPushButton* button : {add, open, xtream}) row->addWidget(button);
    // Each button forwards to a callback that may be unset, in which case the click does nothing.
    connect(add, &QPushButton::clicked, this, [this] { if (onAddSubscription) onAddSubscription(); });
    connect(open, &QPushButton::clicked, this, [this] { if (onOpenFile) onOpenFile(); });
    connect(xtream, &QPushButton::clicked, this, [this] { if (onAddXtream) onAddXtream(); });
    firstRunButtons_ = buttons;

    auto* addChannel = new QPushButton(qt(ob::tr("添加频道…")));
    connect(addChannel, &QPushButton::clicked, this, [this] { if (onAddChannel) onAddChannel(); });
    addChannelButton_ = addChannel;

    auto* stack = new QWidget(root);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(empty, 0, Qt::AlignHCenter);
    column->addWidget(buttons, 0, Qt::AlignHCenter);
    column->addWidget(addChannel, 0, Qt::AlignHCenter);
    firstRun_ = stack;

    // The stack lies above the grid and stays centred whatever the grid's scroll position.
    auto* layout = new QGridLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid, 0, 0);
    // Both widgets share cell (0, 0), so the stack is drawn over the grid rather than beside it.
    layout->addWidget(stack, 0, 0, Qt::AlignCenter);

    // Return in the window adds a subscription address while the first-run buttons show.
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Return), root);
    shortcut->setContext(Qt::WindowShortcut);
    // Starts disabled; updateEmptyState() turns it on only while the first-run buttons are shown
    // and a message is present.
    shortcut->setEnabled(false);
    connect(shortcut, &QShortcut::activated, this, [this] { if (onAddSubscription) onAddSubscription(); });
    returnShortcut_ = shortcut;

    // Lets eventFilter() turn the root's Show and Hide events into viewWillAppear() and
    // viewDidDisappear().
    root->installEventFilter(this);
}

void LibraryViewController::viewDidLoad() {
    // The first reload runs before any observer is registered, so the content observer's first
    // call can skip its own reload.
    reload(false);
    std::weak_ptr<int> alive = alive_;
    QPointer<LibraryViewController> self(this);
    observeContent();
    // Guide version.
    keepObserving(alive_, [self] {
        if (!self) return;
        // Stored before refreshNowNext(), because lookupInfos() puts epgVersion_ in its cache key
        // and a new version must miss the cache.
        self->epgVersion_ = self->library_.epgVersion();
        self->refreshNowNext();
    });
    // Last played: the old card loses the badge, the new one gains it.
    keepObserving(alive_, [self] {
        if (!self) return;
        Library& library = self->library_;
        (void)library.lastPlayed();
        (void)library.lastChannelKey();
        std::optional<std::string> key;
        if (auto last = library.lastWatchedChannel()) key = library.key(*last);
        // An unchanged key, including none before and none now, refreshes nothing.
        if (key == self->lastName_) return;
        std::vector<std::string> changed;
        if (self->lastName_) changed.push_back(*self->lastName_);
        if (key) changed.push_back(*key);
        self->lastName_ = key;
        // Both keys are refreshed. Example: the badge moving from key A to key B refreshes ["A",
        // "B"], and refresh() redraws only those cards that are on screen.
        self->refresh(changed);
    });
}

void LibraryViewController::observeContent() {
    // A fresh token ends the previous observation, whose watched set belonged to another scope.
    contentToken_ = std::make_shared<int>(0);
    // Cleared so that the first call of the new closure only registers the reads and does not
    // reload again.
    contentObserved_ = false;
    QPointer<LibraryViewController> self(this);
    // The list, the sources and the logo settings; favourites only while they are shown.
    keepObserving(contentToken_, [self] {
        if (!self) return;
        Library& library = self->library_;
        (void)library.playlist();
        (void)library.loaded();
        (void)library.loadedID();
        (void)library.activeID();
        (void)Prefs::shared().showLogos();
        (void)Prefs::shared().logoLibrary();
        (void)library.shownSources();
        (void)library.sourcesVersion();
        // Favourites are read only in the favourites scope, so favourite changes elsewhere trigger
        // no reload.
        if (self->scope.kind == Scope::Kind::favorites) {
            (void)library.favorites();
            (void)library.sourceFavoritesVersion();
        }
        // The first call happens while the observation is being set up, when the content is
        // already current.
        if (!self->contentObserved_) {
            self->contentObserved_ = true;
            return;
        }
        // The reload is posted to the main queue instead of running inside the observer callback.
        plat::MainQueue::post([self] {
            if (!self) return;
            // Marked stale so the posted reload rebuilds the scope from the library's current
            // data.
            self->scopeStale_ = true;
            // A replaced list is not held for a later return to the all scope; an all scope keyed
            // here may have other keys now.
            const std::shared_ptr<const ScopeChannels>& current = self->library_.allScope();
            if (self->allSource_ != current) Library::freeOnPool(std::exchange(self->allSource_, nullptr));
            if (self->allScope_ && (!self->allSource_ || self->allScope_ != current))
                Library::freeOnPool(std::exchange(self->allScope_, nullptr));
            self->allInfos_.reset();
            // An in-place reload keeps the scroll position and redraws only the visible cards
            // whose content or now/next changed.
            self->reload(true);
        });
    });
}

bool LibraryViewController::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous Show and Hide events, sent by the window system, are ignored; only events the
    // application itself sends change the appearance state.
    if (watched == root_ && !event->spontaneous()) {
        if (event->type() == QEvent::Show) viewWillAppear();
        else if (event->type() == QEvent::Hide) viewDidDisappear();
    }
    // The event is always passed on, never consumed.
    return QObject::eventFilter(watched, event);
}

void LibraryViewController::viewWillAppear() {
    refreshNowNext();
    startMinuteTimer();
    markVisibleDirty();
}

void LibraryViewController::viewDidDisappear() {
    // Stops the minute updates while hidden and asks the previews to drop this controller's cards.
    minuteTimer_.stop();
    if (PreviewSeam::shared().hide) PreviewSeam::shared().hide(this);
}

void LibraryViewController::select(const Scope& next) {
    // Reselecting the same scope keeps the results and the scroll position.
    if (sameScope(next, scope)) return;
    const bool favouritesChanged = (next.kind == Scope::Kind::favorites) != (scope.kind == Scope::Kind::favorites);
    scope = next;
    scopeStale_ = true;
    // Before the view exists, only the scope is recorded; the first reload in viewDidLoad() picks
    // it up.
    if (!root_) return;
    // The favourites are watched only while they are shown; watch anew when that changes, or a
    // favourite removed in the favourites scope would stay on screen.
    if (favouritesChanged) observeContent();
    reload(false);
    // A new scope starts at the top, because the old position refers to a different list.
    collectionView_->scrollToTop();
}

void LibraryViewController::search(std::string_view text) {
    std::string trimmed = trimBlanks(text);
    // Text that differs only in surrounding spaces or tabs does nothing, so "news " after "news"
    // triggers no reload.
    if (trimmed == query) return;
    query = std::move(trimmed);
    if (!root_) return;
    reload(false);
    collectionView_->scrollToTop();
}

void LibraryViewController::setActive(bool visible) {
    // Without a window handle the call returns before active_ is set, so the flag keeps its
    // previous value.
    if (!root_ || !root_->window()->windowHandle()) return;
    active_ = visible;
    if (visible) {
        refreshNowNext();
        startMinuteTimer();
        markVisibleDirty();
    } else {
        minuteTimer_.stop();
        if (PreviewSeam::shared().hide) PreviewSeam::shared().hide(this);
    }
}

// Builds scope_ for the current scope kind. The all scope is reused when the library still has the
// same list; every other case gets a new generation number.
void LibraryViewController::rebuildScope() {
    scopeStale_ = false;
    std::shared_ptr<const ScopeChannels> next;
    switch (scope.kind) {
    case Scope::Kind::all: {
        const std::shared_ptr<const ScopeChannels>& shared = library_.allScope();
        // Reuse case: the cached all list and its generation come back, so filters and title
        // tables keyed to that generation stay valid.
        if (allScope_ && allSource_ == shared) {
            Library::freeOnPool(std::exchange(scope_, allScope_));
            scopeGeneration_ = allGeneration_;
            return;
        }
        Library::freeOnPool(std::exchange(allSource_, shared));
        // A list from the controller's own slot already carries usable keys and is shared as it
        // is, without a copy.
        if (shared->ownSlot()) {
            next = shared;
        } else {
            // Channels of other slots are keyed with their source, which only the library knows.
            std::vector<Channel> list(ChannelList(shared).copy());
            std::vector<std::string> keys;
            keys.reserve(list.size());
            for (const Channel& channel : list) keys.push_back(library_.key(channel));
            next = ScopeChannels::listed(std::move(list), std::move(keys));
        }
        break;
    }
    case Scope::Kind::favorites:
    case Scope::Kind::group: {
        std::vector<Channel> list;
        if (scope.kind == Scope::Kind::favorites) {
            // The favourite sources are loaded before the favourite channels are listed.
            library_.loadFavoriteSources();
            list = library_.favoriteChannels();
        } else {
            list = library_.channelsInSourceScope(scope.group);
        }
        std::vector<std::string> keys;
        keys.reserve(list.size());
        for (const Channel& channel : list) keys.push_back(library_.key(channel));
        next = ScopeChannels::listed(std::move(list), std::move(keys));
        break;
    }
    }
    // Never a number used before: the all scope keeps its own while other scopes come and go.
    scopeGeneration_ = ++lastScopeGeneration_;
    Library::freeOnPool(std::exchange(scope_, std::move(next)));
    if (scope.kind == Scope::Kind::all) {
        // Only a freshly built all list is cached, together with its generation; now/next cached
        // for the previous all list is dropped.
        Library::freeOnPool(std::exchange(allScope_, scope_));
        allGeneration_ = scopeGeneration_;
        allInfos_.reset();
    }
}

// Maps a key to its grid position: scope_->find() gives a scope index, and positionOfFirst_ maps
// that index to the position of the item.
std::optional<size_t> LibraryViewController::position(const std::string& key) const {
    std::optional<size_t> found = scope_->find(key);
    // positionOfFirst_ is empty before the first full reload and sized for the scope it was built
    // from, so the bounds check returns none rather than reading past it.
    if (!found || *found >= positionOfFirst_.size()) return std::nullopt;
    const size_t at = positionOfFirst_[*found];
    // npos marks a channel whose item is not in the filtered result.
    if (at == npos) return std::nullopt;
    return at;
}

void LibraryViewController::reload(bool inPlace) {
    // Only full reloads are counted; observer-driven in-place reloads are not.
    if (!inPlace) ++reloads_;
    // The old items, kept for the in-place comparison.
    std::shared_ptr<const ScopeChannels> oldScope = scope_;
    std::vector<size_t> oldItemScope;
    std::vector<size_t> oldPositionOfFirst;
    std::shared_ptr<const Items> oldInfos = infos_;
    // The old maps are copied only for the in-place comparison; a full reload rebuilds every card
    // anyway.
    if (inPlace) {
        oldItemScope = itemScope_;
        oldPositionOfFirst = positionOfFirst_;
    }
    if (scopeStale_) rebuildScope();
    const ScopeChannels& data = *scope_;
    // Looks up now/next for the whole scope (null indexes), which can be served from allInfos_ in
    // the all scope.
    infos_ = lookupInfos(nullptr, false);

    const std::vector<size_t> previous = std::move(filtered_);
    const uint64_t previousScope = filteredScope_;
    // Search titles are reusable only if both the now/next map and the scope generation are
    // unchanged.
    const bool titlesKept = titlesOf_ == infos_ && scopeTitlesOf_ == scopeGeneration_;
    filtered_.clear();
    if (query.empty()) {
        // With no query every scope index passes, in scope order.
        filtered_.resize(data.size());
        for (size_t i = 0; i < filtered_.size(); ++i) filtered_[i] = i;
    } else {
        // The same test as plat::localizedCaseInsensitiveContains, on texts converted once.
        const SearchText needle(qt(query));
        // A new now/next map invalidates the converted titles and the per-scope pointers into
        // them.
        if (titlesOf_ != infos_) {
            titleTexts_.clear();
            for (const auto& [id, info] : *infos_)
                if (info.title) titleTexts_.emplace(id, SearchText(qt(*info.title)));
            titlesOf_ = infos_;
            scopeTitlesOf_.reset();
        }
        if (scopeTitlesOf_ != scopeGeneration_) {
            // One slot per scope index, pointing into titleTexts_, or null when the channel has no
            // current title.
            scopeTitles_.assign(data.size(), nullptr);
            if (!titleTexts_.empty())
                for (size_t i = 0; i < data.size(); ++i) {
                    auto title = titleTexts_.find(data[i].id);
                    if (title != titleTexts_.end()) scopeTitles_[i] = &title->second;
                }
            scopeTitlesOf_ = scopeGeneration_;
        }
        const auto keep = [&](size_t i) {
            // A channel passes if its name or its current programme title contains the needle.
            return data.nameContains(i, needle) || (scopeTitles_[i] && scopeTitles_[i]->contains(needle));
        };
        // A query holding the last one keeps a subset of its result, in the same order.
        const bool narrowing = previousScope == scopeGeneration_ && titlesKept && !filteredQuery_.empty() &&
                               needle.text().contains(qt(filteredQuery_));
        if (narrowing) {
            for (size_t i : previous)
                if (keep(i)) filtered_.push_back(i);
        } else {
            for (size_t i = 0; i < data.size(); ++i)
                if (keep(i)) filtered_.push_back(i);
        }
    }
    filteredQuery_ = query;
    filteredScope_ = scopeGeneration_;
    // Typing often keeps the same result (every channel still matches): the items, keys and
    // cards stay, and only the texts of the kept cards are filled again.
    if (!inPlace && previousScope == scopeGeneration_ && previous == filtered_) {
        collectionView_->refillAll();
        updateEmptyState();
        updateTitle();
        markVisibleDirty();
        Library::freeOnPool(std::move(oldScope));
        return;
    }
    // Bumped before the items are rebuilt, so channels(), sharedChannels() and the filtered-list
    // info key all treat their caches as stale.
    ++filterGeneration_;

    // One item per key, at the first filtered channel with it.
    itemScope_.clear();
    itemScope_.reserve(filtered_.size());
    positionOfFirst_.assign(data.size(), npos);
    for (size_t index : filtered_) {
        // Example: filtered_ = [0, 3, 5] where channel 3 shares a key with channel 0 (first(3) =
        // 0). Index 0 gets position 0, index 3 finds slot 0 taken and is skipped, and index 5 gets
        // position 1. So itemScope_ = [0, 5].
        size_t& at = positionOfFirst_[data.first(index)];
        if (at != npos) continue;
        at = itemScope_.size();
        itemScope_.push_back(index);
    }

    // The grid lives inside the root widget, which never outlives this controller.
    const auto keyAt = [this](size_t position) -> const std::string& { return scope_->key(itemScope_[position]); };
    if (inPlace) {
        collectionView_->apply(itemScope_.size(), keyAt, false);
        // Only cards on screen are filled again, so only their items are compared with what
        // they showed before: a list of any length costs one screen of comparisons.
        std::vector<std::string> changed;
        for (size_t position : collectionView_->visibleIndexes()) {
            // Visible positions can lie beyond the new item count right after apply(), so they are
            // skipped.
            if (position >= itemScope_.size()) continue;
            const std::string& key = data.key(itemScope_[position]);
            std::optional<size_t> old = oldScope->find(key);
            // A key the old items did not have is not added to the list here.
            if (!old || *old >= oldPositionOfFirst.size()) continue;
            const size_t oldPosition = oldPositionOfFirst[*old];
            if (oldPosition == npos) continue;
            const Channel& before = (*oldScope)[oldItemScope[oldPosition]];
            const Channel& after = data[itemScope_[position]];
            // A card changes when its channel fields differ or its now/next differs; an info
            // present on one side only also counts.
            if (!sameContent(before, after) || infoOf(*oldInfos, before.id) != infoOf(*infos_, after.id))
                changed.push_back(key);
        }
        refresh(changed);
    } else {
        collectionView_->apply(itemScope_.size(), keyAt, true);
    }
    updateEmptyState();
    updateTitle();
    markVisibleDirty();
    // The previous scope is handed to freeOnPool() rather than released on this thread.
    Library::freeOnPool(std::move(oldScope));
}

// The now/next of the scope's channels, or of those at the indexes (the filtered list).
std::shared_ptr<const LibraryViewController::Items> LibraryViewController::lookupInfos(const std::vector<size_t>* indexes,
                                                                                    bool filteredList) {
    const TimePoint now = plat::wallNow();
    // The minute is Unix seconds divided by 60, for example 125 s gives 2, so the answer is reused
    // for the rest of that minute. A filtered lookup is keyed by filterGeneration_ and a
    // whole-scope lookup by scopeGeneration_.
    const InfoKey key{unixSeconds(now) / 60, epgVersion_, filteredList,
                      filteredList ? filterGeneration_ : scopeGeneration_};
    // A matching key returns the currently held infos_, which callers always set from the previous
    // answer.
    if (infoKey_ && *infoKey_ == key) return infos_;
    // Only whole-scope lookups of the cached all list use allInfos_; filtered lookups never do.
    const bool all = !filteredList && scope_ == allScope_;
    if (all && allInfos_ && allInfoKey_ == key) {
        infoKey_ = key;
        return allInfos_;
    }
    infoKey_ = key;
    const ScopeChannels& list = *scope_;
    std::vector<int64_t> ids;
    ids.reserve(indexes ? indexes->size() : list.size());
    if (indexes) {
        for (size_t index : *indexes) ids.push_back(list[index].id);
    } else {
        for (size_t index = 0; index < list.size(); ++index) ids.push_back(list[index].id);
    }
    // The ids follow the given order, or the whole scope's order when no indexes are given.
    auto infos = std::make_shared<const Items>(nowCache_.lookupIds(std::move(ids), now, epgVersion_));
    if (all) {
        allInfos_ = infos;
        allInfoKey_ = key;
    }
    return infos;
}

const std::vector<Channel>& LibraryViewController::channels() const {
    // Built at most once per filter generation; channelsMade_ starts at all ones, so the first
    // call always builds.
    if (channelsMade_ != filterGeneration_) {
        channels_.clear();
        channels_.reserve(filtered_.size());
        // The copies include channels that share a key, so there can be more entries than the
        // grid's items.
        for (size_t index : filtered_) channels_.push_back((*scope_)[index]);
        channelsMade_ = filterGeneration_;
    }
    return channels_;
}

ChannelList LibraryViewController::sharedChannels() const {
    if (sharedRowsMade_ != filterGeneration_) {
        bool everyOne = filtered_.size() == scope_->size();
        // Null rows mean an identity filter. Example: scope size 3 with filtered_ = [0, 1, 2]
        // gives null, while [0, 2] gives a copy of the indexes.
        for (size_t i = 0; everyOne && i < filtered_.size(); ++i) everyOne = filtered_[i] == i;
        sharedRows_ = everyOne ? nullptr : std::make_shared<const std::vector<size_t>>(filtered_);
        sharedRowsMade_ = filterGeneration_;
    }
    return ChannelList(scope_, sharedRows_);
}

const Channel* LibraryViewController::channel(const std::string& key) const {
    std::optional<size_t> at = position(key);
    // Returns a pointer into scope_, valid only until the next rebuild of the scope.
    return at ? &(*scope_)[itemScope_[*at]] : nullptr;
}

std::optional<Channel> LibraryViewController::channel(size_t index) const {
    // An index at or past the item count gives no channel, for example a stale grid index after a
    // reload.
    if (index >= itemScope_.size()) return std::nullopt;
    return (*scope_)[itemScope_[index]];
}

void LibraryViewController::makeCard(ChannelItem& card, const std::string& key) {
    const Channel* found = channel(key);
    // A key with no item leaves the card as it was.
    if (!found) return;
    // The badge shows when this channel's library key equals the last-watched key.
    card.configure(*found, infoOf(*infos_, found->id), lastName_ && library_.key(*found) == *lastName_);
}

void LibraryViewController::refresh(const std::vector<std::string>& keys) {
    if (keys.empty() || !collectionView_) return;
    const std::unordered_set<std::string> wanted(keys.begin(), keys.end());
    for (size_t index : collectionView_->visibleIndexes()) {
        const std::string& key = collectionView_->keyAt(index);
        const Channel* found = channel(key);
        // A card is redrawn when its key or its channel name is asked for; refreshNowNext() passes
        // names and the other callers pass keys.
        if (!found || (!wanted.contains(key) && !wanted.contains(found->name))) continue;
        if (ChannelItem* card = collectionView_->item(index)) makeCard(*card, key);
    }
}

void LibraryViewController::refreshNowNext() {
    if (!collectionView_ || filtered_.empty()) return;
    auto fresh = lookupInfos(&filtered_, true);
    // Nothing is redrawn when the answer is the same object or has equal contents.
    if (fresh == infos_ || *fresh == *infos_) return;
    const std::shared_ptr<const Items> old = std::exchange(infos_, fresh);
    std::vector<std::string> names;
    for (const Channel& channel : visibleChannels(false))
        if (infoOf(*old, channel.id) != infoOf(*infos_, channel.id)) names.push_back(channel.name);
    refresh(names);
}

void LibraryViewController::startMinuteTimer() {
    QPointer<LibraryViewController> self(this);
    // The first fire comes from minuteFireAfter(), then every 60 seconds.
    minuteTimer_.start(minuteFireAfter(plat::wallNow()), 60.0, 2.0, [self] {
        if (self) self->refreshNowNext();
    });
}

std::string LibraryViewController::scopeTitle(const Scope& scope) const {
    switch (scope.kind) {
    case Scope::Kind::favorites: return ob::tr("收藏");
    case Scope::Kind::group: return library_.scopeTitle(scope.group);
    case Scope::Kind::all: break;
    }
    // The all scope uses a fixed title when no sources are shown, and the library's title
    // otherwise.
    return library_.shownSources().empty() ? ob::tr("全部频道") : library_.scopeTitle(std::nullopt);
}

void LibraryViewController::updateTitle() {
    // Counts the grid's items after duplicate keys are collapsed, not the filtered channels.
    const int64_t count = int64_t(itemScope_.size());
    std::string subtitle = query.empty() ? ob::tr("{0} 个频道", {count}) : ob::tr("「{0}」· {1} 个结果", {query, count});
    if (const Profile* active = library_.activeProfile(); active && !active->name.empty())
        subtitle += " \u00B7 " + active->name;
    if (onTitle) onTitle(scopeTitle(scope), subtitle);
}

bool LibraryViewController::isManualEmpty() const {
    return library_.loaded() && library_.isManualActive() && library_.playlist().channels.empty();
}

void LibraryViewController::updateEmptyState() {
    std::string text;
    // The first matching case picks the text, so loading comes before everything else. Any items
    // clear the text, and no profiles comes before no results, so the search message needs at
    // least one profile.
    if (!library_.loaded()) text = ob::tr("正在载入…");
    else if (!itemScope_.empty()) text.clear();
    else if (library_.profiles().empty()) text = ob::tr("还没有播放源\n添加 m3u / txt 列表就能看；以后在「文件」菜单里添加、更换");
    else if (!query.empty()) text = ob::tr("没有找到「{0}」", {query});
    else if (scope.kind == Scope::Kind::favorites) text = ob::tr("还没有收藏\n在频道上点右键收藏");
    else if (isManualEmpty()) text = ob::tr("还没有频道\n把直播链接贴进来就能看");
    else if (const Profile* active = library_.activeProfile(); active && active->error && !active->error->empty())
        text = I18n::translate(*active->error);
    else text = ob::tr("这里没有频道");
    empty_->setText(qt(text));
    // The stack shows only with a message, which means an empty grid or a library still loading.
    firstRun_->setVisible(!text.empty());
    const bool buttons = library_.loaded() && library_.profiles().empty();
    firstRunButtons_->setVisible(buttons);
    // Return adds a subscription only while the first-run buttons are on screen.
    returnShortcut_->setEnabled(buttons && !text.empty());
    // The add-channel button shows for an empty manual list, but not while searching or in
    // favourites.
    addChannelButton_->setVisible(isManualEmpty() && query.empty() && scope.kind != Scope::Kind::favorites);
}

std::vector<Channel> LibraryViewController::visibleChannels(bool) const {
    // The grid answers its visible cards in reading order already.
    std::vector<Channel> list;
    if (!collectionView_) return list;
    // Positions with no channel behind them are dropped.
    for (size_t index : collectionView_->visibleIndexes())
        if (std::optional<Channel> found = channel(index)) list.push_back(std::move(*found));
    return list;
}

bool LibraryViewController::windowVisible() const {
    if (!root_ || !root_->isVisible()) return false;
    QWidget* window = root_->window();
    QWindow* handle = window->windowHandle();
    // The root must be visible, its window exposed and not minimised; a window without a handle
    // counts as not visible.
    return handle && handle->isExposed() && !(window->windowState() & Qt::WindowMinimized);
}

void LibraryViewController::markVisibleDirty() {
    // Calls before the posted task runs are merged: many scroll and display events cause a single
    // showVisible().
    if (visibleDirty_) return;
    visibleDirty_ = true;
    QPointer<LibraryViewController> self(this);
    plat::MainQueue::post([self] { if (self) self->showVisible(); });
}

void LibraryViewController::showVisible() {
    // Cleared first, so a call made after this point posts again.
    visibleDirty_ = false;
    if (!windowVisible()) return;
    if (PreviewSeam::shared().show) PreviewSeam::shared().show(visibleChannels(true), this);
}

void LibraryViewController::scrolled() {
    PreviewSeam& previews = PreviewSeam::shared();
    // Only the first scroll event of a burst pauses the previews.
    if (!scrolling_) {
        scrolling_ = true;
        if (previews.setPaused) previews.setPaused(true, uptimeMs());
        if (previews.tick) previews.tick();
    }
    scrollEnd_.cancel();
    QPointer<LibraryViewController> self(this);
    // Each scroll event restarts the 0.15 s wait. Example: events at 0, 0.1 and 0.2 s end the
    // burst at 0.35 s.
    scrollEnd_ = plat::MainQueue::after(0.15, [self] { if (self) self->scrollDidEnd(); });
}

void LibraryViewController::scrollDidEnd() {
    scrolling_ = false;
    PreviewSeam& previews = PreviewSeam::shared();
    if (previews.setPaused) previews.setPaused(false, uptimeMs());
    if (previews.tick) previews.tick();
    // After the scroll the previews resume, and the cards now on screen are sent to them.
    markVisibleDirty();
}

void LibraryViewController::activate(size_t index) {
    std::optional<Channel> found = channel(index);
    if (!found || !onPlay) return;
    // Plays the library's playable form of the channel, together with the scope it was chosen
    // from.
    onPlay(library_.playable(*found), scope);
}

void LibraryViewController::press(size_t index) {
    std::optional<Channel> found = channel(index);
    // Warms up the same playable form that activate() would start.
    if (found && PrewarmSeam::shared().start) PrewarmSeam::shared().start(library_.playable(*found));
}

QMenu* LibraryViewController::menu(size_t index) {
    std::optional<Channel> found = channel(index);
    if (!found) return nullptr;
    // The press that opened the menu must not leave an engine open.
    if (PrewarmSeam::shared().cancel) PrewarmSeam::shared().cancel();
    // The channel is copied, so the menu closures keep their own copy even if the list changes.
    const Channel channel = *found;
    auto* menu = new QMenu(MacTheme::menuText(channel.name));
    QPointer<LibraryViewController> self(this);
    // The card menu is built with each entry's state when it opens; nothing validates it again.
    const auto entry = [menu](const QString& title, std::function<void()> handler) {
        auto* item = new ClosureMenuItem(title, QKeySequence(), std::move(handler), menu);
        menu->addAction(item);
        return item;
    };
    // The index is resolved again when Play is chosen, through activate().
    entry(qt(ob::tr("播放")), [self, index] {
        if (self) self->activate(index);
    });
    menu->addSeparator();
    entry(qt(library_.isFavorite(channel) ? ob::tr("取消收藏") : ob::tr("收藏")), [self, channel] {
        if (self) self->library_.toggleFavorite(channel);
    });
    QAction* refresh = entry(qt(ob::tr("刷新预览图")), [channel] {
        if (PreviewSeam::shared().refresh) PreviewSeam::shared().refresh(channel);
    });
    // Disabled while the preview setting is "off".
    refresh->setEnabled(Prefs::shared().preview() != "off");
    entry(qt(ob::tr("拷贝播放链接")), [self, channel] {
        if (!self) return;
        const std::string url = self->library_.playable(channel).url;
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        auto* data = new QMimeData;
        // The clipboard gets the playable URL as plain text, not the channel's stored URL.
        data->setData(QStringLiteral("text/plain"), QByteArray::fromStdString(url));
        clipboard->setMimeData(data);
    });
    if (library_.isManualActive()) {
        // Edit and delete appear only when the manual list is active and the library has a record
        // for this channel.
        if (std::optional<ManualChannel> record = library_.manualChannel(channel)) {
            menu->addSeparator();
            entry(qt(ob::tr("编辑频道…")), [self, record = *record] {
                if (self && self->onEditChannel) self->onEditChannel(record);
            });
            entry(qt(ob::tr("删除频道…")), [self, channel] {
                if (self && self->onDeleteChannel) self->onDeleteChannel(channel);
            });
        }
    }
    return menu;
}

}  // namespace ob
