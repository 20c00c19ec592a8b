// The main window's toolbar in its two sets, the search, the favourite toggle, the side panel's
// opening and page, and the "more" menu of lines and tracks.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "platform/store/Defaults.h"
#include "platform/ui/Workspace.h"
#include "widgets/ClosureMenuItem.h"
#include "widgets/Icons.h"
#include "widgets/MacTheme.h"
#include "shell/MainWindowController.h"
#include "widgets/SegmentedControl.h"
#include "shell/SidebarViewController.h"
#include "views/MacPlayerController.h"
#include "views/WatchViewController.h"

namespace ob {

namespace {

// Builds the main window's toolbar and keeps it in step with library and watch modes, and drives
// the search field, the favourite toggle, the side panel and the "more" menu. buildToolbar makes
// the library set once. setToolbarMode then compares items_ with the wanted set: it drops extra
// items and inserts each missing one before the item at its wanted index, so items_ and the
// toolbar stay in the same order. Every handler holds a QPointer to the controller and does
// nothing once the controller is gone. The panes control chooses the side panel's page and whether
// it is open, and stores both in the defaults; the more menu is rebuilt from the current channel
// each time it opens.
QString q(const std::string& text) { return QString::fromStdString(text); }
// Translates through ob::tr, then converts the result to a QString.
QString t(const char* text) { return q(ob::tr(text)); }
// An indented menu item: one level is one em space.
QString indented(const QString& text) { return QChar(0x2003) + text; }

}  // namespace

// The order here is the toolbar's order: setToolbarMode places each item by its index in this
// list.
QStringList MainWindowController::libraryItems() {
    return {"toggleSidebar", "sidebarTrackingSeparator", "flexibleSpace", "mode", "search", "inspectorTrackingSeparator"};
}

// The watch set keeps the sidebar toggle and both separators, and swaps the mode control and
// search for back, favourite, more, picture-in-picture and panes.
QStringList MainWindowController::watchItems() {
    return {"toggleSidebar", "sidebarTrackingSeparator", "back", "flexibleSpace", "favorite",
            "more",          "pip",                      "panes", "inspectorTrackingSeparator"};
}

// Lists every identifier that makeItem builds; makeItem returns null for any other name.
QStringList MainWindowController::allowedItems() {
    return {"toggleSidebar", "sidebarTrackingSeparator", "inspectorTrackingSeparator", "flexibleSpace", "back",
            "search",        "favorite",                 "panes",                      "pip",           "more",
            "mode"};
}

void MainWindowController::buildToolbar() {
    toolbar = new QToolBar(window_.get());
    toolbar->setObjectName("main");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setIconSize({18, 18});
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The toolbar's own show/hide action is hidden, and context menus are blocked here and on the
    // window, so the toolbar cannot be hidden or customised.
    toolbar->toggleViewAction()->setVisible(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    window_->addToolBar(Qt::TopToolBarArea, toolbar);
    window_->setContextMenuPolicy(Qt::NoContextMenu);
    // Only the library set is built at start; watch items are added later by setToolbarMode.
    for (const QString& identifier : libraryItems()) {
        QAction* item = makeItem(identifier, nullptr);
        items_.emplace_back(identifier, item);
    }
}

QAction* MainWindowController::makeItem(const QString& identifier, QAction* before) {
    // Handlers capture this weak pointer rather than this, so a late click after destruction is
    // ignored.
    QPointer<MainWindowController> weak(this);
    // A null before appends the item at the toolbar's end.
    auto widgetItem = [&](QWidget* widget) { return toolbar->insertWidget(before, widget); };
    auto actionItem = [&](const std::string& symbol, const QString& label, const QString& tip,
                          std::function<void()> handler) {
        auto* action = new QAction(label, toolbar);
        Icons::bind(action, symbol);
        action->setToolTip(tip.isEmpty() ? label : tip);
        // Using the controller as the connection context drops the connection when the controller
        // is destroyed.
        connect(action, &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
        toolbar->insertAction(before, action);
        return action;
    };
    if (identifier == "toggleSidebar")
        return actionItem("sidebar.left", t("显示 / 隐藏侧栏"), {}, [weak] {
            if (weak) weak->toggleSidebar();
        });
    if (identifier == "sidebarTrackingSeparator" || identifier == "inspectorTrackingSeparator") {
        // Zero-width places that keep the set switch's positions as the platform's toolbar has them.
        auto* place = new QWidget;
        place->setFixedWidth(0);
        return widgetItem(place);
    }
    if (identifier == "flexibleSpace") {
        auto* space = new QWidget;
        space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return widgetItem(space);
    }
    if (identifier == "mode") {
        auto* control = new SegmentedControl({{"square.grid.2x2", t("网格"), t("网格")},
                                              {"calendar.day.timeline.left", t("节目指南"), t("节目指南")}},
                                             SegmentedControl::Tracking::selectOne);
        control->setObjectName("mode");
        control->setAccessibleName(t("显示"));
        // Opens on the remembered mode: segment 1 for the guide, 0 for the grid.
        control->setSelected(guideMode ? 1 : 0, true);
        connect(control, &SegmentedControl::clicked, this, [weak](int segment) {
            if (weak) weak->modeChanged(segment);
        });
        return widgetItem(control);
    }
    if (identifier == "search") {
        auto* field = new QLineEdit;
        field->setObjectName("search");
        field->setPlaceholderText(t("搜索频道或节目"));
        field->setClearButtonEnabled(true);
        // Qt's clear button carries no text of its own: give it one, so assistive tools and the
        // tooltip name it.
        if (auto* clear = field->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction"))) {
            clear->setText(t("清除"));
            clear->setToolTip(t("清除"));
        }
        field->addAction(Icons::symbol("magnifyingglass", Icons::symbolColor()), QLineEdit::LeadingPosition);
        field->setFixedWidth(240);
        field->setAccessibleName(t("搜索频道或节目"));
        connect(field, &QLineEdit::textChanged, this, [weak](const QString& text) {
            if (weak) weak->searchChanged(text);
        });
        // Enter sends the current text again, so the search reruns even when the text has not
        // changed.
        connect(field, &QLineEdit::returnPressed, this, [weak, field] {
            if (weak) weak->searchChanged(field->text());
        });
        // A QPointer, so it reads null once the field is deleted along with the library set.
        searchField = field;
        return widgetItem(field);
    }
    if (identifier == "back")
        return actionItem("chevron.backward", t("频道库"), t("回到频道库"), [weak] {
            if (weak) weak->leaveWatch();
        });
    if (identifier == "favorite") {
        QAction* item = actionItem("heart", t("收藏"), {}, [weak] {
            if (weak) weak->toggleFavorite();
        });
        item->setObjectName("favorite");
        favoriteItem = item;
        return item;
    }
    if (identifier == "pip")
        return actionItem("pip.enter", t("画中画"), t("画中画"), [weak] {
            if (weak) weak->watch->player->enterPiP();
        });
    if (identifier == "more") {
        auto* button = new QToolButton;
        button->setObjectName("more");
        button->setAutoRaise(true);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setIconSize({18, 18});
        button->setToolTip(t("更多"));
        button->setAccessibleName(t("更多"));
        // Hides the drop-down arrow so that only the ellipsis icon shows.
        button->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
        Icons::bind(button, "ellipsis.circle");
        auto* menu = new QMenu(button);
        menu->setObjectName("moreMenu");
        // One MoreMenu is kept and shared; each new menu connects its own aboutToShow to it.
        if (!moreMenu) moreMenu = std::make_unique<MoreMenu>(*this);
        connect(menu, &QMenu::aboutToShow, this, [weak, menu] {
            if (weak && weak->moreMenu) weak->moreMenu->menuNeedsUpdate(menu);
        });
        button->setMenu(menu);
        moreMenuWidget_ = menu;
        return widgetItem(button);
    }
    if (identifier == "panes") {
        auto* control = new SegmentedControl({{"list.bullet", t("频道"), t("频道")},
                                              {"calendar", t("节目单"), t("节目单")},
                                              {"info.circle", t("信息"), t("播放信息")}},
                                             SegmentedControl::Tracking::selectAny);
        control->setObjectName("panes");
        control->setAccessibleName(t("面板"));
        connect(control, &SegmentedControl::clicked, this, [weak](int segment) {
            if (weak) weak->panesClicked(segment);
        });
        panesControl = control;
        return widgetItem(control);
    }
    // An unknown identifier adds nothing to the toolbar.
    return nullptr;
}

void MainWindowController::setToolbarMode(bool watchMode) {
    if (!toolbar) return;
    const QStringList wanted = watchMode ? watchItems() : libraryItems();
    // Walks backwards so each erase shifts only entries that have already been visited.
    for (size_t i = items_.size(); i-- > 0;) {
        if (wanted.contains(items_[i].first)) continue;
        QAction* action = items_[i].second;
        toolbar->removeAction(action);
        // A widget item's action owns its widget: both go.
        action->deleteLater();
        items_.erase(items_.begin() + std::ptrdiff_t(i));
    }
    // Example, library to watch: removing mode and search leaves [toggleSidebar, sidebarSep,
    // flexibleSpace, inspectorSep]. "back" (i=2) goes before flexibleSpace. Then favorite, more,
    // pip and panes (i=4…7) each go before inspectorSep, which gives exactly the watch order.
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const bool present = std::any_of(items_.begin(), items_.end(),
                                         [&](const auto& item) { return item.first == wanted[i]; });
        if (present) continue;
        // The index is clamped to the list's size; when nothing follows, the item is appended.
        const size_t at = std::min(size_t(i), items_.size());
        QAction* before = at < items_.size() ? items_[at].second : nullptr;
        QAction* item = makeItem(wanted[i], before);
        items_.insert(items_.begin() + std::ptrdiff_t(at), {wanted[i], item});
    }
}

QStringList MainWindowController::toolbarItemIdentifiers() const {
    // In the toolbar's own order, as a person sees it.
    QStringList out;
    // The outer loop runs over the toolbar's actions, so the result follows the toolbar's order;
    // actions not tracked in items_ are skipped.
    for (QAction* action : toolbar->actions())
        for (const auto& [identifier, item] : items_)
            if (item == action) out << identifier;
    return out;
}

QMenu* MainWindowController::moreMenuWidget() const { return moreMenuWidget_; }

// Every keystroke passes the whole text to the library grid.
void MainWindowController::searchChanged(const QString& text) { libraryVC->search(text.toStdString()); }

void MainWindowController::focusSearch() {
    // The search field belongs only to the library set, so watch mode is left first; the field is
    // a QPointer and may be null.
    if (watching) leaveWatch();
    if (searchField) {
        window_->activateWindow();
        searchField->setFocus(Qt::ShortcutFocusReason);
        searchField->selectAll();
    }
}

void MainWindowController::toggleFavorite() {
    // With no channel playing there is nothing to toggle.
    if (!watch->player->channel()) return;
    library.toggleFavorite(*watch->player->channel());
    // Refreshes the title so that the new favourite state shows.
    updateWatchTitle();
}

bool MainWindowController::panelCollapsed() const { return panel->view()->isHidden(); }

void MainWindowController::setInspectorCollapsed(bool collapsed) {
    QWidget* inspector = panel->view();
    // Does nothing when the panel is already in the requested state, so splitter sizes are not
    // touched again.
    if (inspector->isHidden() == collapsed) return;
    inspector->setVisible(!collapsed);
    if (!collapsed) {
        QList<int> sizes = split->sizes();
        // A reopened panel narrower than 250 is widened to 280, and the width is taken from the
        // middle pane, which is kept at 420 or more. For example, [200, 900, 100] becomes [200,
        // 720, 280].
        if (sizes.size() == 3 && sizes[2] < 250) {
            const int take = 280 - sizes[2];
            sizes[1] = std::max(420, sizes[1] - take);
            sizes[2] = 280;
            split->setSizes(sizes);
        }
    }
}

void MainWindowController::setPanelCollapsed(bool collapsed, bool persist) {
    // The defaults store whether the panel is open, which is the inverse of collapsed.
    if (persist) plat::Defaults::standard().set("macPanelOpen", !collapsed);
    // The panel is active only while it is open and the window is in watch mode.
    panel->active = collapsed ? false : watching;
    panel->updateInfoTimer();
    panel->scheduleVisibleRefresh();
    setInspectorCollapsed(collapsed);
}

void MainWindowController::panesClicked(int segment) {
    if (!panesControl) return;
    // Clicking the segment for the page already shown on an open panel closes the panel and clears
    // the selection.
    if (!panelCollapsed() && segment == int(panel->page)) {
        panesControl->deselectAll();
        setPanelCollapsed(true, true);
        return;
    }
    // Clears the selection first so that the select-any control shows only the clicked segment.
    panesControl->deselectAll();
    panesControl->setSelected(segment, true);
    // Segment 2 maps to info, 1 to guide, and any other value to channels.
    panel->show(segment == 2   ? WatchPanelController::Page::info
                : segment == 1 ? WatchPanelController::Page::guide
                               : WatchPanelController::Page::channels);
    plat::Defaults::standard().set("macPanelPage", segment);
    setPanelCollapsed(false, true);
}

// ---- The "more" menu ----

void MoreMenu::menuNeedsUpdate(QMenu* menu) {
    // The menu is cleared before any early return, so with no owner or no channel it opens empty
    // rather than stale.
    menu->clear();
    if (!owner) return;
    MainWindowController& window = *owner;
    MacPlayerController& player = *window.watch->player;
    if (!player.channel()) return;
    // A copy of the channel, so the copy-link item keeps the URL that was playing when the menu
    // was built.
    const Channel channel = *player.channel();
    QPointer<MainWindowController> weak(owner);
    auto header = [menu](const QString& title) {
        QAction* item = menu->addAction(title);
        item->setEnabled(false);
    };
    // Only the marked entry is made checkable, so unmarked entries show no check box.
    auto choice = [menu](const QString& title, bool checked, std::function<void()> handler) {
        auto* item = new ClosureMenuItem(indented(title), {}, std::move(handler), menu);
        item->setCheckable(checked);
        item->setChecked(checked);
        menu->addAction(item);
        return item;
    };

    const auto lines = window.library.lines(channel);
    // The lines section appears only when the channel has two or more lines.
    if (lines.size() >= 2) {
        header(t("线路"));
        for (size_t n = 0; n < lines.size(); ++n) {
            const Channel line = lines[n];
            const QUrl address(q(line.url), QUrl::StrictMode);
            // Parsed in strict mode; an invalid URL shows an empty host.
            const QString host = address.isValid() ? address.host(QUrl::FullyEncoded) : QString();
            const QString title = q(ob::tr("线路 {0}", {int64_t(n + 1)})) + "  " + MacTheme::menuText(host.toStdString());
            // The line that is playing is the one whose URL equals the current channel's URL.
            choice(title, line.url == channel.url, [weak, line] {
                if (!weak) return;
                weak->library.chooseLine(line);
                // Records the chosen line, then plays it in the watch view's current list.
                weak->watch->play(line, weak->watch->list);
            });
        }
        menu->addSeparator();
    }
    if (player.audioTracks().labels.size() > 1) {
        header(t("音轨"));
        for (size_t k = 0; k < player.audioTracks().labels.size(); ++k)
            choice(MacTheme::menuText(player.audioTracks().labels[k]), int(k) == player.audioTracks().selected,
                   [weak, k] {
                       if (weak) weak->watch->player->selectAudioTrack(int(k));
                   });
        menu->addSeparator();
    }
    if (player.videoTracks().labels.size() > 1) {
        header(t("视频轨道"));
        // Entry 0 is "auto", so the track index is shifted by one. A selectedVideoIndex of -1
        // marks auto, and choosing auto sends k-1 = -1.
        const int chosen = player.selectedVideoIndex() + 1;
        std::vector<QString> titles{t("自动")};
        for (const auto& label : player.videoTracks().labels) titles.push_back(MacTheme::menuText(label));
        for (size_t k = 0; k < titles.size(); ++k)
            choice(titles[k], int(k) == chosen, [weak, k] {
                if (weak) weak->watch->player->selectVideoTrack(int(k) - 1);
            });
        menu->addSeparator();
    }
    // Shown even for a single subtitle track, because the auto and off entries already give a
    // choice.
    if (!player.subtitleTracks().labels.empty()) {
        header(t("字幕"));
        const std::string setting = Prefs::shared().subtitle();
        std::vector<QString> titles{t("自动"), t("关")};
        for (const auto& label : player.subtitleTracks().labels) titles.push_back(MacTheme::menuText(label));
        for (size_t k = 0; k < titles.size(); ++k) {
            // "@auto" marks auto and an empty setting marks off; otherwise the marked entry is
            // track k-2 equal to the selected index, and a negative selection marks nothing.
            // Choosing an entry sends k-2, so auto sends -2 and off sends -1.
            bool marked;
            if (setting == "@auto") marked = k == 0;
            else if (setting.empty()) marked = k == 1;
            else marked = player.subtitleTracks().selected >= 0 && int(k) - 2 == player.subtitleTracks().selected;
            choice(titles[k], marked, [weak, k] {
                if (weak) weak->watch->player->selectSubtitle(int(k) - 2);
            });
        }
        menu->addSeparator();
    }
    // Always the last item, whatever sections came before it.
    menu->addAction(new ClosureMenuItem(t("拷贝播放链接"), {}, [url = channel.url] {
        plat::workspace::copyText(q(url));
    }, menu));
}

}  // namespace ob
