// The sources sidebar: rows rebuilt from the library's counts whenever what they read changes,
// painted by a delegate; the source menu rebuilt likewise.
#include "shell/SidebarViewController.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "bridge/I18n.h"
#include "bridge/Observation.h"
#include "widgets/ClosureMenuItem.h"
#include "widgets/Icons.h"
#include "shell/MacApp.h"
#include "widgets/MacTheme.h"

namespace ob {

namespace {

// The key of the all-sources row. It is built with an explicit length of 8 because it begins with
// a null byte, where a plain literal would end.
const std::string kAllSources = std::string("\0sources", 8);
// Separates parts of per-source scope keys: a key is this mark plus a source id, optionally
// followed by another mark and more text. selectedSource and multiSourceRows split keys on it.
constexpr char kSourceMark = '\x02';
constexpr int kHeaderHeight = 26;
constexpr int kRowHeight = 28;
constexpr int kChevronWidth = 18;
// Menus stay narrower than any screen, whatever the source names.
constexpr int kMenuTextWidth = 420;

// Elided with the application font, so a long name ends in an ellipsis within 420 pixels.
QString menuTitle(const std::string& text) {
    const QFontMetrics metrics(QApplication::font());
    return metrics.elidedText(MacTheme::menuText(text), Qt::ElideRight, kMenuTextWidth);
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// fold holds the source id of a collapsible header; nullopt makes a header with no chevron.
SidebarViewController::Row SidebarViewController::Row::header(std::string title, std::optional<std::string> fold,
                                                              bool open) {
    Row row;
    row.kind = Kind::header;
    row.title = std::move(title);
    row.fold = std::move(fold);
    row.open = open;
    return row;
}

SidebarViewController::Row SidebarViewController::Row::scopeRow(Scope scope, std::string title, std::string symbol,
                                                                int64_t count) {
    Row row;
    row.kind = Kind::scope;
    row.scope = std::move(scope);
    row.title = std::move(title);
    row.symbol = std::move(symbol);
    row.count = count;
    return row;
}

// ---- Model and delegate ----

class SidebarViewController::Model : public QAbstractListModel {
public:
    explicit Model(SidebarViewController& owner) : owner_(owner) {}
    // A flat list: only the invisible root has children.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(owner_.rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || size_t(index.row()) >= owner_.rows.size()) return {};
        const Row& row = owner_.rows[size_t(index.row())];
        // Only the title is served, for display and accessibility; the delegate paints everything
        // else from the row itself.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return MacTheme::plainLine(row.title);
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid() || size_t(index.row()) >= owner_.rows.size()) return Qt::NoItemFlags;
        // Headers are enabled but not selectable, so selection only ever lands on scope rows.
        if (owner_.rows[size_t(index.row())].kind == Row::Kind::header) return Qt::ItemIsEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    // A full reset rather than row-level signals, because reloadRows swaps the whole row vector at
    // once.
    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    SidebarViewController& owner_;
};

class SidebarViewController::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(SidebarViewController& owner) : QStyledItemDelegate(nullptr), owner_(owner) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const Row* row = rowAt(index);
        // The width is nominal; the list view stretches items to its own width.
        return {100, row && row->kind == Row::Kind::header ? kHeaderHeight : kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const Row* row = rowAt(index);
        if (!row) return;
        const bool dark = MacTheme::isDark(QApplication::palette());
        const QRect r = option.rect;
        painter->save();
        if (row->kind == Row::Kind::header) {
            painter->setFont(MacTheme::systemFont(11, QFont::DemiBold));
            painter->setPen(MacTheme::secondaryText().resolve(dark));
            // A header with a chevron keeps 18 + 8 = 26 pixels free on the right for it, otherwise
            // 4.
            const int right = row->fold ? kChevronWidth + 8 : 4;
            const QRect text = r.adjusted(8, 0, -right, 0);
            painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                              painter->fontMetrics().elidedText(MacTheme::plainLine(row->title), Qt::ElideRight,
                                                                text.width()));
            if (row->fold) {
                const QIcon icon = Icons::symbol(row->open ? "chevron.down" : "chevron.right",
                                                 MacTheme::secondaryText().resolve(dark));
                icon.paint(painter, chevronRect(r));
            }
        } else {
            const bool selected = option.state & QStyle::State_Selected;
            if (selected) {
                QColor fill = MacTheme::accent().resolve(dark);
                fill.setAlphaF(0.18f);
                painter->setRenderHint(QPainter::Antialiasing);
                painter->setPen(Qt::NoPen);
                painter->setBrush(fill);
                painter->drawRoundedRect(r.adjusted(4, 1, -4, -1), 6, 6);
            }
            const QColor textColour = MacTheme::text().resolve(dark);
            const QRect iconRect(r.left() + 10, r.center().y() - 8, 16, 16);
            Icons::symbol(row->symbol, selected ? MacTheme::accent().resolve(dark) : textColour).paint(painter, iconRect);
            QString count;
            // Counts below 1 are not drawn, so an empty scope shows only its title.
            if (row->count >= 1) count = QString::number(row->count);
            painter->setFont(MacTheme::monospacedDigitFont(11));
            const int countWidth = count.isEmpty() ? 0 : painter->fontMetrics().horizontalAdvance(count);
            // The count sits right-aligned 10 pixels from the edge, and the title takes what is
            // left between icon and count, minus 6. Example for a 210-wide row at x 0: the icon
            // ends at 25, the title starts at 33, and a 20-wide count starts at 179, leaving 140
            // for the title.
            const QRect countRect(r.right() - 10 - countWidth, r.top(), countWidth, r.height());
            if (!count.isEmpty()) {
                painter->setPen(MacTheme::secondaryText().resolve(dark));
                painter->drawText(countRect, Qt::AlignVCenter | Qt::AlignRight, count);
            }
            painter->setFont(MacTheme::systemFont(13));
            painter->setPen(textColour);
            const int left = iconRect.right() + 8;
            // Clamped so a very wide count never gives the title a negative width.
            const QRect text(left, r.top(), std::max(0, countRect.left() - 6 - left), r.height());
            painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                              painter->fontMetrics().elidedText(MacTheme::plainLine(row->title), Qt::ElideRight,
                                                                text.width()));
        }
        painter->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        const Row* row = rowAt(index);
        // Only fold headers react; for other rows the view handles the event itself.
        if (!row || row->kind != Row::Kind::header || !row->fold) return false;
        // Every press on a fold header is consumed, so it neither selects nor starts anything;
        // only a release can toggle.
        if (event->type() != QEvent::MouseButtonRelease) return event->type() == QEvent::MouseButtonPress;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The hit area is the chevron grown by 4 pixels on each side.
        if (!chevronRect(option.rect).adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint())) return false;
        const std::string id = *row->fold;
        // The rows may be rebuilt by the toggle: act after this event is done with them.
        QPointer<QObject> alive(&owner_);
        QMetaObject::invokeMethod(
            &owner_, [this, alive, id] { if (alive) owner_.toggleSource(id); }, Qt::QueuedConnection);
        return true;
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        const Row* row = rowAt(index);
        if (!row) return false;
        QString tip;
        // Over a fold header's chevron the tip names the action; anywhere else it shows the row's
        // full title.
        if (row->kind == Row::Kind::header && row->fold && chevronRect(option.rect).contains(event->pos()))
            tip = q(ob::tr(row->open ? "收起分组" : "展开分组"));
        else
            tip = MacTheme::tooltipText(row->title);
        QToolTip::showText(event->globalPos(), tip, view);
        return true;
    }

    static QRect chevronRect(const QRect& row) {
        // An 18 × 16 box, 4 pixels in from the right edge and vertically centred on the row.
        return {row.right() - 4 - kChevronWidth, row.center().y() - 8, kChevronWidth, 16};
    }

private:
    const Row* rowAt(const QModelIndex& index) const {
        // Guards against stale indices between a rows swap and the model reset.
        if (!index.isValid() || size_t(index.row()) >= owner_.rows.size()) return nullptr;
        return &owner_.rows[size_t(index.row())];
    }
    SidebarViewController& owner_;
};

// ---- Construction ----

SidebarViewController::SidebarViewController(Library& source, QObject* parent)
    : QObject(parent), library(source), view_(new CanvasView), model_(std::make_unique<Model>(*this)) {
    view_->setObjectName("sidebar");
    static_cast<CanvasView*>(view_.data())->setColor(MacTheme::surface());
    view_->resize(210, 600);
    // The default settings action; an owner may replace it.
    onSettings = [] {
        if (MacApp* app = MacApp::instance()) app->showSettings();
    };

    table = new QListView(view_);
    table->setObjectName("sidebarTable");
    table->setModel(model_.get());
    auto* delegate = new Delegate(*this);
    // Parented to the table so it is deleted with it, since setItemDelegate does not take
    // ownership.
    delegate->setParent(table);
    table->setItemDelegate(delegate);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setFrameShape(QFrame::NoFrame);
    table->setUniformItemSizes(false);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setMouseTracking(true);
    table->viewport()->setAutoFillBackground(false);
    table->setAutoFillBackground(false);
    table->setStyleSheet("QListView { background: transparent; }");
    table->setAccessibleName(q(ob::tr("频道库")));

    profileButton = new QToolButton(view_);
    profileButton->setObjectName("profileButton");
    profileButton->setAutoRaise(true);
    profileButton->setPopupMode(QToolButton::InstantPopup);
    profileButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    profileButton->setFont(MacTheme::systemFont(12));
    profileButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    Icons::bind(profileButton, "list.bullet.rectangle");

    settingsButton = new QToolButton(view_);
    settingsButton->setObjectName("settingsButton");
    settingsButton->setAutoRaise(true);
    Icons::bind(settingsButton, "gearshape");
    settingsButton->setToolTip(q(ob::tr("设置")));
    settingsButton->setAccessibleName(q(ob::tr("设置")));
    connect(settingsButton, &QToolButton::clicked, this, [this] {
        if (onSettings) onSettings();
    });

    auto* separator = new QFrame(view_);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setStyleSheet("color: rgba(128, 128, 128, 90);");

    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(0);
    layout->addWidget(table, 1);
    auto* separatorRow = new QHBoxLayout;
    separatorRow->setContentsMargins(12, 0, 12, 6);
    separatorRow->addWidget(separator);
    layout->addLayout(separatorRow);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(10, 0, 14, 0);
    bottom->setSpacing(6);
    bottom->addWidget(profileButton, 1);
    bottom->addWidget(settingsButton, 0, Qt::AlignVCenter);
    layout->addLayout(bottom);

    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // selecting_ marks selection changes made by reloadRows and selectRow, so they are not
        // taken as the user's pick.
        if (!selecting_) pickRow(selectedRow());
    });

    // The two observations: rows, and the source menu.
    keepObserving(alive_, [this] {
        // These values are not used here; reloadRows reads the library again. The reads are there
        // for the observation that reruns this closure.
        library.playlist();
        library.loaded();
        library.favorites();
        library.shownSources();
        library.sourcesVersion();
        library.sourceFavoritesVersion();
        library.sourceFold();
        reloadRows();
    });
    // A second observation, so menu changes and row changes refresh independently.
    keepObserving(alive_, [this] { rebuildProfileMenu(); });
}

SidebarViewController::~SidebarViewController() {
    // alive_ is reset first so neither observation runs during teardown. view_ is deleted here
    // only when no parent took it; otherwise its parent owns it.
    alive_.reset();
    if (view_ && !view_->parent()) delete view_.data();
}

// ---- Rows ----

std::vector<SidebarViewController::Row> SidebarViewController::singleSourceRows() const {
    std::vector<Row> out;
    out.push_back(Row::scopeRow(Scope{}, ob::tr("全部频道"), "square.grid.2x2",
                                library.loaded() ? library.scopeCount(std::nullopt).value_or(0) : 0));
    out.push_back(Row::scopeRow(Scope{Scope::Kind::favorites, {}}, ob::tr("收藏"), "heart",
                                library.favoriteCount()));
    std::vector<std::string> groups = library.playlist().groups;
    // An empty group name stands for ungrouped channels and gets its own row.
    if (library.hasUngroupedChannels()) groups.emplace_back();
    // With fewer than two groups, for example one named group and no ungrouped channels, the group
    // section is left out.
    if (groups.size() < 2) return out;
    out.push_back(Row::header(ob::tr("分组"), std::nullopt, true));
    for (const auto& group : groups)
        out.push_back(Row::scopeRow(Scope{Scope::Kind::group, group}, group.empty() ? ob::tr("未分组") : group, "folder",
                                    library.scopeCount(group).value_or(0)));
    return out;
}

std::optional<std::string> SidebarViewController::selectedSource() const {
    if (selected.kind != Scope::Kind::group) return std::nullopt;
    const std::string& key = selected.group;
    // These keys name no single source and give nullopt: the all-sources key, keys the library
    // calls source scopes, and keys starting with a 0 or 1 byte.
    if (key == kAllSources || library.isSourceScope(key)) return std::nullopt;
    if (!key.empty() && (key[0] == '\0' || key[0] == '\x01')) return std::nullopt;
    if (!key.empty() && key[0] == kSourceMark) {
        // A marked key yields the text between its first and second mark. For example, mark +
        // "abc" + mark + "news" gives "abc", and mark + "abc" alone also gives "abc".
        const size_t second = key.find(kSourceMark, 1);
        return key.substr(1, second == std::string::npos ? std::string::npos : second - 1);
    }
    // Any other group key is a group of the loaded source.
    return library.loadedID();
}

std::vector<SidebarViewController::Row> SidebarViewController::multiSourceRows() const {
    std::vector<Row> out;
    out.push_back(Row::header(ob::tr("全部播放源"), std::nullopt, true));
    out.push_back(Row::scopeRow(Scope{Scope::Kind::group, kAllSources}, ob::tr("全部频道"), "square.grid.2x2",
                                library.scopeCount(kAllSources).value_or(0)));
    out.push_back(Row::scopeRow(Scope{Scope::Kind::favorites, {}}, ob::tr("收藏"), "heart",
                                library.favoriteCount()));
    const auto chosen = selectedSource();
    std::vector<std::string> keys;
    for (auto& key : library.sourceSections(Scope{}, false, true))
        if (key) keys.push_back(std::move(*key));
    const auto& fold = library.sourceFold();
    const auto loadedID = library.loadedID();
    bool first = true;
    for (const Profile& profile : library.shownSourceProfiles()) {
        bool open;
        // A stored fold state wins; without one, only the loaded source starts open.
        if (auto it = fold.find(profile.id); it != fold.end()) open = it->second;
        else open = loadedID && *loadedID == profile.id;
        // The source holding the selection is forced open so the selected row stays visible.
        if (chosen && *chosen == profile.id) open = true;
        out.push_back(Row::header(profile.name, profile.id, open));
        // The first shown source uses the unprefixed all-channels scope and the library's own
        // groups. Later sources use mark-prefixed keys.
        if (first) {
            first = false;
            out.push_back(Row::scopeRow(Scope{}, ob::tr("全部频道"), "square.grid.2x2",
                                        library.loaded() ? library.scopeCount(std::nullopt).value_or(0) : 0));
            if (!open) continue;
            const auto groups = library.groups();
            // A source whose only group is the empty one shows no group rows.
            if (groups.size() == 1 && groups.front().empty()) continue;
            for (const auto& group : groups)
                out.push_back(Row::scopeRow(Scope{Scope::Kind::group, group}, group.empty() ? ob::tr("未分组") : group,
                                            "folder", library.scopeCount(group).value_or(0)));
            continue;
        }
        const std::string k = std::string(1, kSourceMark) + profile.id;
        out.push_back(Row::scopeRow(Scope{Scope::Kind::group, k}, ob::tr("全部频道"), "square.grid.2x2",
                                    library.scopeCount(k).value_or(0)));
        if (!open) continue;
        const std::string prefix = k + kSourceMark;
        for (const auto& key : keys) {
            // Keeps only keys under this source's prefix, that is, its mark, its id and a second
            // mark.
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            out.push_back(Row::scopeRow(Scope{Scope::Kind::group, key}, library.scopeTitle(key),
                                        key.back() == kSourceMark ? "tray" : "folder",
                                        library.scopeCount(key).value_or(0)));
        }
    }
    return out;
}

void SidebarViewController::reloadRows() {
    // No shown sources means the single-source layout.
    std::vector<Row> next = library.shownSources().empty() ? singleSourceRows() : multiSourceRows();
    // Equal rows skip the reset, so the selection and scroll position are left untouched.
    if (next == rows) return;
    rows = std::move(next);
    // The reset clears the selection; selecting_ keeps that from reaching pickRow as a user
    // choice.
    selecting_ = true;
    model_->reset();
    selecting_ = false;
    ++tableReloads_;
    const auto has = [this](const Scope& scope) {
        for (const auto& row : rows)
            if (row.kind == Row::Kind::scope && row.scope == scope) return true;
        return false;
    };
    // The selected scope has no row any more. A group key falls back to the library's normalized
    // form of it unless that is empty or "*"; otherwise the all-channels scope is used, and
    // listeners hear of the change.
    if (!has(selected)) {
        Scope fallback;
        if (selected.kind == Scope::Kind::group) {
            auto normalized = library.normalizedScope(selected.group);
            if (normalized && *normalized != "*") fallback = Scope{Scope::Kind::group, *normalized};
        }
        selected = fallback;
        if (onSelect) onSelect(selected);
    }
    selectRow(selected);
}

void SidebarViewController::selectRow(const Scope& scope) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind != Row::Kind::scope || !(rows[i].scope == scope)) continue;
        // Selecting only when the row differs avoids redundant selection signals.
        if (selectedRow() != int(i)) {
            selecting_ = true;
            table->selectionModel()->select(model_->index(int(i)), QItemSelectionModel::ClearAndSelect);
            // The current index moves without touching the selection just made.
            table->selectionModel()->setCurrentIndex(model_->index(int(i)), QItemSelectionModel::NoUpdate);
            selecting_ = false;
        }
        return;
    }
}

int SidebarViewController::selectedRow() const {
    const auto chosen = table->selectionModel()->selectedIndexes();
    // Single selection, so the first index is the only one; -1 when nothing is selected.
    return chosen.isEmpty() ? -1 : chosen.front().row();
}

void SidebarViewController::pickRow(int index) {
    // Also rejects -1, which selectedRow returns when nothing is selected.
    if (index < 0 || size_t(index) >= rows.size()) return;
    const Row& row = rows[size_t(index)];
    if (row.kind == Row::Kind::header) return;
    // Re-picking the current scope does not call onSelect again.
    if (row.scope == selected) return;
    selected = row.scope;
    if (onSelect) onSelect(selected);
}

void SidebarViewController::toggleSource(const std::string& id) {
    const auto chosen = selectedSource();
    bool next;
    // Collapsing the source that holds the selection moves the selection to that source's
    // all-channels row: the unprefixed scope for the loaded source, the marked key otherwise. The
    // source always ends collapsed in this case.
    if (chosen && *chosen == id) {
        const auto loadedID = library.loadedID();
        selected = loadedID && *loadedID == id ? Scope{} : Scope{Scope::Kind::group, std::string(1, kSourceMark) + id};
        if (onSelect) onSelect(selected);
        next = false;
    } else {
        next = !library.isSourceExpanded(id);
    }
    const bool before = library.isSourceExpanded(id);
    library.setSourceExpanded(id, next);
    // When the stored state does not change, the rows are reloaded directly so a moved selection
    // still shows.
    if (next == before) reloadRows();
}

// ---- Source menu ----

QMenu* SidebarViewController::profileItem(const std::string& title, const std::vector<Profile>& profiles,
                                          std::function<void(const Profile&)> SidebarViewController::*action,
                                          QMenu* menu) {
    QPointer<SidebarViewController> self(this);
    // action is a pointer to a callback member, read at click time, so callbacks set after the
    // menu was built still apply.
    auto act = [self, action](const Profile& profile) {
        if (self && (self->*action)) (self->*action)(profile);
    };
    // A single profile gets one item acting on it directly; several get a submenu of names. The
    // return value is the menu holding the items.
    if (profiles.size() == 1) {
        const Profile profile = profiles.front();
        menu->addAction(new ClosureMenuItem(q(ob::tr(title)) + QString::fromUtf8("…"), {}, [act, profile] { act(profile); },
                                            menu));
        return menu;
    }
    QMenu* sub = menu->addMenu(q(ob::tr(title)));
    for (const Profile& profile : profiles)
        sub->addAction(new ClosureMenuItem(menuTitle(profile.name) + QString::fromUtf8("…"), {},
                                           [act, profile] { act(profile); }, sub));
    return sub;
}

void SidebarViewController::rebuildProfileMenu() {
    auto* menu = new QMenu(profileButton);
    menu->setObjectName("profileMenu");
    ClosureMenuItem::validateOnShow(menu);
    const auto activeID = library.activeID();
    const auto& profiles = library.profiles();
    const auto& unsynced = library.cloudUnsynced();
    const Profile* active = library.activeProfile();
    // With no active profile, the button shows the placeholder title.
    const std::string face = active ? active->name : ob::tr("没有播放源");
    const QFontMetrics metrics(profileButton->font());
    profileButton->setText(metrics.elidedText(MacTheme::menuText(face), Qt::ElideRight, 150));
    profileButton->setToolTip(MacTheme::tooltipText(face));
    profileButton->setAccessibleName(MacTheme::plainLine(face));

    QPointer<SidebarViewController> self(this);
    for (const Profile& profile : profiles) {
        std::string title = profile.name;
        // Profiles the library reports as unsynced get a note appended to their title.
        if (unsynced.count(profile.id)) title += " · " + ob::tr("频道太多，未经 iCloud 同步");
        const std::string id = profile.id;
        auto* item = new ClosureMenuItem(menuTitle(title), {}, [self, id] {
            if (!self) return;
            // loadActive runs only when activate reports success.
            if (self->library.activate(id)) self->library.loadActive();
        }, menu);
        item->setCheckable(true);
        item->setChecked(activeID && *activeID == profile.id);
        menu->addAction(item);
    }
    if (!profiles.empty()) menu->addSeparator();
    // The callback member is read when the item is triggered, not when the menu is built.
    auto callback = [self](std::function<void()> SidebarViewController::*member) {
        return [self, member] {
            if (self && (self->*member)) (self->*member)();
        };
    };
    menu->addAction(new ClosureMenuItem(q(ob::tr("添加播放源…")), {}, callback(&SidebarViewController::onAddProfile), menu));
    menu->addAction(
        new ClosureMenuItem(q(ob::tr("添加 Xtream Codes…")), {}, callback(&SidebarViewController::onAddXtream), menu));
    menu->addAction(new ClosureMenuItem(q(ob::tr("新建空白配置…")), {}, callback(&SidebarViewController::onNewBlank), menu));
    // A manual profile offers adding a channel; a subscription offers an immediate refresh
    // instead.
    const bool manual = active && active->kind == Profile::Kind::manual;
    if (manual)
        menu->addAction(new ClosureMenuItem(q(ob::tr("添加频道…")), {}, callback(&SidebarViewController::onAddChannel), menu));
    if (!manual && activeID && active && active->kind == Profile::Kind::subscription) {
        const std::string id = *activeID;
        menu->addAction(new ClosureMenuItem(q(ob::tr("立即更新")), {}, [self, id] {
            // Skipped when the library's loading has no refresh function.
            if (self && self->library.loading().refresh) self->library.loading().refresh(id, false);
        }, menu));
    }
    if (!profiles.empty()) {
        menu->addSeparator();
        // Copied into a vector because profileItem takes one.
        const std::vector<Profile> all(profiles.begin(), profiles.end());
        profileItem("编辑配置", all, &SidebarViewController::onEditProfile, menu);
        profileItem("删除配置", all, &SidebarViewController::onDeleteProfile, menu);
    }
    QMenu* previous = profileButton->menu();
    profileButton->setMenu(menu);
    // The previous menu is replaced first and deleted later through the event loop rather than at
    // once.
    if (previous) previous->deleteLater();
}

}  // namespace ob
