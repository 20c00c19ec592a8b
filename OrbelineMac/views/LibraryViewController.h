// The channel grid's controller: shows one scope's channels as cards, filters them as the user
// types (by name, then by the programme on air), keeps each card's now/next, progress and
// last-watched badge current, hands the cards on screen to the preview store, tells the main
// window the title and subtitle, and shows the empty-state message with the first-run buttons.
// Main thread only. The root widget is built on first use of view().
#pragma once

#include "bridge/Model.h"
#include "library/Library.h"
#include "platform/exec/MainQueue.h"
#include "previews/NowPlayingCache.h"
#include "widgets/MacTheme.h"
#include "views/GridView.h"
#include "library/SearchText.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QShortcut>

class QMenu;

namespace ob {

class LibraryViewController : public QObject {
public:
    using Scope = ob::Scope;

    explicit LibraryViewController(Library& library, QObject* parent = nullptr);
    ~LibraryViewController() override;

    // The root widget, built (with the whole grid) on first use.
    CanvasView* view();
    bool isViewLoaded() const { return root_ != nullptr; }

    std::function<void(const Channel&, const Scope&)> onPlay;
    std::function<void(const std::string& title, const std::string& subtitle)> onTitle;
    std::function<void()> onAddSubscription;
    std::function<void()> onAddXtream;
    std::function<void()> onOpenFile;
    std::function<void()> onAddChannel;
    std::function<void(const ManualChannel&)> onEditChannel;
    std::function<void(const Channel&)> onDeleteChannel;

    void select(const Scope& next);
    void search(std::string_view text);
    void setActive(bool visible);
    void markVisibleDirty();

    // The scope's channels after the search filter, before duplicate keys are removed (the
    // main window hands them to the guide). Made when first asked after a change, so typing
    // copies no channel; the generation changes whenever they may have.
    const std::vector<Channel>& channels() const;
    uint64_t channelsGeneration() const { return filterGeneration_; }
    // The same rows without a copy: the shared scope and the filtered indexes into it.
    ChannelList sharedChannels() const;
    Scope scope;
    // The search text, trimmed; empty = no filter.
    std::string query;
    bool active() const { return active_; }
    // Full reloads so far (first load, scope and search changes).
    int reloads() const { return reloads_; }
    // The item keys in the grid, in order, and the channel behind one.
    std::vector<std::string> itemKeys() const { return collectionView_->keys(); }
    const Channel* channel(const std::string& key) const;
    std::optional<Channel> channel(size_t index) const;
    const std::unordered_map<int64_t, NowNext>& infos() const { return *infos_; }
    const std::optional<std::string>& lastName() const { return lastName_; }
    bool minuteTimerRunning() const { return minuteTimer_.isRunning(); }

    // The views, once loaded.
    GridView* collectionView() const { return collectionView_; }
    QLabel* emptyLabel() const { return empty_; }
    QWidget* firstRun() const { return firstRun_; }
    QWidget* firstRunButtons() const { return firstRunButtons_; }
    QPushButton* addChannelButton() const { return addChannelButton_; }

    // The context menu of the card at the index (none without a channel there).
    QMenu* menu(size_t index);

    // The first fire time of the minute timer started at `now`.
    static TimePoint minuteFireAfter(TimePoint now);

private:
    void loadView();
    void viewDidLoad();
    void viewWillAppear();
    void observeContent();
    void viewDidDisappear();
    bool eventFilter(QObject* watched, QEvent* event) override;

    void reload(bool inPlace);
    void rebuildScope();
    void refreshNowNext();
    void refresh(const std::vector<std::string>& keys);
    void startMinuteTimer();
    std::string scopeTitle(const Scope& scope) const;
    void updateTitle();
    void updateEmptyState();
    bool isManualEmpty() const;
    std::vector<Channel> visibleChannels(bool sorted) const;
    void activate(size_t index);
    void press(size_t index);
    void scrolled();
    void scrollDidEnd();
    void showVisible();
    void makeCard(ChannelItem& card, const std::string& key);
    bool windowVisible() const;

    Library& library_;
    // Kept as a plain widget pointer: its events are looked at while it is being destroyed.
    QPointer<QWidget> root_;
    QPointer<GridView> collectionView_;
    QPointer<QLabel> empty_;
    QPointer<QWidget> firstRun_;
    QPointer<QWidget> firstRunButtons_;
    QPointer<QPushButton> addChannelButton_;
    QPointer<QShortcut> returnShortcut_;

    // The scope's channels with their item keys and converted names, kept until the scope or
    // an observed value changes, so typing a search converts nothing again. Items are told apart
    // by the scope index of the first channel with their key, so a search result is a list of
    // integers and no key is copied or hashed again while typing. The all scope is the
    // library's own, shared rather than copied.
    std::shared_ptr<const ScopeChannels> scope_ = ScopeChannels::listed({}, {});
    // The all scope and its now/next, kept while another scope shows until the content changes:
    // switching back to it then costs neither the listing nor the guide query again.
    std::shared_ptr<const ScopeChannels> allScope_;
    // The library's all scope that allScope_ was taken from.
    std::shared_ptr<const ScopeChannels> allSource_;
    uint64_t allGeneration_ = 0;
    std::shared_ptr<const std::unordered_map<int64_t, NowNext>> allInfos_;
    // The filtered channels, made on demand for the generation they belong to.
    mutable std::vector<Channel> channels_;
    mutable uint64_t channelsMade_ = ~uint64_t(0);
    // The filtered indexes as shared rows (none when every channel passed), likewise.
    mutable std::shared_ptr<const std::vector<size_t>> sharedRows_;
    mutable uint64_t sharedRowsMade_ = ~uint64_t(0);
    bool scopeStale_ = true;
    // Converted current titles by channel id, for the infos they were made from, and each scope
    // channel's title among them (none without one) for the scope they were looked up for.
    std::unordered_map<int64_t, SearchText> titleTexts_;
    std::shared_ptr<const std::unordered_map<int64_t, NowNext>> titlesOf_;
    std::vector<const SearchText*> scopeTitles_;
    std::optional<uint64_t> scopeTitlesOf_;
    // The query the filtered list was made for: a longer query that holds it can only keep
    // fewer channels, so typing on looks only at the ones still shown.
    std::string filteredQuery_;

    // The grid's items: each position's scope index, and the position of each item's first
    // scope index (npos when the item is not shown).
    static constexpr size_t npos = size_t(-1);
    std::vector<size_t> itemScope_;
    std::vector<size_t> positionOfFirst_;
    std::optional<size_t> position(const std::string& key) const;
    // Scope indexes of the channels that passed the filter, before duplicate keys are removed.
    std::vector<size_t> filtered_;
    bool active_ = false;
    int reloads_ = 0;

    using Items = std::unordered_map<int64_t, NowNext>;
    // The memo's answer for a list, copied only when the minute, the guide version or the list
    // changed; otherwise the held answer is used as it is (typing a search copies nothing).
    std::shared_ptr<const Items> lookupInfos(const std::vector<size_t>* indexes, bool filteredList);
    struct InfoKey {
        int64_t minute = 0;
        int64_t version = 0;
        bool filteredList = false;
        uint64_t generation = 0;
        bool operator==(const InfoKey&) const = default;
    };
    std::optional<InfoKey> infoKey_;
    InfoKey allInfoKey_;
    uint64_t scopeGeneration_ = 0;
    uint64_t lastScopeGeneration_ = 0;
    uint64_t filterGeneration_ = 0;
    // The scope generation the filtered list was made from.
    uint64_t filteredScope_ = ~uint64_t(0);
    NowPlayingCache nowCache_;
    std::shared_ptr<const Items> infos_ = std::make_shared<const Items>();
    int64_t epgVersion_ = -1;
    plat::MainTimer minuteTimer_;
    std::optional<std::string> lastName_;
    bool visibleDirty_ = false;
    plat::WorkItem scrollEnd_;
    bool scrolling_ = false;
    bool contentObserved_ = false;
    std::shared_ptr<int> contentToken_;
    // Held weakly by every closure given out; reset when the controller goes.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ob
