// The source sheets on a real X server with a window manager, driven by QTest: adding a served
// list by its address, the addresses that close the sheet or fail with the library's text, a
// picked list file, a blank configuration, and the confirmations that delete a source or a
// channel. The application's own library talks to the list server on 127.0.0.1.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <orbeline/ffi.h>

#include "OutputPeers.h"
#include "app_screen.h"
#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "library/SourceLoader.h"
#include "keyring_session.h"
#include "loader_fixture.h"
#include "smb_server.h"
#include "test_support.h"
#include "platform/ui/QtMainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MacApp.h"
#include "shell/MainWindowController.h"
#include "shell/SidebarViewController.h"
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

// Every test drives the single application held by Screen::get(), so sources added by earlier
// tests remain; tests measure changes against profile lists or counts taken at their start rather
// than against absolute numbers.
class SourceSheetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display the whole suite skips. The later checks need the main window, the list
        // server and an idle library before any step runs.
        if (!Screen::get().app) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(app().main() && app().main()->window()) << "the application did not open its window";
        ASSERT_TRUE(ob::testing::ListPeer::shared().running()) << "the list server did not start";
        main().showWindow();
        // Sheets attach to the main window, so it must be exposed before any sheet is opened.
        ASSERT_TRUE(QTest::qWaitFor([&] { return main().window()->windowHandle()->isExposed(); }, 10000));
        ASSERT_TRUE(settled());
    }
    // Rejecting leftover dialogs and waiting for all of them to hide, then for the library to go
    // idle, keeps one failed test from leaving a sheet that the next test's waitSheet would find.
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

    // Idle means no parse job is pending and no source is updating. It polls for up to 20 seconds
    // and returns false on timeout, which callers assert.
    bool settled() {
        return QTest::qWaitFor([&] { return library().pendingParseJobs() == 0 && library().updating().empty(); }, 20000);
    }

    // Writes the text into the list server's files directory, truncating any earlier file of that
    // name, and returns its address under /files/.
    std::string serve(const std::string& name, const std::string& text) {
        std::ofstream(ob::testing::ListPeer::shared().www() / name, std::ios::binary | std::ios::trunc) << text;
        return ob::testing::ListPeer::shared().url("/files/" + name);
    }

    // Returns the first visible child of the main window of that type, optionally with the given
    // object name, or null; sheets that are closed but not yet deleted are skipped by the
    // visibility check.
    template <class Sheet>
    Sheet* openSheet(const QString& name = {}) {
        for (auto* sheet : main().window()->findChildren<Sheet*>())
            if (sheet->isVisible() && (name.isEmpty() || sheet->objectName() == name)) return sheet;
        return nullptr;
    }
    // Polls for up to ten seconds and returns null on timeout, so callers must check before use.
    AlertSheet* waitSheet(const QString& name) {
        AlertSheet* sheet = nullptr;
        (void)QTest::qWaitFor([&] { return (sheet = openSheet<AlertSheet>(name)) != nullptr; }, 10000);
        return sheet;
    }
    // Answers a sheet with its button of the given answer and waits until it has gone.
    void answer(AlertSheet* sheet, int response) {
        ASSERT_NE(sheet, nullptr);
        // The sheet may delete itself once answered, so the wait below watches a guarded pointer
        // rather than the raw one.
        QPointer<AlertSheet> alive(sheet);
        // A click reaches the button only once the sheet is on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 5000));
        // The button index is the response minus AlertSheet::firstButton, so responses count the
        // buttons in order starting from firstButton.
        QTest::mouseClick(sheet->buttons().at(size_t(response - AlertSheet::firstButton)), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !alive || !alive->isVisible(); }, 5000));
    }
    // Types an address into the add-source sheet and adds it.
    void typeAddress(const QString& address) {
        // The wait for focus checks that the sheet focuses its address field on opening; the text
        // is then set directly, and the first button adds. This returns as soon as the sheet
        // closes, before the library has answered.
        main().addProfile();
        AlertSheet* sheet = waitSheet("addProfileSheet");
        ASSERT_NE(sheet, nullptr);
        auto* field = sheet->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }, 5000)) << "the address field has no focus";
        field->setText(address);
        answer(sheet, 1000);
    }
    // Adds a source by typing its address, as a user would, and waits until it is stored and
    // every job has settled.
    void addByAddress(const std::string& url) {
        // Waits up to 20 seconds for a profile with exactly that address, then for the library to
        // go idle, so the next step sees the loaded list.
        typeAddress(QString::fromStdString(url));
        ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr; }, 20000));
        ASSERT_TRUE(settled());
    }
    const Profile* profileAt(const std::string& address) {
        // Returns a pointer into the library's profile list for the first profile with that
        // address. It is valid only until the list next changes, so tests copy the profile when
        // they keep it.
        for (const auto& p : library().profiles())
            if (p.address == address) return &p;
        return nullptr;
    }
    // What the library itself answers when asked to add the address.
    std::string libraryText(const std::string& address) {
        // The probe is a fresh profile with only its id, name, address and automatic update set.
        Profile probe;
        probe.id = Profile::newID();
        probe.name = "probe";
        probe.address = address;
        probe.autoUpdate = true;
        // The outer optional records that the callback ran, and the inner one its error. An add
        // that succeeds, or one that does not answer within 20 seconds, yields "(added)", which
        // callers treat as a failed probe.
        std::optional<std::optional<CoreError>> got;
        library().add(probe, std::nullopt, [&](std::optional<CoreError> error) { got = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 20000));
        return got && *got ? (*got)->localizedDescription() : std::string("(added)");
    }
};

TEST_F(SourceSheetsTest, AddsATypedAddressTrimmedAndNamedByItsHost) {
    // Three channels in two groups: the sidebar should show "全部频道" 3, News 2 and Sport 1.
    const std::string url = serve("add.m3u", listText({{"One", "News"}, {"Two", "News"}, {"Three", "Sport"}}));
    const size_t before = library().profiles().size();
    // Surrounding spaces and a line break are typed, so the stored address must be the trimmed one
    // that profileAt matches exactly.
    typeAddress(QString::fromStdString("  " + url + " \n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr; }, 20000));
    ASSERT_TRUE(settled());
    const Profile& added = *profileAt(url);
    EXPECT_EQ(library().profiles().size(), before + 1);
    // The name comes from the address's host, since none was typed.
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

    // The sidebar counts the channels as Python counts the served list, and the source menu
    // lists the new source checked.
    std::map<std::string, int64_t> expected;
    {
        const auto listPath = ob::testing::ListPeer::shared().www() / "add.m3u";
        // The script finds every group-title value and prints how many there are, then each
        // distinct group with its count in sorted order; for add.m3u that is 3, then News 2 and
        // Sport 1.
        const std::string command =
            "python3 -c \"import re, sys; t = open(sys.argv[1]).read(); g = re.findall(r'group-title=\\\"([^\\\"]*)\\\"', t); "
            "print(len(g)); [print(n, g.count(n)) for n in sorted(set(g))]\" " +
            testsupport::shell_quote(listPath);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[256];
        bool first = true;
        // Lines are read at most 255 characters at a time, and each loses its trailing line break
        // before it is parsed.
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            // The first line is the total, stored under the translated "全部频道" title. Later lines
            // are split at the last space, so a group name that holds spaces stays whole.
            if (first) expected[tr("全部频道")] = std::stoll(text);
            else expected[text.substr(0, text.rfind(' '))] = std::stoll(text.substr(text.rfind(' ') + 1));
            first = false;
        }
        ::pclose(pipe);
    }
    // The map holds three keys, the total plus the two groups; a mismatch here means the script or
    // the served list is off, not the sidebar.
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // With several sources shown, the new one's rows follow its header.
        std::map<std::string, int64_t> shown;
        // When the first row is not a header, the sidebar shows one source alone and its rows
        // count from the start; otherwise rows count only after this source's header.
        bool inSource = main().sidebar->rows.size() > 0 && main().sidebar->rows.front().kind != SidebarViewController::Row::Kind::header;
        for (const auto& row : main().sidebar->rows) {
            if (row.kind == SidebarViewController::Row::Kind::header) {
                // Only headers with a fold belong to a source. They switch the scan on for the
                // added source and off for any other, while other headers leave it as it is.
                if (row.fold) inSource = *row.fold == added.id;
                continue;
            }
            // Titles outside the expected map, such as "收藏", are ignored, so the comparison covers
            // exactly the three counted rows.
            if (inSource && expected.contains(row.title)) shown[row.title] = row.count;
        }
        return shown == expected;
    }, 10000)) << "the sidebar's counts differ from Python's";
    QMenu* menu = main().sidebar->profileButton->menu();
    ASSERT_NE(menu, nullptr);
    // The loop below keeps the verdict of the last checked entry in the menu.
    bool checked = false;
    for (QAction* action : menu->actions())
        if (action->isChecked()) checked = action->text().toStdString() == added.name;
    EXPECT_TRUE(checked) << "the source menu does not check the new source";
}

TEST_F(SourceSheetsTest, AnAddressWithoutSchemeOrEmptyClosesAndStoresNothing) {
    // A scheme-less address, one of only whitespace and an empty one must each close the sheet
    // without storing anything or opening another sheet.
    for (const QString& address : {QString("127.0.0.1/a.m3u"), QString("   \n"), QString()}) {
        const auto before = library().profiles();
        typeAddress(address);
        // The sheet has closed; give queued work its turn, then nothing has changed.
        bool turned = false;
        plat::MainQueue::post([&] { turned = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, 5000));
        // The whole profile list is compared, so a changed field fails the check as well as an
        // added profile.
        EXPECT_EQ(library().profiles(), before) << address.toStdString();
        EXPECT_EQ(openSheet<QDialog>(), nullptr) << address.toStdString();
    }
}

TEST_F(SourceSheetsTest, AFailedAddShowsTheLibrarysText) {
    // Four addresses the library refuses: a missing file, an HTML page, a list with only its
    // header line, and an ftp address.
    const std::string html = serve("page.html", "<!doctype html><html><body>not a list</body></html>");
    const std::string empty = serve("empty.m3u", "#EXTM3U\n");
    for (const std::string& address : {ob::testing::ListPeer::shared().url("/files/missing.m3u"), html, empty,
                                       std::string("ftp://127.0.0.1/list.m3u")}) {
        // The expected text is taken from the library itself for the same address, so the sheet
        // must show it unchanged, as plain text, under the fixed "添加失败" message.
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
    // The add sheet has four buttons. After Escape, the second opens the list-file picker and the
    // third opens the blank-configuration sheet.
    ASSERT_EQ(sheet->buttons().size(), 4u);
    QPointer<AlertSheet> alive(sheet);
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alive || !alive->isVisible(); }, 5000));

    main().addProfile();
    sheet = waitSheet("addProfileSheet");
    // Answering with the second button closes this sheet and opens the file picker as the next
    // sheet, found by its object name listFilePicker.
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
    // The blank-configuration sheet is cancelled with its second button, so no source is made.
    answer(blank, 1001);
}

TEST_F(SourceSheetsTest, APickedFileBecomesAFileSource) {
    struct Case {
        std::string file, name;
    };
    // The stored name is the file name with its last extension removed: "Picked.List.m3u" becomes
    // "Picked.List", and "bare", which has none, stays as it is.
    for (const Case& c : {Case{"Picked.List.m3u", "Picked.List"}, Case{"bare", "bare"}}) {
        const auto path = test::scratch("picked") / c.file;
        test::writeFile(path, listText({{"Local " + c.name, "Here"}}));
        main().openListFile();
        QFileDialog* picker = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = openSheet<QFileDialog>("listFilePicker")) != nullptr; }, 5000));
        // The filter "*" lets the picker accept a file without the .m3u ending.
        picker->setNameFilter("*");
        picker->selectFile(QString::fromStdString(path.string()));
        static_cast<QDialog*>(picker)->accept();
        // A file source's address is its file name alone, which is what profileAt matches.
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
    // Playing a channel puts the window in watch mode, and making a blank configuration must leave
    // it.
    main().libraryVC->onPlay(library().playlist().channels.front(), {});
    ASSERT_TRUE(main().watching);
    main().showNewBlankSheet();
    AlertSheet* sheet = waitSheet("newBlankSheet");
    ASSERT_NE(sheet, nullptr);
    // A name of only spaces trims to empty, which the sheet replaces with the translated "我的频道".
    sheet->findChild<QLineEdit*>()->setText("   ");
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().size() == before + 1; }, 20000));
    // The new source is appended at the end of the profile list.
    EXPECT_EQ(library().profiles().back().name, tr("我的频道"));
    EXPECT_EQ(library().profiles().back().kind, Profile::Kind::manual);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !main().watching; }, 10000));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, TheEditorBringsBackWhatWasTypedWithTheReason) {
    const std::string url = serve("edit.m3u", listText({{"E", "G"}}));
    ASSERT_NO_FATAL_FAILURE(addByAddress(url));
    const Profile stored = *profileAt(url);
    struct Case {
        const char* control;
        QString typed;
        std::string reason;
    };
    // Each case sets one bad value in one control. The headers reason is the message the options
    // parser gives for the bad second line, so it follows that parser's wording.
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
        // Each case opens the editor on the unchanged stored profile, so a refusal in one case
        // cannot leak into the next.
        main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
        AlertSheet* sheet = waitSheet("profileEditor");
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), tr("留空用默认；列表中频道自带的优先"));
        sheet->findChild<QLineEdit*>("name")->setText("Renamed");
        // The headers control is a multi-line editor and the others are single-line fields;
        // whichever is found under the control's name receives the bad value.
        if (auto* edit = sheet->findChild<QLineEdit*>(c.control)) edit->setText(c.typed);
        else sheet->findChild<QPlainTextEdit*>(c.control)->setPlainText(c.typed);
        // Saving with the first button is refused. The editor reopens with the reason in its
        // informative label and every field as typed, trimmed.
        answer(sheet, 1000);
        AlertSheet* again = waitSheet("profileEditor");
        ASSERT_NE(again, nullptr) << c.control;
        EXPECT_EQ(again->informativeLabel()->text().toStdString(), c.reason) << c.control;
        EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), "Renamed") << c.control;
        if (auto* edit = again->findChild<QLineEdit*>(c.control)) EXPECT_EQ(edit->text(), c.typed.trimmed()) << c.control;
        else EXPECT_EQ(again->findChild<QPlainTextEdit*>(c.control)->toPlainText(), c.typed.trimmed()) << c.control;
        // Cancelling the reopened editor must leave the stored profile exactly as it was.
        answer(again, 1001);
        EXPECT_EQ(*profileAt(url), stored) << c.control;
    }
}

TEST_F(SourceSheetsTest, SavingTheEditorStoresTheFormAndAnEmptyNameKeepsTheStoredOne) {
    const std::string url = serve("save.m3u", listText({{"S", "G"}}));
    ASSERT_NO_FATAL_FAILURE(addByAddress(url));
    const Profile stored = *profileAt(url);
    main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    auto* name = sheet->findChild<QLineEdit*>("name");
    // The editor focuses the name field on opening, and the stored name appears only as that
    // field's placeholder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }, 5000));
    EXPECT_EQ(name->placeholderText().toStdString(), stored.name);
    name->clear();
    // The leading space before the guide address is trimmed on save, and the headers text loses
    // its trailing line break.
    sheet->findChild<QLineEdit*>("epg")->setText(" " + QString::fromStdString(ob::testing::ListPeer::shared().url("/files/g.xml")));
    sheet->findChild<QLineEdit*>("userAgent")->setText("Agent/1");
    sheet->findChild<QPlainTextEdit*>("headers")->setPlainText("X-Token: abc\n");
    sheet->findChild<QCheckBox*>("forceUpdate")->setChecked(true);
    auto* epgShift = sheet->findChild<QComboBox*>("epgShift");
    ASSERT_EQ(epgShift->count(), int(Profile::shiftChoices().size()));
    // The shift pop-up lists Profile::shiftChoices in order and starts on the choice 0, shown as
    // "不调整"; choosing the "+8" entry stores 8.
    EXPECT_EQ(Profile::shiftChoices()[size_t(epgShift->currentIndex())], 0);
    EXPECT_EQ(epgShift->currentText().toStdString(), tr("不调整"));
    epgShift->setCurrentIndex(epgShift->findText(QString::fromStdString(tr("{0} 小时", {"+8"}))));
    answer(sheet, 1000);
    // Saving is asynchronous; the change of user agent is the sign that the whole form has landed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url)->userAgent == "Agent/1"; }, 20000));
    const Profile& saved = *profileAt(url);
    // The emptied name field keeps the stored name rather than storing an empty one.
    EXPECT_EQ(saved.name, stored.name);
    EXPECT_EQ(saved.epgURL, ob::testing::ListPeer::shared().url("/files/g.xml"));
    EXPECT_EQ(saved.headers, std::optional<std::string>("X-Token: abc"));
    EXPECT_EQ(saved.forceUpdate, std::optional<bool>(true));
    EXPECT_EQ(saved.epgShift, std::optional<int64_t>(8));
    // The catch-up shift was never touched, yet saving the form stores it as 0 along with the
    // other values.
    EXPECT_EQ(saved.catchupShift, std::optional<int64_t>(0));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, DeletingAChannelCountsItsLinesAndRemovesThemAll) {
    bool made = false;
    // A blank configuration is made and made active so that channels can be added to it by hand.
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
    // Finds the first channel of the active list with that name, or none.
    const auto channelNamed = [&](const std::string& name) -> std::optional<Channel> {
        for (const auto& c : library().playlist().channels)
            if (c.name == name) return c;
        return std::nullopt;
    };
    ASSERT_TRUE(channelNamed("Single"));
    main().confirmDeleteChannel(*channelNamed("Single"));
    AlertSheet* sheet = waitSheet("deleteChannelSheet");
    ASSERT_NE(sheet, nullptr);
    // A channel with a single line gets no line count, so the informative label stays hidden.
    EXPECT_FALSE(sheet->informativeLabel()->isVisibleTo(sheet));
    answer(sheet, 1001);
    EXPECT_TRUE(channelNamed("Single"));

    ASSERT_TRUE(channelNamed("Three"));
    main().confirmDeleteChannel(*channelNamed("Three"));
    sheet = waitSheet("deleteChannelSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), tr("删除「{0}」？", {"Three"}));
    // Three links under one name make one channel, so the confirmation counts all 3 lines; the
    // first button is marked destructive and deletes them together.
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), tr("{0} 条线路一并删除", {"3"}));
    EXPECT_TRUE(sheet->buttons()[0]->property("destructive").toBool());
    EXPECT_EQ(sheet->buttons()[0]->text().toStdString(), tr("删除频道"));
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !channelNamed("Three"); }, 10000));
    // Deleting "Three" removes only its lines, and the other channel stays.
    EXPECT_TRUE(channelNamed("Single"));
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, ChoosingAnotherFileReopensTheEditorWithItAndSavesIt) {
    const auto first = test::scratch("rechoose") / "first.m3u";
    const auto second = test::scratch("rechoose") / "second.m3u";
    test::writeFile(first, listText({{"F1", "G"}}));
    test::writeFile(second, listText({{"F2", "G"}, {"F3", "G"}}));
    // The file source is added straight through the library, with first.m3u as its file.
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
    // A file source's editor has a third button that picks another file.
    ASSERT_EQ(sheet->buttons().size(), 3u);
    sheet->findChild<QLineEdit*>("name")->setText("Renamed file");
    // The typed name must survive the detour through the picker.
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
    // Saving moves the source to the new file's name as its address while keeping its id, so it is
    // the same source and not a new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt("second.m3u") != nullptr; }, 20000));
    EXPECT_EQ(profileAt("second.m3u")->name, "Renamed file");
    EXPECT_EQ(profileAt("second.m3u")->id, stored.id);
    ASSERT_TRUE(settled());
}

// A file source and a blank configuration show no update check boxes, yet the editor reads
// them back as for a subscription: the automatic update stays, a stored false forced update
// becomes none.
TEST_F(SourceSheetsTest, TheEditorReadsTheHiddenUpdateBoxesOfEveryKindOfSource) {
    // A file source and a blank configuration are both made; each is then given automatic update
    // on and forced update stored as false before its editor opens.
    const auto file = test::scratch("hidden-boxes") / "hidden.m3u";
    test::writeFile(file, listText({{"H1", "G"}}));
    std::optional<std::optional<CoreError>> added;
    Profile source;
    source.id = Profile::newID();
    source.name = "hidden file";
    source.kind = Profile::Kind::file;
    source.address = "hidden.m3u";
    library().add(source, file, [&](std::optional<CoreError> e) { added = e; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return added.has_value(); }, 10000));
    ASSERT_FALSE(*added);
    bool made = false;
    library().newBlankProfile("Hidden manual", [&] { made = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return made; }, 10000));
    ASSERT_TRUE(settled());
    std::vector<std::string> ids;
    for (const auto& p : library().profiles())
        if (p.name == "hidden file" || p.name == "Hidden manual") ids.push_back(p.id);
    ASSERT_EQ(ids.size(), 2u);
    for (const std::string& id : ids) {
        library().updateProfile(id, [](Profile& p) {
            p.autoUpdate = true;
            p.forceUpdate = false;
        });
        const Profile* stored = nullptr;
        for (const auto& p : library().profiles())
            if (p.id == id) stored = &p;
        ASSERT_NE(stored, nullptr);
        const std::string name = stored->name;
        main().showProfileEditor(*stored, std::nullopt, std::nullopt, std::nullopt);
        AlertSheet* sheet = waitSheet("profileEditor");
        ASSERT_NE(sheet, nullptr);
        // The boxes exist in the editor but are hidden for these kinds of source.
        for (const char* box : {"autoUpdate", "forceUpdate"}) {
            auto* found = sheet->findChild<QCheckBox*>(box);
            ASSERT_NE(found, nullptr) << name << " " << box;
            EXPECT_FALSE(found->isVisible()) << name << " " << box;
        }
        answer(sheet, 1000);
        // After the save, the forced update must be unset rather than false, while automatic
        // update stays on.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const auto& p : library().profiles())
                if (p.id == id) return !p.forceUpdate.has_value();
            return false;
        }, 10000)) << name << ": a stored false forced update is kept";
        for (const auto& p : library().profiles())
            if (p.id == id) EXPECT_TRUE(p.autoUpdate) << name;
        ASSERT_TRUE(settled());
    }
}

TEST_F(SourceSheetsTest, TheOrderPopUpMovesTheSourceAtOnce) {
    const std::string one = serve("order-1.m3u", listText({{"O1", "G"}}));
    const std::string two = serve("order-2.m3u", listText({{"O2", "G"}}));
    for (const auto& url : {one, two}) {
        ASSERT_NO_FATAL_FAILURE(addByAddress(url));
    }
    const Profile moved = *profileAt(two);
    main().showProfileEditor(moved, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    auto* order = sheet->findChild<QComboBox*>("order");
    ASSERT_NE(order, nullptr);
    // The order pop-up has one entry per source, and the moved source, added last, starts at the
    // last position.
    ASSERT_EQ(order->count(), int(library().profiles().size()));
    EXPECT_EQ(order->itemText(order->currentIndex()).toStdString(),
              tr("第 {0} 个", {std::to_string(library().profiles().size())}));
    // Choosing the first entry and saving moves the source to the front of the list within five
    // seconds.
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
    // The second source, added last, is the active one, which leaves the first inactive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(second) != nullptr && library().activeID() == profileAt(second)->id; },
                                20000));
    ASSERT_TRUE(settled());

    // Not the active one: no successor line, and cancelling keeps it.
    const Profile inactive = *profileAt(first);
    // For an inactive source, the sheet shows only the fixed warning and two buttons, the first
    // destructive and the second cancelling.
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
    // The successor is the first source in list order other than the one being deleted.
    std::string successor;
    for (const auto& p : library().profiles())
        if (p.id != active.id) {
            successor = p.name;
            break;
        }
    main().confirmDeleteProfile(active);
    sheet = waitSheet("deleteProfileSheet");
    ASSERT_NE(sheet, nullptr);
    // For the active source, a second line names that successor.
    EXPECT_EQ(sheet->informativeLabel()->text().toStdString(),
              tr("本配置的收藏与浏览记录将一并删除") + "\n" + tr("之后使用「{0}」", {successor}));
    answer(sheet, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(second) == nullptr; }, 5000));
    // After the deletion, another source must be active and loaded before the test goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().activeID() && *library().activeID() != active.id && library().loaded(); },
                                20000));
    ASSERT_TRUE(settled());

    // The first source is deleted too, so later tests start without it.
    main().confirmDeleteProfile(*profileAt(first));
    answer(waitSheet("deleteProfileSheet"), 1000);
    EXPECT_EQ(profileAt(first), nullptr);
}

}  // namespace

namespace {

// ---- Xtream Codes ----

struct XtreamTyped {
    // What the test types into the four fields, or expects back from them: server, user, password
    // and name.
    QString server, user, pass, name;
};

class XtreamSheetTest : public SourceSheetsTest {
protected:
    // The Xtream server address is the list server's /xtream path.
    std::string server() { return ob::testing::ListPeer::shared().url("/xtream"); }
    // Opens the sheet from the menu's entry, types the four values and adds.
    void typeAccount(const XtreamTyped& typed) {
        main().showXtreamSheet("", "", "", "", std::nullopt);
        AlertSheet* sheet = waitSheet("xtreamSheet");
        ASSERT_NE(sheet, nullptr);
        auto* first = sheet->findChild<QLineEdit*>("server");
        ASSERT_TRUE(QTest::qWaitFor([&] { return first->hasFocus(); }, 5000)) << "the server field has no focus";
        // The sheet must focus the server field and show its fixed hint and placeholder, and it
        // must mask the password as it is typed.
        EXPECT_EQ(sheet->informativeLabel()->text().toStdString(), tr("登录并下载直播频道，成功才保存并切换"));
        EXPECT_EQ(first->placeholderText(), "http://xtream.example:8080");
        EXPECT_EQ(sheet->findChild<QLineEdit*>("pass")->echoMode(), QLineEdit::Password);
        first->setText(typed.server);
        sheet->findChild<QLineEdit*>("user")->setText(typed.user);
        sheet->findChild<QLineEdit*>("pass")->setText(typed.pass);
        sheet->findChild<QLineEdit*>("name")->setText(typed.name);
        answer(sheet, 1000);
    }
    // The reopened sheet: its message and the four values it shows.
    void expectReopened(const std::string& message, const XtreamTyped& shown) {
        AlertSheet* again = waitSheet("xtreamSheet");
        ASSERT_NE(again, nullptr);
        // The reopened sheet is checked field by field and then cancelled with its second button.
        EXPECT_EQ(again->informativeLabel()->text().toStdString(), message);
        EXPECT_EQ(again->findChild<QLineEdit*>("server")->text(), shown.server);
        EXPECT_EQ(again->findChild<QLineEdit*>("user")->text(), shown.user);
        EXPECT_EQ(again->findChild<QLineEdit*>("pass")->text(), shown.pass);
        EXPECT_EQ(again->findChild<QLineEdit*>("pass")->echoMode(), QLineEdit::Password);
        EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), shown.name);
        answer(again, 1001);
    }
    static std::string coreRefusal(const std::string& server, const std::string& user, const std::string& pass) {
        // Asks the core directly whether it accepts the account. An empty string means accepted;
        // otherwise the result is the core's localized refusal, which the sheet must show.
        auto checked = Core::decodeXtreamAddress(ffi_check_xtream_account(server.c_str(), user.c_str(), pass.c_str()));
        return checked ? std::string() : localizedDescription(checked.failure());
    }
};

TEST_F(XtreamSheetTest, FieldsTheCoreRefusesReopenTheSheetTrimmedWithThePasswordKept) {
    // Everything after the last colon of the served address, which goes into the ftp case.
    const std::string port = server().substr(server().rfind(':') + 1);
    struct Case {
        XtreamTyped typed;
        XtreamTyped trimmed;
    };
    // Each case types padded values, and the reopened sheet must show them trimmed, tabs and line
    // breaks included. An ftp scheme, a blank server, a blank user and a password of only a line
    // break are each refused.
    const std::vector<Case> cases = {
        {{" ftp://127.0.0.1:" + QString::fromStdString(port) + "\n", " viewer ", "\tsecret-pw \n", " Mine "},
         {"ftp://127.0.0.1:" + QString::fromStdString(port), "viewer", "secret-pw", "Mine"}},
        {{"  ", "viewer", "secret-pw", ""}, {"", "viewer", "secret-pw", ""}},
        {{QString::fromStdString(server()), " ", "secret-pw", ""}, {QString::fromStdString(server()), "", "secret-pw", ""}},
        {{QString::fromStdString(server()), "viewer", "\n", ""}, {QString::fromStdString(server()), "viewer", "", ""}},
    };
    for (const Case& c : cases) {
        const auto before = library().profiles();
        typeAccount(c.typed);
        // The expected refusal is the core's answer for the trimmed values.
        const std::string refusal = coreRefusal(c.trimmed.server.toStdString(), c.trimmed.user.toStdString(),
                                                c.trimmed.pass.toStdString());
        ASSERT_FALSE(refusal.empty()) << c.typed.server.toStdString();
        expectReopened(refusal, c.trimmed);
        EXPECT_EQ(library().profiles(), before);
    }
    // Pins the wording of the scheme refusal itself, so a changed core message shows up here.
    EXPECT_EQ(coreRefusal("ftp://127.0.0.1:" + port, "viewer", "secret-pw"), tr("服务器地址要以 http:// 或 https:// 开头"));
}

TEST_F(XtreamSheetTest, AGoodAccountIsStoredWithTheCoresAddressAndNoPasswordInTheSettings) {
    // The address the core builds for this account; requestAddress must return exactly this for
    // the stored source.
    auto built = Core::decodeXtreamAddress(ffi_check_xtream_account(server().c_str(), "viewer", "secret-pw"));
    ASSERT_TRUE(built);
    const size_t before = library().profiles().size();
    // The spaces around the server are trimmed, and the empty name falls back to the host.
    typeAccount({" " + QString::fromStdString(server()) + " ", "viewer", "secret-pw", ""});
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().size() == before + 1; }, 20000));
    ASSERT_TRUE(settled());
    const Profile added = library().profiles().back();
    EXPECT_EQ(added.name, "127.0.0.1");
    EXPECT_EQ(added.kind, Profile::Kind::subscription);
    EXPECT_EQ(library().requestAddress(added), *built);
    // The stored address never holds the password, yet requestAddress rebuilds the full one.
    EXPECT_EQ(added.address.find("secret-pw"), std::string::npos);
    EXPECT_EQ(library().activeID(), added.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().playlist().channels.size() == 2; }, 20000));
    EXPECT_EQ(openSheet<AlertSheet>("xtreamSheet"), nullptr);

    // The editor's account rows come from the address with the password; "账号" shows the account.
    main().showProfileEditor(added, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* editor = waitSheet("profileEditor");
    ASSERT_NE(editor, nullptr);
    // The editor's server, user and password fields are filled from the full address, password
    // included and shown masked.
    EXPECT_EQ(editor->findChild<QLineEdit*>("server")->text().toStdString(), server());
    EXPECT_EQ(editor->findChild<QLineEdit*>("user")->text(), "viewer");
    EXPECT_EQ(editor->findChild<QLineEdit*>("pass")->text(), "secret-pw");
    EXPECT_EQ(editor->findChild<QLineEdit*>("pass")->echoMode(), QLineEdit::Password);
    ASSERT_TRUE(library().xtreamInfo(added.id));
    bool infoShown = false;
    for (auto* label : editor->findChildren<QLabel*>())
        infoShown = infoShown || label->text().toStdString() == *library().xtreamInfo(added.id);
    EXPECT_TRUE(infoShown);
    answer(editor, 1001);

    // Neither the settings, the library's records nor any log hold the password; only the secret
    // store does, and the converted list, whose stream addresses carry it by the protocol's design.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::home())) {
        // Skipped files are secrets.json, anything under scratch, and the .m3u lists in a profiles
        // directory; every other file under the test home is searched for the password.
        if (!entry.is_regular_file() || entry.path().filename() == "secrets.json") continue;
        if (entry.path().string().find("/scratch/") != std::string::npos) continue;
        if (entry.path().parent_path().filename() == "profiles" && entry.path().extension() == ".m3u") continue;
        EXPECT_EQ(test::readFile(entry.path()).find("secret-pw"), std::string::npos) << entry.path();
    }
}

TEST_F(XtreamSheetTest, AWrongPasswordReopensWithTheLibrarysReason) {
    const auto before = library().profiles();
    typeAccount({QString::fromStdString(server()), "viewer", "wrong-pw", "Named"});
    Profile probe;
    probe.id = Profile::newID();
    probe.name = "probe";
    probe.address = *Core::decodeXtreamAddress(ffi_check_xtream_account(server().c_str(), "viewer", "wrong-pw"));
    probe.autoUpdate = true;
    // The expected reason is the library's text for the same built address, set in the translated
    // "添加失败：" wording, and the sheet must keep all four typed values.
    expectReopened(tr("添加失败：{0}", {libraryText(probe.address)}),
                   {QString::fromStdString(server()), "viewer", "wrong-pw", "Named"});
    EXPECT_EQ(library().profiles(), before);
}

// ---- Channel sheet ----

class ChannelSheetTest : public SourceSheetsTest {
protected:
    // Each channel test begins with its own new blank configuration, named "Sheet channels", as
    // the active source; a skipped base setup stops here.
    void SetUp() override {
        SourceSheetsTest::SetUp();
        if (IsSkipped()) return;
        bool made = false;
        library().newBlankProfile("Sheet channels", [&] { made = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return made && library().isManualActive(); }, 10000));
        ASSERT_TRUE(settled());
    }
    void typeChannel(const std::optional<ManualChannel>& editing, const QString& url, const QString& name,
                     const QString& group) {
        // With no channel to edit, the sheet adds one; given a channel, it edits that channel.
        main().showChannelSheet(editing, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        AlertSheet* sheet = waitSheet("channelSheet");
        ASSERT_NE(sheet, nullptr);
        auto* link = sheet->findChild<QLineEdit*>("url");
        // The sheet must focus the link field on opening, before anything is typed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return link->hasFocus(); }, 5000)) << "the link field has no focus";
        link->setText(url);
        sheet->findChild<QLineEdit*>("name")->setText(name);
        sheet->findChild<QLineEdit*>("group")->setText(group);
        answer(sheet, 1000);
    }
    // Returns all channels of the active list with that name; a size of 1 means the channel was
    // added once.
    std::vector<Channel> named(const std::string& name) {
        std::vector<Channel> found;
        for (const auto& c : library().playlist().channels)
            if (c.name == name) found.push_back(c);
        return found;
    }
};

TEST_F(ChannelSheetTest, TheSameChannelTwiceComesBackWithTheValuesAndPastedLinksMerge) {
    typeChannel(std::nullopt, "http://127.0.0.1:9/once.ts", "Once", "G");
    ASSERT_TRUE(QTest::qWaitFor([&] { return named("Once").size() == 1; }, 10000));
    ASSERT_TRUE(settled());
    // Adding the same link, name and group a second time is refused; the add sheet reopens with
    // the typed values and an already-added message.
    typeChannel(std::nullopt, "http://127.0.0.1:9/once.ts", "Once", "G");
    AlertSheet* again = waitSheet("channelSheet");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->messageLabel()->text().toStdString(), tr("添加频道"));
    EXPECT_EQ(again->informativeLabel()->text().toStdString(), tr("这个频道已经添加过了"));
    EXPECT_EQ(again->buttons()[0]->text().toStdString(), tr("添加"));
    EXPECT_EQ(again->findChild<QLineEdit*>("url")->text(), "http://127.0.0.1:9/once.ts");
    EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), "Once");
    EXPECT_EQ(again->findChild<QLineEdit*>("group")->text(), "G");
    answer(again, 1001);

    // Three links pasted under one name: one channel with three lines.
    std::set<std::string> before;
    for (const auto& c : library().playlist().channels) before.insert(c.name);
    // Three links separated by line breaks, the last with leading spaces, are pasted under the
    // name "Three". The test finds the new channel by comparing names with those before, rather
    // than assuming its name.
    typeChannel(std::nullopt, "http://three.example/a.ts\nhttp://three.example/b.ts\n  http://three.example/c.ts", "Three", "");
    std::set<std::string> added;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        added.clear();
        for (const auto& c : library().playlist().channels)
            if (!before.contains(c.name)) added.insert(c.name);
        return !added.empty();
    }, 10000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(openSheet<AlertSheet>("channelSheet"), nullptr);
    ASSERT_EQ(added.size(), 1u);
    // One new channel name with three lines behind it means the links merged into one channel.
    EXPECT_EQ(library().lines(named(*added.begin()).front()).size(), 3u);
}

TEST_F(ChannelSheetTest, AFailedEditReopensAsAnEditWithTheTypedValues) {
    typeChannel(std::nullopt, "http://127.0.0.1:9/first.ts", "First", "G");
    typeChannel(std::nullopt, "http://127.0.0.1:9/second.ts", "Second", "G");
    ASSERT_TRUE(QTest::qWaitFor([&] { return named("First").size() == 1 && named("Second").size() == 1; }, 30000));
    ASSERT_TRUE(settled());
    // The edit target is described by its name, group and link as stored.
    const ManualChannel second{"Second", "G", "http://127.0.0.1:9/second.ts", std::nullopt};
    main().showChannelSheet(second, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("channelSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), tr("编辑频道"));
    EXPECT_EQ(sheet->findChild<QLineEdit*>("url")->text(), "http://127.0.0.1:9/second.ts");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("name")->text(), "Second");
    // An emptied link is refused, and the edit comes back as typed.
    sheet->findChild<QLineEdit*>("url")->setText("");
    sheet->findChild<QLineEdit*>("name")->setText("First");
    sheet->findChild<QLineEdit*>("group")->setText("");
    // An empty link is refused. The sheet returns still as an edit, with a save button and a
    // reason, and the emptied fields stay empty.
    answer(sheet, 1000);
    AlertSheet* again = waitSheet("channelSheet");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->messageLabel()->text().toStdString(), tr("编辑频道"));
    EXPECT_EQ(again->buttons()[0]->text().toStdString(), tr("保存"));
    EXPECT_FALSE(again->informativeLabel()->text().isEmpty());
    EXPECT_EQ(again->findChild<QLineEdit*>("url")->text(), "");
    EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), "First");
    EXPECT_EQ(again->findChild<QLineEdit*>("group")->text(), "") << "an emptied field stays empty";
    // Saving a good value from the reopened sheet edits the same channel.
    again->findChild<QLineEdit*>("url")->setText("http://127.0.0.1:9/renamed.ts");
    again->findChild<QLineEdit*>("name")->setText("Renamed");
    answer(again, 1000);
    // Saving from the reopened sheet edits "Second" in place: "Renamed" appears once and "Second"
    // is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return named("Renamed").size() == 1 && named("Second").empty(); }, 10000));
    ASSERT_TRUE(settled());
}

TEST_F(ChannelSheetTest, WithAListSourceActiveTheEntriesDoNothing) {
    const std::string url = serve("not-blank.m3u", listText({{"L", "G"}}));
    typeAddress(QString::fromStdString(url));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(url) != nullptr && !library().isManualActive(); }, 20000));
    ASSERT_TRUE(settled());
    main().showChannelSheet(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // A fixed short wait, since no sheet is expected to appear.
    QTest::qWait(50);
    EXPECT_EQ(openSheet<AlertSheet>("channelSheet"), nullptr);
}

}  // namespace

namespace {

// ---- A list on a share, with the desktop's keyring ----

// The keyring case runs this program again inside a private session bus with a throwaway
// keyring; only there are smbd and the application's window needed.
class ShareSourceTest : public SourceSheetsTest {
protected:
    // Outside the keyring session the fixture sets nothing up, because that run only launches a
    // child run of this test inside the session.
    void SetUp() override {
        if (testsupport::insideKeyringSession()) SourceSheetsTest::SetUp();
    }
    void TearDown() override {
        if (testsupport::insideKeyringSession()) SourceSheetsTest::TearDown();
    }
    static std::string lookup(const std::string& id) {
        std::string out;
        // Reads the keyring entry stored for the source id under the service io.orbeline.source;
        // errors are discarded, so a missing entry yields empty output.
        testsupport::run("secret-tool lookup service io.orbeline.source account " + id + " 2>/dev/null", &out);
        return out;
    }
};

TEST_F(ShareSourceTest, AShareAddressWithItsLoginIsAddedKeptInTheKeyringAndDeletedWhileWatching) {
    if (!testsupport::insideKeyringSession()) {
        std::string output;
        // The outer run starts this one test again inside a private keyring session and judges it
        // by its exit status and the test runner's pass line; a skip reason printed by the child
        // skips this run too.
        const int status = testsupport::runInsideKeyringSession(
            test::scratch("sheets_keyring"),
            "ShareSourceTest.AShareAddressWithItsLoginIsAddedKeptInTheKeyringAndDeletedWhileWatching", &output);
        if (const std::string why = testsupport::skipReasonIn(output); !why.empty()) GTEST_SKIP() << why;
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    std::string why;
    auto server = testsupport::SmbServer::start(test::scratch("sheets_smbd"), {}, why);
    if (!server) GTEST_SKIP() << "Samba's smbd cannot run here: " << why;
    // A successor to fall back on, then the share's list, typed with its login.
    const std::string successor = serve("successor.m3u", listText({{"After", "G"}}));
    typeAddress(QString::fromStdString(successor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(successor) != nullptr; }, 20000));
    ASSERT_TRUE(settled());
    test::writeFile(server->userShare() / "shared.m3u", listText({{"Shared One", "S"}, {"Shared Two", "S"}}));
    const std::string address = server->address("user/shared.m3u");
    const std::string typed = "smb://" + server->user() + ":" + server->password() + "@" + address.substr(6);
    const size_t before = library().profiles().size();
    typeAddress(QString::fromStdString(typed));
    // On timeout, the text of the failure alert, if one is open, is printed to explain why.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().size() == before + 1; }, 30000))
        << (openSheet<AlertSheet>("failureAlert") ? openSheet<AlertSheet>("failureAlert")->informativeLabel()->text().toStdString()
                                                  : std::string());
    ASSERT_TRUE(settled());
    const Profile added = library().profiles().back();
    EXPECT_EQ(added.name, "127.0.0.1");
    // The stored address leaves the password out while requestAddress returns the full typed
    // address, so the password must come from the keyring.
    EXPECT_EQ(added.address.find(server->password()), std::string::npos);
    EXPECT_EQ(library().requestAddress(added), typed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().playlist().channels.size() == 2; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lookup(added.id) == server->password(); }, 10000))
        << "the password is not in the keyring";
    // Unlike the Xtream case, no file is exempt: outside scratch space, nothing under the test
    // home may contain the share password.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::home())) {
        if (!entry.is_regular_file() || entry.path().string().find("/scratch/") != std::string::npos) continue;
        EXPECT_EQ(test::readFile(entry.path()).find(server->password()), std::string::npos) << entry.path();
    }

    // Deleting it while one of its channels plays: back to the grid at once, then the successor.
    const auto listFile = library().listFile(added.id);
    ASSERT_TRUE(std::filesystem::exists(listFile));
    main().libraryVC->onPlay(library().playlist().channels.front(), {});
    ASSERT_TRUE(main().watching);
    main().confirmDeleteProfile(added);
    AlertSheet* sheet = waitSheet("deleteProfileSheet");
    ASSERT_NE(sheet, nullptr);
    answer(sheet, 1000);
    // Watch mode ends as soon as the delete is confirmed, before the successor has loaded.
    EXPECT_FALSE(main().watching);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().activeID() == profileAt(successor)->id && library().loaded(); }, 20000));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return library().playlist().channels.size() == 1; }, 10000));
    EXPECT_FALSE(std::filesystem::exists(listFile));
    // No settings key may still mention the deleted source's id.
    for (const auto& key : library().defaults().keys()) EXPECT_EQ(key.find(added.id), std::string::npos) << key;
    EXPECT_TRUE(QTest::qWaitFor([&] { return lookup(added.id).empty(); }, 10000)) << "the keyring item is left";
}

}  // namespace

namespace {

TEST_F(ChannelSheetTest, AMebibytePastedAsALinkEndsInTheLibrarysMessage) {
    // The path holds 1 << 20 = 1,048,576 copies of 'a', a link of a mebibyte.
    const std::string pasted = "http://127.0.0.1:9/" + std::string(1u << 20, 'a') + ".ts";
    std::optional<Outcome<ManualChannel>> direct;
    // The library is asked directly first and must refuse; its text is what the sheet is expected
    // to show.
    library().addChannels("Huge", "", pasted, [&](Outcome<ManualChannel> o) { direct = std::move(o); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return direct.has_value(); }, 20000));
    ASSERT_TRUE(direct->error) << "the library took a link of a mebibyte";
    typeChannel(std::nullopt, QString::fromStdString(pasted), "Huge", "");
    AlertSheet* again = waitSheet("channelSheet");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->informativeLabel()->text().toStdString(), direct->error->localizedDescription());
    // The field keeps what it took of the paste.
    EXPECT_TRUE(QString::fromStdString(pasted).startsWith(again->findChild<QLineEdit*>("url")->text()));
    answer(again, 1001);
}

TEST_F(SourceSheetsTest, UntrustedNamesAreStoredAsTypedAndShownLiterally) {
    const std::string rtl = "\xE2\x80\xAE" "evil" "\xE2\x80\xAC";
    // Names with markup and entities, a tab followed by the rtl bytes, and 10000 W's followed by "
    // end"; each is typed with two spaces on either side.
    const std::vector<std::string> names = {"<b>bold</b> &amp; <img src=x>", "tab\there" + rtl,
                                            std::string(10000, 'W') + " end"};
    for (const std::string& name : names) {
        const size_t before = library().profiles().size();
        main().showNewBlankSheet();
        AlertSheet* sheet = waitSheet("newBlankSheet");
        ASSERT_NE(sheet, nullptr);
        sheet->findChild<QLineEdit*>()->setText(QString::fromStdString("  " + name + "  "));
        answer(sheet, 1000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().size() == before + 1; }, 10000));
        ASSERT_TRUE(settled());
        const Profile stored = library().profiles().back();
        // The stored name is the typed one with the surrounding spaces trimmed and nothing else
        // changed.
        EXPECT_EQ(stored.name, name);
        main().confirmDeleteProfile(stored);
        AlertSheet* confirm = waitSheet("deleteProfileSheet");
        ASSERT_NE(confirm, nullptr);
        // The confirmation must render the name as plain text, so markup in it is shown literally.
        EXPECT_EQ(confirm->messageLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(confirm->messageLabel()->text().toStdString(), tr("删除「{0}」？", {name}));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(confirm, 5000));
        // Even the name of over ten thousand characters must not make the sheet wider than the
        // screen's available area.
        EXPECT_LE(confirm->frameGeometry().width(), confirm->screen()->availableGeometry().width());
        answer(confirm, 1000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return library().profiles().size() == before; }, 10000));
        ASSERT_TRUE(settled());
    }
}

TEST_F(SourceSheetsTest, SchemesInAnyCaseAndATrailingLineBreakPassTheEditorsChecks) {
    const std::string url = serve("cases.m3u", listText({{"C", "G"}}));
    ASSERT_NO_FATAL_FAILURE(addByAddress(url));
    const Profile stored = *profileAt(url);
    main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    const std::string upper = "HTTPS://" + url.substr(7);
    sheet->findChild<QLineEdit*>("address")->setText(QString::fromStdString(upper));
    // A trailing line break in the user agent is trimmed rather than refused.
    sheet->findChild<QLineEdit*>("userAgent")->setText("Agent/2\n");
    answer(sheet, 1000);
    // Whichever comes first decides the branch below: the source stored under the upper-case
    // address, or the editor reopened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return profileAt(upper) != nullptr || openSheet<AlertSheet>("profileEditor"); }, 20000));
    if (AlertSheet* again = openSheet<AlertSheet>("profileEditor")) {
        // The library may refuse the address itself; the editor's own checks did not.
        const std::string reason = again->informativeLabel()->text().toStdString();
        EXPECT_NE(reason, tr("订阅地址须以 http(s):// 开头"));
        EXPECT_NE(reason, tr("User-Agent 只能为一行"));
        answer(again, 1001);
    } else {
        EXPECT_EQ(profileAt(upper)->userAgent, "Agent/2");
    }
    ASSERT_TRUE(settled());
    // The next round starts from whichever address is now stored.
    const Profile now = profileAt(upper) ? *profileAt(upper) : *profileAt(url);
    main().showProfileEditor(now, std::nullopt, std::nullopt, std::nullopt);
    sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QLineEdit*>("address")->setText("  SMB://127.0.0.1:9/share/list.m3u");
    sheet->findChild<QLineEdit*>("userAgent")->setText("Agent\n/3");
    answer(sheet, 1000);
    AlertSheet* again = waitSheet("profileEditor");
    ASSERT_NE(again, nullptr);
    // The address passed; the line break inside the user agent is what is refused.
    EXPECT_EQ(again->informativeLabel()->text().toStdString(), tr("User-Agent 只能为一行"));
    answer(again, 1001);
    ASSERT_TRUE(settled());
}

}  // namespace

namespace {

TEST_F(SourceSheetsTest, ASaveTheLibraryRefusesComesBackAsNotSaved) {
    const std::string url = serve("kept.m3u", listText({{"K", "G"}}));
    ASSERT_NO_FATAL_FAILURE(addByAddress(url));
    // A new address whose list cannot be fetched: the library refuses, the form comes back.
    const std::string missing = ob::testing::ListPeer::shared().url("/files/not-there.m3u");
    const Profile stored = *profileAt(url);
    main().showProfileEditor(stored, std::nullopt, std::nullopt, std::nullopt);
    AlertSheet* sheet = waitSheet("profileEditor");
    ASSERT_NE(sheet, nullptr);
    // The typed name and the new address must both come back in the reopened editor.
    sheet->findChild<QLineEdit*>("name")->setText("Still typed");
    sheet->findChild<QLineEdit*>("address")->setText(QString::fromStdString(missing));
    answer(sheet, 1000);
    AlertSheet* again = waitSheet("profileEditor");
    ASSERT_NE(again, nullptr);
    const std::string reason = again->informativeLabel()->text().toStdString();
    // The reason sets the library's own text for the missing address between the translated "未保存："
    // prefix and the "。" ending.
    EXPECT_EQ(reason, tr("未保存：") + libraryText(missing) + tr("。"));
    EXPECT_EQ(again->findChild<QLineEdit*>("name")->text(), "Still typed");
    EXPECT_EQ(again->findChild<QLineEdit*>("address")->text().toStdString(), missing);
    answer(again, 1001);
    // The refused save leaves the stored profile untouched.
    EXPECT_EQ(*profileAt(url), stored);
    ASSERT_TRUE(settled());
}

TEST_F(SourceSheetsTest, AStallingServerLeavesTheWindowResponsive) {
    // The test expects this address to hang and then fail.
    const std::string stalling = ob::testing::ListPeer::shared().url("/stall/1.5");
    typeAddress(QString::fromStdString(stalling));
    // While the list hangs, the main thread keeps turning: a sheet opens and closes at once.
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        main().showNewBlankSheet();
        AlertSheet* sheet = waitSheet("newBlankSheet");
        ASSERT_NE(sheet, nullptr);
        answer(sheet, 1001);
        // Each round of opening and cancelling must finish within 1000 ms while the add is still
        // pending.
        EXPECT_LT(clock.elapsed(), 1000);
    }
    // The stalled add ends in the usual failure alert, and no source is stored for it.
    AlertSheet* failure = waitSheet("failureAlert");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->messageLabel()->text().toStdString(), tr("添加失败"));
    answer(failure, 1000);
    EXPECT_EQ(profileAt(stalling), nullptr);
}

}  // namespace
