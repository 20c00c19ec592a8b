// The source sheets on a real X server with a window manager, driven by QTest: adding a served
// list by its address, the addresses that close the sheet or fail with the library's text, a
// picked list file, a blank configuration, and the confirmations that delete a source or a
// channel. The application's own library talks to the list server on 127.0.0.1.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>

#include "OutputPeers.h"
#include "app_screen.h"
#include "bridge/I18n.h"
#include "library/SourceLoader.h"
#include "loader_fixture.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "views/LibraryViewController.h"

using namespace ob;

namespace {

using Screen = obtest::AppScreen;

std::string listText(const std::vector<std::pair<std::string, std::string>>& channels) {
    std::string text = "#EXTM3U\n";
    for (const auto& [name, group] : channels)
        text += "#EXTINF:-1 group-title=\"" + group + "\"," + name + "\nhttp://127.0.0.1:9/" + name + ".ts\n";
    return text;
}

class SourceSheetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Screen::get().app) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(app().main() && app().main()->window()) << "the application did not open its window";
        ASSERT_TRUE(ob::testing::ListPeer::shared().running()) << "the list server did not start";
        main().showWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return main().window()->windowHandle()->isExposed(); }, 10000));
        ASSERT_TRUE(settled());
    }
    void TearDown() override {
        // Any sheet a failed check left open is closed before the next test.
        for (auto* sheet : main().window()->findChildren<QDialog*>())
            if (sheet->isVisible()) sheet->reject();
        (void)QTest::qWaitFor([&] { return openSheet<QDialog>() == nullptr; }, 5000);
        (void)settled();
    }

    MacApp& app() { return *Screen::get().app; }
    Library& library() { return app().library(); }
    MainWindowController& main() { return *app().main(); }

    bool settled() {
        return QTest::qWaitFor([&] { return library().pendingParseJobs() == 0 && library().updating().empty(); }, 20000);
    }

    std::string serve(const std::string& name, const std::string& text) {
        std::ofstream(ob::testing::ListPeer::shared().www() / name, std::ios::binary | std::ios::trunc) << text;
        return ob::testing::ListPeer::shared().url("/files/" + name);
    }

    template <class Sheet>
    Sheet* openSheet(const QString& name = {}) {
        for (auto* sheet : main().window()->findChildren<Sheet*>())
            if (sheet->isVisible() && (name.isEmpty() || sheet->objectName() == name)) return sheet;
        return nullptr;
    }
    AlertSheet* waitSheet(const QString& name) {
        AlertSheet* sheet = nullptr;
        (void)QTest::qWaitFor([&] { return (sheet = openSheet<AlertSheet>(name)) != nullptr; }, 10000);
        return sheet;
    }
    // Answers a sheet with its button of the given answer and waits until it has gone.
    void answer(AlertSheet* sheet, int response) {
        ASSERT_NE(sheet, nullptr);
        QPointer<AlertSheet> alive(sheet);
        // A click reaches the button only once the sheet is on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 5000));
        QTest::mouseClick(sheet->buttons().at(size_t(response - AlertSheet::firstButton)), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !alive || !alive->isVisible(); }, 5000));
    }
    // Types an address into the add-source sheet and adds it.
    void typeAddress(const QString& address) {
        main().addProfile();
        AlertSheet* sheet = waitSheet("addProfileSheet");
        ASSERT_NE(sheet, nullptr);
        auto* field = sheet->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }, 5000)) << "the address field has no focus";
        field->setText(address);
        answer(sheet, 1000);
    }
    const Profile* profileAt(const std::string& address) {
        for (const auto& p : library().profiles())
            if (p.address == address) return &p;
        return nullptr;
    }
    // What the library itself answers when asked to add the address.
    std::string libraryText(const std::string& address) {
        Profile probe;
        probe.id = Profile::newID();
        probe.name = "probe";
        probe.address = address;
        probe.autoUpdate = true;
        std::optional<std::optional<CoreError>> got;
        library().add(probe, std::nullopt, [&](std::optional<CoreError> error) { got = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 20000));
        return got && *got ? (*got)->localizedDescription() : std::string("(added)");
    }
};

TEST_F(SourceSheetsTest, AddsATypedAddressTrimmedAndNamedByItsHost) {
    const std::string url = serve("add.m3u", listText({{"One", "News"}, {"Two", "News"}, {"Three", "Sport"}}));
    const size_t before = library().profiles().size();
    typeAddress(QString::fromStdString("  " + url + " \n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr; }, 20000));
    ASSERT_TRUE(settled());
    const Profile& added = *profileAt(url);
    EXPECT_EQ(library().profiles().size(), before + 1);
    EXPECT_EQ(added.name, "127.0.0.1");
    EXPECT_EQ(added.kind, Profile::Kind::subscription);
    EXPECT_TRUE(added.autoUpdate);
    EXPECT_EQ(added.epgURL, "");
    EXPECT_EQ(added.userAgent, "");
    EXPECT_EQ(added.referer, "");
    EXPECT_FALSE(added.headers.has_value());
    EXPECT_FALSE(added.forceUpdate.has_value());
    EXPECT_FALSE(added.epgShift.has_value());
    EXPECT_FALSE(added.inAll.has_value());
    EXPECT_EQ(library().activeID(), added.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().playlist().channels.size() == 3; }, 20000));
    EXPECT_EQ(openSheet<AlertSheet>("failureAlert"), nullptr);
}

TEST_F(SourceSheetsTest, AnAddressWithoutSchemeOrEmptyClosesAndStoresNothing) {
    for (const QString address : {QString("127.0.0.1/a.m3u"), QString("   \n"), QString()}) {
        const auto before = library().profiles();
        typeAddress(address);
        // The sheet has closed; give queued work its turn, then nothing has changed.
        bool turned = false;
        plat::MainQueue::post([&] { turned = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, 5000));
        EXPECT_EQ(library().profiles(), before) << address.toStdString();
        EXPECT_EQ(openSheet<QDialog>(), nullptr) << address.toStdString();
    }
}

TEST_F(SourceSheetsTest, AFailedAddShowsTheLibrarysText) {
    const std::string html = serve("page.html", "<!doctype html><html><body>not a list</body></html>");
    const std::string empty = serve("empty.m3u", "#EXTM3U\n");
    for (const std::string& address : {ob::testing::ListPeer::shared().url("/files/missing.m3u"), html, empty,
                                       std::string("ftp://127.0.0.1/list.m3u")}) {
        const std::string expected = libraryText(address);
        ASSERT_NE(expected, "(added)") << address;
        const auto before = library().profiles();
        typeAddress(QString::fromStdString(address));
        AlertSheet* failure = waitSheet("failureAlert");
        ASSERT_NE(failure, nullptr) << address;
        EXPECT_EQ(failure->messageLabel()->text().toStdString(), tr("添加失败"));
        EXPECT_EQ(failure->informativeLabel()->text().toStdString(), expected) << address;
        EXPECT_EQ(failure->informativeLabel()->textFormat(), Qt::PlainText);
        ASSERT_EQ(failure->buttons().size(), 1u);
        EXPECT_EQ(failure->buttons().front()->text().toStdString(), tr("好"));
        answer(failure, 1000);
        EXPECT_EQ(library().profiles(), before) << address;
    }
}

TEST_F(SourceSheetsTest, EscapeCancelsAndTheOtherButtonsOpenThePickerOrTheBlankSheet) {
    main().addProfile();
    AlertSheet* sheet = waitSheet("addProfileSheet");
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->buttons().size(), 4u);
    QPointer<AlertSheet> alive(sheet);
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alive || !alive->isVisible(); }, 5000));

    main().addProfile();
    sheet = waitSheet("addProfileSheet");
    answer(sheet, 1001);
    QFileDialog* picker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = openSheet<QFileDialog>("listFilePicker")) != nullptr; }, 5000));
    picker->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openSheet<QFileDialog>() == nullptr; }, 5000));

    main().addProfile();
    sheet = waitSheet("addProfileSheet");
    answer(sheet, 1002);
    AlertSheet* blank = waitSheet("newBlankSheet");
    ASSERT_NE(blank, nullptr);
    answer(blank, 1001);
}

TEST_F(SourceSheetsTest, APickedFileBecomesAFileSource) {
    struct Case {
        std::string file, name;
    };
    for (const Case& c : {Case{"Picked.List.m3u", "Picked.List"}, Case{"bare", "bare"}}) {
        const auto path = test::scratch("picked") / c.file;
        test::writeFile(path, listText({{"Local " + c.name, "Here"}}));
        main().openListFile();
        QFileDialog* picker = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = openSheet<QFileDialog>("listFilePicker")) != nullptr; }, 5000));
        picker->setNameFilter("*");
        picker->selectFile(QString::fromStdString(path.string()));
        static_cast<QDialog*>(picker)->accept();
        ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(c.file) != nullptr; }, 20000)) << c.file;
        const Profile& added = *profileAt(c.file);
        EXPECT_EQ(added.kind, Profile::Kind::file);
        EXPECT_EQ(added.name, c.name);
        EXPECT_TRUE(added.autoUpdate);
        ASSERT_TRUE(settled());
    }
}

TEST_F(SourceSheetsTest, ABlankNameOfSpacesBecomesMyChannelsAndLeavesWatchMode) {
    const std::string url = serve("watched.m3u", listText({{"Watched", "G"}}));
    typeAddress(QString::fromStdString(url));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr && !library().playlist().channels.empty(); }, 20000));
    ASSERT_TRUE(settled());
    const size_t before = library().profiles().size();
    main().libraryVC->onPlay(library().playlist().channels.front(), {});
    ASSERT_TRUE(main().watching);
    main().showNewBlankSheet();
    AlertSheet* sheet = waitSheet("newBlankSheet");
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QLineEdit*>()->setText("   ");
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().size() == before + 1; }, 20000));
    EXPECT_EQ(library().profiles().back().name, tr("我的频道"));
    EXPECT_EQ(library().profiles().back().kind, Profile::Kind::manual);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !main().watching; }, 10000));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, TheEditorBringsBackWhatWasTypedWithTheReason) {
    const std::string url = serve("edit.m3u", listText({{"E", "G"}}));
    typeAddress(QString::fromStdString(url));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr; }, 20000));
    ASSERT_TRUE(settled());
    const Profile stored = *profileAt(url);
    struct Case {
        const char* control;
        QString typed;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"address", "  ", tr("订阅地址不能为空")},
        {"address", "ftp://127.0.0.1/a.m3u", tr("订阅地址须以 http(s):// 开头")},
        {"epg", "guide.example/a.xml", tr("节目单地址须以 http(s):// 开头")},
        {"referer", "www.example.com", tr("Referer 须为完整的 http(s):// 地址")},
        {"userAgent", QString("Agent") + QChar(0x2028) + "Two", tr("User-Agent 只能为一行")},
        {"headers", "X-One=1\nnot a header line", *ChannelOptions::badLinesMessage(
                                                        ChannelOptions::parse("X-One=1\nnot a header line").bad)},
    };
    for (const Case& c : cases) {
        main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
        AlertSheet* sheet = waitSheet("profileEditor");
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), tr("留空用默认；列表中频道自带的优先"));
        sheet->findChild<QLineEdit*>("name")->setText("Renamed");
        if (auto* edit = sheet->findChild<QLineEdit*>(c.control)) edit->setText(c.typed);
        else sheet->findChild<QPlainTextEdit*>(c.control)->setPlainText(c.typed);
        answer(sheet, 1000);
        AlertSheet* again = waitSheet("profileEditor");
        ASSERT_NE(again, nullptr) << c.control;
        EXPECT_EQ(again->informativeLabel()->text().toStdString(), c.reason) << c.control;
        EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), "Renamed") << c.control;
        if (auto* edit = again->findChild<QLineEdit*>(c.control)) EXPECT_EQ(edit->text(), c.typed.trimmed()) << c.control;
        else EXPECT_EQ(again->findChild<QPlainTextEdit*>(c.control)->toPlainText(), c.typed.trimmed()) << c.control;
        answer(again, 1001);
        EXPECT_EQ(*profileAt(url), stored) << c.control;
    }
}

TEST_F(SourceSheetsTest, SavingTheEditorStoresTheFormAndAnEmptyNameKeepsTheStoredOne) {
    const std::string url = serve("save.m3u", listText({{"S", "G"}}));
    typeAddress(QString::fromStdString(url));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr; }, 20000));
    ASSERT_TRUE(settled());
    const Profile stored = *profileAt(url);
    main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    auto* name = sheet->findChild<QLineEdit*>("name");
    ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }, 5000));
    EXPECT_EQ(name->placeholderText().toStdString(), stored.name);
    name->clear();
    sheet->findChild<QLineEdit*>("epg")->setText(" " + QString::fromStdString(ob::testing::ListPeer::shared().url("/files/g.xml")));
    sheet->findChild<QLineEdit*>("userAgent")->setText("Agent/1");
    sheet->findChild<QPlainTextEdit*>("headers")->setPlainText("X-Token: abc\n");
    sheet->findChild<QCheckBox*>("forceUpdate")->setChecked(true);
    auto* epgShift = sheet->findChild<QComboBox*>("epgShift");
    ASSERT_EQ(epgShift->count(), int(Profile::shiftChoices().size()));
    EXPECT_EQ(Profile::shiftChoices()[size_t(epgShift->currentIndex())], 0);
    EXPECT_EQ(epgShift->currentText().toStdString(), tr("不调整"));
    epgShift->setCurrentIndex(epgShift->findText(QString::fromStdString(tr("{0} 小时", {"+8"}))));
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url)->userAgent == "Agent/1"; }, 20000));
    const Profile& saved = *profileAt(url);
    EXPECT_EQ(saved.name, stored.name);
    EXPECT_EQ(saved.epgURL, ob::testing::ListPeer::shared().url("/files/g.xml"));
    EXPECT_EQ(saved.headers, std::optional<std::string>("X-Token: abc"));
    EXPECT_EQ(saved.forceUpdate, std::optional<bool>(true));
    EXPECT_EQ(saved.epgShift, std::optional<int64_t>(8));
    EXPECT_EQ(saved.catchupShift, std::optional<int64_t>(0));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, DeletingAChannelCountsItsLinesAndRemovesThemAll) {
    bool made = false;
    library().newBlankProfile("Lines", [&] { made = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return made && library().isManualActive(); }, 10000));
    ASSERT_TRUE(settled());
    for (const char* url : {"http://a.example/1", "http://a.example/2", "http://a.example/3", "http://b.example/1"}) {
        std::optional<Outcome<ManualChannel>> out;
        library().addChannels(url[7] == 'a' ? "Three" : "Single", "G", url,
                              [&](Outcome<ManualChannel> o) { out = std::move(o); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return out.has_value(); }, 10000));
        ASSERT_FALSE(out->error) << url;
        ASSERT_TRUE(settled());
    }
    const auto channelNamed = [&](const std::string& name) -> std::optional<Channel> {
        for (const auto& c : library().playlist().channels)
            if (c.name == name) return c;
        return std::nullopt;
    };
    ASSERT_TRUE(channelNamed("Single"));
    main().confirmDeleteChannel(*channelNamed("Single"));
    AlertSheet* sheet = waitSheet("deleteChannelSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->informativeLabel()->isVisibleTo(sheet));
    answer(sheet, 1001);
    EXPECT_TRUE(channelNamed("Single"));

    ASSERT_TRUE(channelNamed("Three"));
    main().confirmDeleteChannel(*channelNamed("Three"));
    sheet = waitSheet("deleteChannelSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), tr("删除「{0}」？", {"Three"}));
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), tr("{0} 条线路一并删除", {"3"}));
    EXPECT_TRUE(sheet->buttons()[0]->property("destructive").toBool());
    EXPECT_EQ(sheet->buttons()[0]->text().toStdString(), tr("删除频道"));
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !channelNamed("Three"); }, 10000));
    EXPECT_TRUE(channelNamed("Single"));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, ChoosingAnotherFileReopensTheEditorWithItAndSavesIt) {
    const auto first = test::scratch("rechoose") / "first.m3u";
    const auto second = test::scratch("rechoose") / "second.m3u";
    test::writeFile(first, listText({{"F1", "G"}}));
    test::writeFile(second, listText({{"F2", "G"}, {"F3", "G"}}));
    std::optional<std::optional<CoreError>> added;
    Profile source;
    source.id = Profile::newID();
    source.name = "first";
    source.kind = Profile::Kind::file;
    source.address = "first.m3u";
    source.autoUpdate = true;
    library().add(source, first, [&](std::optional<CoreError> e) { added = e; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return added.has_value(); }, 10000));
    ASSERT_FALSE(*added);
    ASSERT_TRUE(settled());
    const Profile stored = *profileAt("first.m3u");
    main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->buttons().size(), 3u);
    sheet->findChild<QLineEdit*>("name")->setText("Renamed file");
    answer(sheet, 1002);
    QFileDialog* picker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = openSheet<QFileDialog>("listFilePicker")) != nullptr; }, 5000));
    picker->selectFile(QString::fromStdString(second.string()));
    static_cast<QDialog*>(picker)->accept();
    AlertSheet* again = waitSheet("profileEditor");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), "Renamed file");
    bool shown = false;
    for (auto* label : again->findChildren<QLabel*>()) shown = shown || label->text() == "second.m3u";
    EXPECT_TRUE(shown) << "the chosen file's name is shown";
    answer(again, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt("second.m3u") != nullptr; }, 20000));
    EXPECT_EQ(profileAt("second.m3u")->name, "Renamed file");
    EXPECT_EQ(profileAt("second.m3u")->id, stored.id);
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, TheOrderPopUpMovesTheSourceAtOnce) {
    const std::string one = serve("order-1.m3u", listText({{"O1", "G"}}));
    const std::string two = serve("order-2.m3u", listText({{"O2", "G"}}));
    for (const auto& url : {one, two}) {
        typeAddress(QString::fromStdString(url));
        ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr; }, 20000));
        ASSERT_TRUE(settled());
    }
    const Profile moved = *profileAt(two);
    main().showProfileEditor(moved, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    auto* order = sheet->findChild<QComboBox*>("order");
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->count(), int(library().profiles().size()));
    EXPECT_EQ(order->itemText(order->currentIndex()).toStdString(),
              tr("第 {0} 个", {std::to_string(library().profiles().size())}));
    order->setCurrentIndex(0);
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().front().id == moved.id; }, 5000));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, DeletingASourceNamesTheSuccessorOnlyForTheActiveOne) {
    const std::string first = serve("first.m3u", listText({{"A", "G"}}));
    const std::string second = serve("second.m3u", listText({{"B", "G"}}));
    typeAddress(QString::fromStdString(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(first) != nullptr; }, 20000));
    ASSERT_TRUE(settled());
    typeAddress(QString::fromStdString(second));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(second) != nullptr && library().activeID() == profileAt(second)->id; },
                                20000));
    ASSERT_TRUE(settled());

    // Not the active one: no successor line, and cancelling keeps it.
    const Profile inactive = *profileAt(first);
    main().confirmDeleteProfile(inactive);
    AlertSheet* sheet = waitSheet("deleteProfileSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), tr("删除「{0}」？", {inactive.name}));
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), tr("本配置的收藏与浏览记录将一并删除"));
    ASSERT_EQ(sheet->buttons().size(), 2u);
    EXPECT_TRUE(sheet->buttons()[0]->property("destructive").toBool());
    EXPECT_EQ(sheet->buttons()[1]->text().toStdString(), tr("取消"));
    answer(sheet, 1001);
    EXPECT_NE(profileAt(first), nullptr);

    // The active one names the first other source, which is loaded after the deletion.
    const Profile active = *profileAt(second);
    std::string successor;
    for (const auto& p : library().profiles())
        if (p.id != active.id) {
            successor = p.name;
            break;
        }
    main().confirmDeleteProfile(active);
    sheet = waitSheet("deleteProfileSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(),
              tr("本配置的收藏与浏览记录将一并删除") + "\n" + tr("之后使用「{0}」", {successor}));
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(second) == nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().activeID() && *library().activeID() != active.id && library().loaded(); },
                                20000));
    ASSERT_TRUE(settled());

    main().confirmDeleteProfile(*profileAt(first));
    answer(waitSheet("deleteProfileSheet"), 1000);
    EXPECT_EQ(profileAt(first), nullptr);
}

}  // namespace
