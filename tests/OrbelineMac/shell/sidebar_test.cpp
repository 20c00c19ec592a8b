// The sources sidebar over a real library: rows and counts of one source and of several shown
// together, folding, the selection's fall-back, and the source menu for each kind of source.
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QToolButton>

#include "library_fixture.h"
#include "shell/SidebarViewController.h"

namespace ob::testing {
namespace {

using Row = SidebarViewController::Row;
using Scope = LibraryViewController::Scope;

// Builds the one QApplication on first call and keeps it for the whole program; argc and argv are
// static because QApplication holds on to them for its lifetime, and the object is never deleted,
// so every test reuses it.
QApplication& app() {
    static int argc = 1;
    static char name[] = "sidebar_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

class SidebarTest : public LibraryTest {
protected:
    // The toolkit must exist before the library fixture or any sidebar widget is made, so app()
    // runs ahead of the base SetUp.
    void SetUp() override {
        app();
        LibraryTest::SetUp();
    }
    // The sidebar was built on *library, so it is destroyed before the base fixture tears the
    // library down.
    void TearDown() override {
        sidebar.reset();
        LibraryTest::TearDown();
    }
    // Replaces any earlier sidebar; every scope it reports through onSelect is appended to
    // reported in order, which the selection tests count.
    SidebarViewController& makeSidebar() {
        sidebar = std::make_unique<SidebarViewController>(*library);
        sidebar->onSelect = [this](const Scope& scope) { reported.push_back(scope); };
        return *sidebar;
    }
    // Lets the observation re-runs happen.
    void observe() { until([] { return false; }, 30); }

    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        // Header rows get a "# " prefix so a test can tell a section heading from a scope row with
        // the same title, as the several-source layout has.
        for (const auto& row : sidebar->rows) out.push_back((row.kind == Row::Kind::header ? "# " : "") + row.title);
        return out;
    }
    // Returns the count of the first scope row with that title, or -1 when none matches; with
    // several sources shown, the first "全部频道" row is the one that covers every source.
    int64_t count(const std::string& title) const {
        for (const auto& row : sidebar->rows)
            if (row.kind == Row::Kind::scope && row.title == title) return row.count;
        return -1;
    }
    QStringList menuTitles() const {
        QStringList out;
        // Separators are skipped so the list holds only entry texts; the profile button must
        // already carry a menu.
        for (QAction* action : sidebar->profileButton->menu()->actions())
            if (!action->isSeparator()) out << action->text();
        return out;
    }

    std::unique_ptr<SidebarViewController> sidebar;
    std::vector<Scope> reported;
};

std::string channels(const std::vector<M3UChannel>& list) { return m3u(list); }

}  // namespace

// Each case rebuilds everything from one stored source: stored.clear() drops earlier sources, and
// the sidebar is reset at the end so the next case starts fresh. The group section appears only
// with two or more groups, counting ungrouped channels, so a lone named group shows none.
TEST_F(SidebarTest, SingleSourceRowsFollowTheGroups) {
    struct Case {
        const char* what;
        std::vector<M3UChannel> list;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"no group at all", {{"A", "", "http://h/a"}, {"B", "", "http://h/b"}}, {"全部频道", "收藏"}},
        {"one named group and ungrouped channels",
         {{"A", "News", "http://h/a"}, {"B", "", "http://h/b"}},
         {"全部频道", "收藏", "# 分组", "News", "未分组"}},
        {"only one named group", {{"A", "News", "http://h/a"}}, {"全部频道", "收藏"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stored.clear();
        storeSource("one", channels(c.list));
        make();
        makeSidebar();
        loadActive();
        observe();
        EXPECT_EQ(titles(), c.titles);
        sidebar.reset();
    }
}

// The four entries hold three distinct channels: A in News, A in Sport and B in Sport. So "全部频道"
// is 3, News is 1 because the two A lines merge, and Sport is 2.
TEST_F(SidebarTest, RepeatedChannelsCountOnceAndZeroShowsNothing) {
    storeSource("one", channels({{"A", "News", "http://h/a1"},
                                 {"A", "News", "http://h/a2"},
                                 {"A", "Sport", "http://h/a3"},
                                 {"B", "Sport", "http://h/b"}}));
    make();
    makeSidebar();
    // Before the list is loaded "全部频道" counts nothing.
    EXPECT_EQ(count("全部频道"), 0);
    loadActive();
    observe();
    EXPECT_EQ(count("全部频道"), 3);
    EXPECT_EQ(count("News"), 1);
    EXPECT_EQ(count("Sport"), 2);
    EXPECT_EQ(count("收藏"), 0);
}

// A second pick of the selected row must not report again. Then the selection is pointed at a
// group that does not exist, and the next change of the rows, caused by toggling a favourite,
// falls back to the empty scope once, both reported and shown at row 0.
TEST_F(SidebarTest, TheSelectionFallsBackOnceWhenItsGroupDisappears) {
    storeSource("one", channels({{"A", "News", "http://h/a"}, {"B", "Sport", "http://h/b"}}));
    make();
    makeSidebar();
    loadActive();
    observe();
    int sport = -1;
    for (size_t i = 0; i < sidebar->rows.size(); ++i)
        if (sidebar->rows[i].title == "Sport") sport = int(i);
    ASSERT_GE(sport, 0);
    sidebar->pickRow(sport);
    ASSERT_EQ(reported.size(), 1u);
    sidebar->pickRow(sport);  // the row already selected reports nothing
    EXPECT_EQ(reported.size(), 1u);
    // The selected group is gone when the rows next change (here: a new favourite).
    sidebar->selected = Scope{Scope::Kind::group, "Gone"};
    library->toggleFavorite(library->playlist().channels.front());
    observe();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported.back(), Scope{});
    EXPECT_EQ(sidebar->selected, Scope{});
    EXPECT_EQ(sidebar->selectedRow(), 0);
}

// Worked counts: the top "全部频道" adds both sources' two channels, 2 + 2 = 4; opening side adds
// Films and Kids, taking 9 rows to 11, and folding it again returns to 9.
TEST_F(SidebarTest, SeveralSourcesFoldAndTheSelectionMovesOutOfAFoldedSection) {
    storeSource("lead", channels({{"A", "News", "http://h/a"}, {"B", "Sport", "http://h/b"}}));
    const Profile side = storeSource("side", channels({{"C", "Films", "http://h/c"}, {"D", "Kids", "http://h/d"}}));
    make();
    makeSidebar();
    loadActive();
    std::vector<std::string> ids{side.id};
    library->loadSources(ids);
    ASSERT_TRUE(until([&] { return library->sources().size() == 1; }));
    settle();
    observe();
    ASSERT_FALSE(library->shownSources().empty());
    // The loaded source's section is open, the other's closed with its header and "全部频道".
    EXPECT_EQ(titles(), (std::vector<std::string>{"# 全部播放源", "全部频道", "收藏", "# lead", "全部频道", "News",
                                                  "Sport", "# side", "全部频道"}));
    EXPECT_EQ(count("全部频道"), 4);  // the first "全部频道": every shown source
    // Opening the other section shows its groups.
    sidebar->toggleSource(side.id);
    observe();
    EXPECT_EQ(titles().size(), 11u);
    // Picking one of its groups and folding it moves the selection to its "全部频道" row.
    int films = -1;
    for (size_t i = 0; i < sidebar->rows.size(); ++i)
        if (sidebar->rows[i].title == "Films") films = int(i);
    ASSERT_GE(films, 0);
    sidebar->pickRow(films);
    reported.clear();
    sidebar->toggleSource(side.id);
    observe();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), (Scope{Scope::Kind::group, std::string("\x02") + side.id}));
    EXPECT_FALSE(library->isSourceExpanded(side.id));
    EXPECT_EQ(titles().size(), 9u);
}

// Stored source names pass through MacTheme::menuText, so "Mine & yours" shows as "Mine && yours",
// the doubled ampersand a Qt menu needs to show a literal one. Subscriptions add an update entry;
// blank configurations add an add-channel entry, and their edit and delete entries lack the
// trailing dots.
TEST_F(SidebarTest, SourceMenuForEachKindOfSource) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Profile::Kind>> sources;
        QStringList expected;
    };
    const QString dots = QString::fromUtf8("…");
    const Case cases[] = {
        {"no source", {}, {"添加播放源…", "添加 Xtream Codes…", "新建空白配置…"}},
        {"one subscription",
         {{"Home", Profile::Kind::subscription}},
         {"Home", "添加播放源…", "添加 Xtream Codes…", "新建空白配置…", "立即更新", "编辑配置…", "删除配置…"}},
        {"a list file", {{"Disk", Profile::Kind::file}}, {"Disk", "添加播放源…", "添加 Xtream Codes…", "新建空白配置…", "编辑配置…", "删除配置…"}},
        {"a blank configuration and another",
         {{"Mine & yours", Profile::Kind::manual}, {"Home", Profile::Kind::subscription}},
         {"Mine && yours", "Home", "添加播放源…", "添加 Xtream Codes…", "新建空白配置…", "添加频道…", "编辑配置", "删除配置"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stored.clear();
        make();
        for (const auto& [name, kind] : c.sources) storeSource(name, channels({{"A", "", "http://h/a"}}), kind);
        make();
        makeSidebar();
        EXPECT_EQ(menuTitles(), c.expected);
        // The button shows the first stored source's name, or "没有播放源" when there is none.
        EXPECT_EQ(sidebar->profileButton->text(),
                  c.sources.empty() ? QString("没有播放源") : MacTheme::menuText(c.sources.front().first));
        sidebar.reset();
    }
}

}  // namespace ob::testing
