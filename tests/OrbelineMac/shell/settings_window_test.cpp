// The settings window on a real X server with a window manager, driven by QTest against the
// application's own library and source loader: its rows and the settings they show and store,
// the rebuilds the preview and logo switches cause, the guide editor's commits and status line
// against a served guide, and the host rule editors with their summary.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app_screen.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "diag/Diag.h"
#include "diag/DirectUpdate.h"
#include "bridge/RuleFile.h"
#include "library/SourceLoader.h"
#include "loader_fixture.h"
#include "platform/store/Defaults.h"
#include "shell/AlertSheet.h"
#include "widgets/MacTheme.h"
#include "shell/MainWindowController.h"
#include "shell/SettingsWindowController.h"

using namespace ob;

namespace {

// Fixture for every test below: before each test it opens the settings window and waits for it to
// be exposed; after each test it closes the window. When AppScreen holds no application the whole
// test is skipped.
class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP inside SetUp skips the test body but TearDown still runs, so TearDown repeats
        // this check before touching app().
        if (!obtest::AppScreen::get().app) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(app().main() && app().main()->window()) << "the application did not open its window";
        open();
    }
    void TearDown() override {
        if (!obtest::AppScreen::get().app) return;
        close();
    }

    // These accessors all reach the shared AppScreen. settings() and window() dereference without
    // a check, so they hold only between open() and close().
    MacApp& app() { return *obtest::AppScreen::get().app; }
    Library& library() { return app().library(); }
    SettingsWindowController& settings() { return *app().settings(); }
    QWidget& window() { return *settings().window(); }

    // Shows the window through the application and waits up to 10 s for it to be exposed, so
    // clicks and geometry checks act on a mapped window.
    void open() {
        app().showSettings();
        ASSERT_NE(app().settings(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window(), 10000));
    }
    // Rejects any visible sheet first, then closes the window and waits until the application
    // drops its controller pointer. That lets a test call open() again for a new controller; the
    // early return covers a test that already closed it.
    void close() {
        for (auto* sheet : window().findChildren<AlertSheet*>())
            if (sheet->isVisible()) static_cast<QDialog*>(sheet)->reject();
        if (!app().settings()) return;
        window().close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app().settings() == nullptr; }, 5000));
    }
    // Waits for the rebuild a switch queued.
    void rebuilt(const std::function<void()>& change) {
        // The spy is attached before change() runs, so a built signal emitted synchronously inside
        // change() is still counted.
        QSignalSpy built(&settings(), &SettingsWindowController::built);
        change();
        ASSERT_TRUE(QTest::qWaitFor([&] { return built.count() > 0; }, 5000));
    }
    template <class Control>
    Control* control(const char* name) {
        return window().findChild<Control*>(name);
    }
    // The visible texts of the grid's cells, row by row: caption | control or title.
    std::vector<std::string> captions() {
        // Rows whose second column is empty or holds no widget are skipped. A row with no caption
        // widget yields "-", and a section title yields "## " plus its text, replacing the
        // caption. So the about section ends "…", "问题反馈", "-" for its uncaptioned hint row.
        std::vector<std::string> shown;
        QGridLayout* grid = settings().grid;
        for (int row = 0; row < grid->rowCount(); ++row) {
            auto* caption = grid->itemAtPosition(row, 0);
            auto* cell = grid->itemAtPosition(row, 1);
            if (!cell || !cell->widget()) continue;
            // The caption cell is assumed to hold a QLabel; the cast is unchecked.
            std::string text = caption && caption->widget() ? static_cast<QLabel*>(caption->widget())->text().toStdString() : "-";
            if (auto* label = qobject_cast<QLabel*>(cell->widget()); label && label->property("sectionTitle").toBool())
                text = "## " + label->text().toStdString();
            shown.push_back(text);
        }
        return shown;
    }
};

// Opening the window starts a check; with no update host in this build it fails to connect, and
// the row shows it with the button ready to check again. A rebuild keeps showing the state.
TEST_F(SettingsWindowTest, OpeningChecksForUpdatesAndTheRowShowsTheOutcome) {
    // The button found by object name must be the same widget the controller keeps in
    // updateButton, so the controller drives the live widget.
    auto* button = control<QPushButton>("updateButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(settings().updateButton.data(), button);
    // The updater is a shared singleton, so its state may already be failed from an earlier test;
    // the wait allows up to 10 s for the connection attempt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return MacUpdater::shared().state().kind == MacUpdater::State::Kind::failed; }, 10000));
    EXPECT_EQ(control<QLabel>("updateLabel")->text().toStdString(), tr("无法连接更新服务器"));
    EXPECT_EQ(button->text().toStdString(), tr("检查更新"));
    EXPECT_TRUE(button->isEnabled());
    auto* feedback = control<QCheckBox>("feedbackBox");
    ASSERT_NE(feedback, nullptr);
    // The feedback switch mirrors whether Diag::diagUntil holds a value, not any stored
    // preference.
    EXPECT_EQ(feedback->isChecked(), Diag::diagUntil().has_value());
    // A rebuild may replace the row's widgets, so the button and label are looked up by name again
    // afterwards rather than reusing the old pointers.
    rebuilt([&] { settings().scheduleRebuild(); });
    ASSERT_NE(control<QPushButton>("updateButton"), nullptr);
    EXPECT_EQ(control<QPushButton>("updateButton")->text().toStdString(), tr("检查更新"));
    EXPECT_EQ(control<QLabel>("updateLabel")->text().toStdString(), tr("无法连接更新服务器"));
}

TEST_F(SettingsWindowTest, TheWindowIsFixedWithOnlyACloseButtonAndItsSectionsInOrder) {
    EXPECT_EQ(window().windowTitle().toStdString(), tr("设置"));
    EXPECT_EQ(window().size(), QSize(560, 520));
    // A fixed window has equal minimum and maximum sizes, which together with the 560×520 size
    // pins it.
    EXPECT_EQ(window().minimumSize(), window().maximumSize());
    EXPECT_FALSE(window().windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window().windowFlags() & Qt::WindowMaximizeButtonHint);
    std::vector<std::string> sections;
    std::vector<int> paddings;
    // The order of findChildren is the children's creation order, which is what lets the collected
    // titles be compared as the section order.
    for (auto* label : window().findChildren<QLabel*>())
        if (label->property("sectionTitle").toBool()) {
            sections.push_back(label->text().toStdString());
            paddings.push_back(label->contentsMargins().top());
        }
    EXPECT_EQ(sections, (std::vector<std::string>{tr("节目单"), tr("浏览"), tr("播放"), tr("存储"), tr("语言"), tr("关于")}));
    // Only the first section title has no top padding; every later one is pushed down by 14.
    EXPECT_EQ(paddings, (std::vector<int>{0, 14, 14, 14, 14, 14}));
    // The about section: the versions, the update row, the feedback switch and its hint.
    const auto rows = captions();
    ASSERT_GE(rows.size(), 5u);
    // The last five grid rows belong to the about section; the final "-" is the feedback hint,
    // which sits in a row with no caption.
    EXPECT_EQ(std::vector<std::string>(rows.end() - 5, rows.end()),
              (std::vector<std::string>{tr("版本"), tr("内核版本"), tr("更新"), tr("问题反馈"), "-"}));
    ASSERT_NE(settings().updateButton, nullptr);
    EXPECT_TRUE(settings().updateButton->isVisibleTo(&window()));
    EXPECT_NE(window().findChild<QCheckBox*>("feedbackBox"), nullptr);
    // The kernel version label shows exactly what ffi_version() returns.
    EXPECT_EQ(control<QLabel>("coreVersion")->text().toStdString(), std::string(ffi_version()));
}

}  // namespace

namespace {

// A guide of channels named "G0", "G1", ... with programmes around now; the first channel may
// carry more display names than the guide keeps.
std::string guideText(int channels, int programmesEach, int extraNames = 0) {
    // Formats a time point in UTC as the guide's timestamp text with an explicit +0000 offset;
    // gmtime_r avoids the shared buffer of gmtime.
    const auto at = [](std::chrono::system_clock::time_point when) {
        const std::time_t t = std::chrono::system_clock::to_time_t(when);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &tm);
        return std::string(text);
    };
    const auto now = std::chrono::system_clock::now();
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (int c = 0; c < channels; ++c) {
        text += "<channel id=\"G" + std::to_string(c) + "\"><display-name>G" + std::to_string(c) + "</display-name>";
        // Only channel 0 gets the aliases, so guideText(2, 3, 32) gives it 1 + 32 = 33 display
        // names.
        if (c == 0)
            for (int n = 0; n < extraNames; ++n) text += "<display-name>Alias " + std::to_string(n) + "</display-name>";
        text += "</channel>\n";
    }
    // Programme p runs from now+(p-1) h to now+p h. With four programmes that is [-1,0], [0,1],
    // [1,2], [2,3] hours, so one has just ended and one is on now.
    for (int c = 0; c < channels; ++c)
        for (int p = 0; p < programmesEach; ++p)
            text += "<programme start=\"" + at(now + std::chrono::hours(p - 1)) + "\" stop=\"" + at(now + std::chrono::hours(p)) +
                    "\" channel=\"G" + std::to_string(c) + "\"><title>Show " + std::to_string(p) + "</title></programme>\n";
    return text + "</tv>\n";
}

// Python's count of the guide's channels and programmes.
std::pair<int64_t, int64_t> pythonCounts(const std::filesystem::path& file) {
    // The expected counts come from Python's XML parser rather than the application's, so the
    // status text is checked against an independent count. shell_quote keeps the path a single
    // argument.
    const std::string command = "python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                                "print(len(r.findall('channel')), len(r.findall('programme')))\" " +
                                testsupport::shell_quote(file);
    FILE* pipe = ::popen(command.c_str(), "r");
    // Both counts stay -1 when popen fails or the output does not parse as two numbers, which
    // makes the caller's count assertion fail instead of comparing garbage.
    long long channels = -1, programmes = -1;
    if (pipe) {
        if (std::fscanf(pipe, "%lld %lld", &channels, &programmes) != 2) channels = programmes = -1;
        ::pclose(pipe);
    }
    return {channels, programmes};
}

class SettingsGuideTest : public SettingsWindowTest {
protected:
    // Extends the base setup with a running ListPeer and a library that has at least one source.
    // The library outlives each test, so the source is added only when none exists yet.
    void SetUp() override {
        SettingsWindowTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(ob::testing::ListPeer::shared().running());
        // A source to attach the guide to, once per program.
        if (library().profiles().empty()) {
            const std::string list = serve("guide-list.m3u", "#EXTM3U\n#EXTINF:-1,G0\nhttp://127.0.0.1:9/g0.ts\n");
            Profile source;
            source.id = Profile::newID();
            source.name = "Guide list";
            source.address = list;
            source.autoUpdate = true;
            // The outer optional is set when the callback runs; the inner one holds the error,
            // empty on success.
            std::optional<std::optional<CoreError>> added;
            library().add(source, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return added.has_value(); }, 20000));
            ASSERT_FALSE(*added);
        }
        // Waits until neither a guide update nor a parse job is pending, so the test does not see
        // status changes left over from the source just added or from an earlier test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app().loader().epgUpdating() && library().pendingParseJobs() == 0; }, 20000));
    }
    std::string serve(const std::string& name, const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, before the URL
        // is returned and fetched.
        std::ofstream(ob::testing::ListPeer::shared().www() / name, std::ios::binary | std::ios::trunc) << text;
        return ob::testing::ListPeer::shared().url("/files/" + name);
    }
    std::string status() { return settings().epgStatus->text().toStdString(); }
    // Types the addresses into the editor and presses "立即更新"; answers the status texts seen.
    std::vector<std::string> updateNow(const std::string& addresses) {
        // Returns the distinct status texts seen, in order. It focuses the editor first because
        // the editor commits its text when the focus leaves it.
        auto* editor = settings().epgField;
        editor->setFocus(Qt::OtherFocusReason);
        editor->setPlainText(QString::fromStdString(addresses));
        std::vector<std::string> seen;
        // The timer's lambda is bound to a local guard object as its context, so the connection
        // dies with this call and cannot reach seen or label afterwards.
        QObject guard;
        auto* label = settings().epgStatus;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &guard, [&] {
            if (seen.empty() || seen.back() != label->text().toStdString()) seen.push_back(label->text().toStdString());
        });
        // Samples the status every millisecond and records a text only when it differs from the
        // last one recorded, so the transient in-progress text is caught.
        watch.start(1);
        QTest::mouseClick(control<QPushButton>("refreshGuide"), Qt::LeftButton);
        // The first wait proves the in-progress text appeared. The second waits for the loader to
        // finish and the status to move on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return std::find(seen.begin(), seen.end(), tr("正在更新…")) != seen.end(); }, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !app().loader().epgUpdating() && status() != tr("正在更新…"); }, 20000));
        // The final status is appended because the sampler may have stopped before seeing the last
        // change.
        seen.push_back(status());
        return seen;
    }
};

TEST_F(SettingsGuideTest, UpdateNowShowsProgressThenPythonsCountsOrTheTranslatedError) {
    const auto file = ob::testing::ListPeer::shared().www() / "settings-guide.xml";
    // Three channels of four programmes, so Python should report 3 and 12, and the status must
    // show exactly those numbers.
    test::writeFile(file, guideText(3, 4));
    const auto [channels, programmes] = pythonCounts(file);
    ASSERT_EQ(channels, 3);
    const auto seen = updateNow(ob::testing::ListPeer::shared().url("/files/settings-guide.xml"));
    EXPECT_EQ(status(), tr("{0} 个频道，{1} 条", {channels, programmes}));
    // Pressing the button also commits the editor's text as the library's guide address.
    EXPECT_EQ(library().epgURL(), ob::testing::ListPeer::shared().url("/files/settings-guide.xml"));

    // Thirty-three names for one channel: the guide keeps part of it and says so.
    const auto big = ob::testing::ListPeer::shared().www() / "settings-names.xml";
    test::writeFile(big, guideText(2, 3, 32));
    const auto [bigChannels, bigProgrammes] = pythonCounts(big);
    updateNow(ob::testing::ListPeer::shared().url("/files/settings-names.xml"));
    // The truncation notice is appended after the counts with " · " as the separator.
    EXPECT_EQ(status(), tr("{0} 个频道，{1} 条", {bigChannels, bigProgrammes}) + " · " + tr("节目单太大，只导入了一部分"));

    // A missing guide: its error, translated.
    updateNow(ob::testing::ListPeer::shared().url("/files/settings-missing.xml"));
    // A missing file leaves an error on the loader, and the status is that error passed through
    // I18n::translate.
    ASSERT_TRUE(app().loader().epgError().has_value());
    EXPECT_EQ(status(), I18n::translate(*app().loader().epgError()));
    EXPECT_FALSE(status().empty());
}

TEST_F(SettingsGuideTest, TheEditorCommitsWhenTheFocusLeavesOrTheWindowClosesNeverWhileTyping) {
    // The original address is restored at the end through the loader so later tests see the guide
    // they expect.
    const std::string before = library().epgURL();
    auto* editor = settings().epgField;
    editor->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }, 5000));
    const std::string typed = "http://127.0.0.1:9/typed.xml";
    // keyClicks delivers one key at a time. Any commit per keystroke would change epgURL here.
    QTest::keyClicks(editor, QString::fromStdString(typed));
    EXPECT_EQ(library().epgURL(), before) << "committed while typing";
    // A change of the library meanwhile leaves the typed text alone.
    library().setEpgURL("http://127.0.0.1:9/elsewhere.xml");
    QTest::qWait(50);
    EXPECT_NE(editor->toPlainText().toStdString().find(typed), std::string::npos);
    // The focus moves on: the text is committed as the library's addresses.
    control<QComboBox>("engine")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().epgURL().find("typed.xml") != std::string::npos; }, 5000));

    // Closing with the editor focused commits too.
    editor->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }, 5000));
    // A duplicate line with surrounding spaces: the committed value is the trimmed address once,
    // so duplicates are dropped and blanks stripped.
    editor->setPlainText("http://127.0.0.1:9/closing.xml\n  http://127.0.0.1:9/closing.xml  ");
    close();
    EXPECT_EQ(library().epgURL(), "http://127.0.0.1:9/closing.xml");
    // A reopened window fills the editor from the stored value, already normalised.
    open();
    EXPECT_EQ(settings().epgField->toPlainText().toStdString(), "http://127.0.0.1:9/closing.xml");
    app().loader().setEpgURLs(before);
}

TEST_F(SettingsWindowTest, PreviewSwitchesStoreTheirValuesAndRebuildTheRowsBelow) {
    Prefs& prefs = Prefs::shared();
    // Preview takes the values "off", "wifi" and "always" here. With "off" the two dependent rows
    // are absent after a rebuild.
    prefs.setPreview("off");
    rebuilt([&] { settings().scheduleRebuild(); });
    ASSERT_NE(control<QCheckBox>("preview"), nullptr);
    EXPECT_FALSE(control<QCheckBox>("preview")->isChecked());
    EXPECT_EQ(control<QCheckBox>("previewWifi"), nullptr);
    EXPECT_EQ(control<QCheckBox>("previewWhilePlaying"), nullptr);
    // Turning preview on from off stores "wifi" in both Prefs and Defaults, and the rebuild adds
    // the dependent rows with the Wi-Fi box checked.
    rebuilt([&] { QTest::mouseClick(control<QCheckBox>("preview"), Qt::LeftButton); });
    EXPECT_EQ(prefs.preview(), "wifi");
    EXPECT_EQ(plat::Defaults::standard().string("preview"), "wifi");
    ASSERT_NE(control<QCheckBox>("previewWifi"), nullptr);
    EXPECT_TRUE(control<QCheckBox>("previewWifi")->isChecked());
    ASSERT_NE(control<QCheckBox>("previewWhilePlaying"), nullptr);

    prefs.setPreview("always");
    rebuilt([&] { settings().scheduleRebuild(); });
    EXPECT_TRUE(control<QCheckBox>("preview")->isChecked());
    EXPECT_FALSE(control<QCheckBox>("previewWifi")->isChecked());
    // The spy is attached only now, so it counts rebuilds caused by the Wi-Fi clicks alone.
    QSignalSpy built(&settings(), &SettingsWindowController::built);
    // With preview on, the Wi-Fi box toggles between "wifi" and "always" and must not rebuild the
    // grid; 20 ms gives a queued rebuild time to run.
    QTest::mouseClick(control<QCheckBox>("previewWifi"), Qt::LeftButton);
    EXPECT_EQ(prefs.preview(), "wifi");
    QTest::mouseClick(control<QCheckBox>("previewWifi"), Qt::LeftButton);
    EXPECT_EQ(prefs.preview(), "always");
    QTest::qWait(20);
    EXPECT_EQ(built.count(), 0) << "the Wi-Fi switch rebuilt the grid";
    // Turning preview off stores "off" and the rebuild removes the Wi-Fi row again.
    rebuilt([&] { QTest::mouseClick(control<QCheckBox>("preview"), Qt::LeftButton); });
    EXPECT_EQ(prefs.preview(), "off");
    EXPECT_EQ(control<QCheckBox>("previewWifi"), nullptr);
}

TEST_F(SettingsWindowTest, TheLogoSwitchRemovesTheLogoLibraryRowsAndTheCostHintStaysLast) {
    Prefs& prefs = Prefs::shared();
    prefs.setShowLogos(true);
    rebuilt([&] { settings().scheduleRebuild(); });
    ASSERT_NE(control<QLineEdit>("logoLibrary"), nullptr);
    const std::string hint = tr("预览图逐台拉流，耗电耗流量；个人热点等按流量计费的网络不截");
    // Answers the row just above the 播放 section title, which is the last row of the browsing
    // section, or an empty text when the title is the first row.
    const auto lastOfBrowsing = [&] {
        const auto rows = captions();
        const auto play = std::find(rows.begin(), rows.end(), "## " + tr("播放"));
        return play == rows.begin() ? std::string() : *(play - 1);
    };
    // With logos shown, the browsing section still ends with the uncaptioned cost hint.
    EXPECT_EQ(lastOfBrowsing(), "-");
    rebuilt([&] { QTest::mouseClick(control<QCheckBox>("showLogos"), Qt::LeftButton); });
    EXPECT_FALSE(prefs.showLogos());
    // storedBool distinguishes an explicitly stored false from an absent key, so this proves the
    // switch wrote the key.
    EXPECT_EQ(plat::Defaults::standard().storedBool("showLogos"), std::optional<bool>(false));
    EXPECT_EQ(control<QLineEdit>("logoLibrary"), nullptr);
    bool hintLast = false;
    QGridLayout* grid = settings().grid;
    // Scans adjacent rows; hintLast is set only when the hint row is immediately followed by the
    // 播放 title, and a later match overrides an earlier one.
    for (int row = 0; row + 1 < grid->rowCount(); ++row) {
        auto* cell = grid->itemAtPosition(row, 1);
        auto* next = grid->itemAtPosition(row + 1, 1);
        auto* label = cell ? qobject_cast<QLabel*>(cell->widget()) : nullptr;
        auto* title = next ? qobject_cast<QLabel*>(next->widget()) : nullptr;
        if (label && label->text().toStdString() == hint)
            hintLast = title && title->property("sectionTitle").toBool() && title->text().toStdString() == tr("播放");
    }
    EXPECT_TRUE(hintLast);
    rebuilt([&] { QTest::mouseClick(control<QCheckBox>("showLogos"), Qt::LeftButton); });
    EXPECT_TRUE(prefs.showLogos());
    auto* library = control<QLineEdit>("logoLibrary");
    ASSERT_NE(library, nullptr);
    library->setFocus(Qt::OtherFocusReason);
    // Surrounding spaces and the trailing newline are trimmed when Return commits the field.
    library->setText("  https://logos.example/{name}.png \n");
    QTest::keyClick(library, Qt::Key_Return);
    EXPECT_EQ(prefs.logoLibrary(), "https://logos.example/{name}.png");
}

TEST_F(SettingsWindowTest, BooleanSwitchesStoreTheirKeys) {
    struct Case {
        const char* name;
        // A pointer to each Prefs getter lets one loop check every switch against its own getter
        // and the Defaults key of the same name.
        bool (Prefs::*get)() const;
    };
    for (const Case& c : {Case{"zapFreeze", &Prefs::zapFreeze}, Case{"ambient", &Prefs::ambient},
                          Case{"rtspUdp", &Prefs::rtspUdp}}) {
        auto* box = control<QCheckBox>(c.name);
        ASSERT_NE(box, nullptr) << c.name;
        const bool was = (Prefs::shared().*c.get)();
        EXPECT_EQ(box->isChecked(), was) << c.name;
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_EQ((Prefs::shared().*c.get)(), !was) << c.name;
        EXPECT_EQ(plat::Defaults::standard().storedBool(c.name), std::optional<bool>(!was)) << c.name;
        // The second click restores the original value, so the test leaves the preferences as it
        // found them.
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_EQ((Prefs::shared().*c.get)(), was) << c.name;
    }
    // The while-playing switch exists only when preview is not off, so preview is set to "wifi"
    // and the grid rebuilt before the switch is looked up.
    Prefs::shared().setPreview("wifi");
    rebuilt([&] { settings().scheduleRebuild(); });
    const bool was = Prefs::shared().previewWhilePlaying();
    QTest::mouseClick(control<QCheckBox>("previewWhilePlaying"), Qt::LeftButton);
    EXPECT_EQ(plat::Defaults::standard().storedBool("previewWhilePlaying"), std::optional<bool>(!was));
    QTest::mouseClick(control<QCheckBox>("previewWhilePlaying"), Qt::LeftButton);
}

TEST_F(SettingsWindowTest, PopUpsSelectTheStoredChoiceOrTheFirstAndStoreTheChosenOne) {
    Prefs& prefs = Prefs::shared();
    // setCurrentIndex emits currentIndexChanged but not activated, the signal Qt sends for a
    // user's choice; activated is emitted by hand so the controller's store runs.
    const auto choose = [&](const char* name, int index) {
        auto* popUp = control<QComboBox>(name);
        popUp->setCurrentIndex(index);
        emit popUp->activated(index);
    };
    // Each stored engine maps to a menu item: "system" to 1 and "nativemedia" to 0. "vlc" is not
    // offered, so the menu falls back to the first item.
    for (const auto& [stored, item] : std::vector<std::pair<std::string, int>>{{"system", 1}, {"nativemedia", 0}, {"vlc", 0}}) {
        prefs.setEngine(stored);
        rebuilt([&] { settings().scheduleRebuild(); });
        EXPECT_EQ(control<QComboBox>("engine")->currentIndex(), item) << stored;
    }
    EXPECT_EQ(control<QComboBox>("engine")->itemText(0).toStdString(), tr("{0}（推荐）", {"NativeMedia"}));
    EXPECT_NE(control<QComboBox>("engine")->itemText(1).toStdString().find("GStreamer"), std::string::npos);
    choose("engine", 1);
    EXPECT_EQ(prefs.engine(), "system");
    choose("engine", 0);
    EXPECT_EQ(prefs.engine(), "nativemedia");

    const auto choices = Prefs::aspectChoices();
    ASSERT_GE(choices.size(), 2u);
    // An unknown aspect value selects the first item; choosing item 1 stores that choice's key
    // from Prefs::aspectChoices.
    prefs.setAspect("not-a-ratio");
    rebuilt([&] { settings().scheduleRebuild(); });
    EXPECT_EQ(control<QComboBox>("aspect")->currentIndex(), 0);
    choose("aspect", 1);
    EXPECT_EQ(prefs.aspect(), choices[1].first);
    rebuilt([&] { settings().scheduleRebuild(); });
    EXPECT_EQ(control<QComboBox>("aspect")->currentIndex(), 1);
    choose("aspect", 0);

    // An unsupported language value also selects item 0. Item 0 stores "system" and item 2 stores
    // "zh-Hant", and the latter switches I18n at once.
    plat::Defaults::standard().set("language", std::string("fr"));
    rebuilt([&] { settings().scheduleRebuild(); });
    auto* language = control<QComboBox>("language");
    EXPECT_EQ(language->currentIndex(), 0);
    ASSERT_EQ(language->count(), 4);
    EXPECT_EQ(language->itemText(2), QString::fromUtf8("繁體中文"));
    choose("language", 0);
    EXPECT_EQ(plat::Defaults::standard().string("language"), "system");
    choose("language", 2);
    EXPECT_EQ(plat::Defaults::standard().string("language"), "zh-Hant");
    EXPECT_EQ(I18n::current(), "zh-Hant");
    // Nothing is rebuilt: the window keeps its texts until the application is reopened.
    EXPECT_EQ(window().windowTitle().toStdString(), "设置");
    // Restores the interface language and removes the stored key so later tests run in the default
    // language.
    I18n::setLanguage("zh-Hans");
    plat::Defaults::standard().remove("language");
}

TEST_F(SettingsWindowTest, ClearingTheCacheShowsCalculatingThenADecimalSize) {
    auto* label = settings().cacheLabel;
    // Waits for the size computed on opening to finish, so the "calculating" text checked next
    // comes from the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->text().toStdString() != tr("计算中…"); }, 5000));
    QTest::mouseClick(control<QPushButton>("clearCache"), Qt::LeftButton);
    // The label changes synchronously inside the click handler, before any size is computed.
    EXPECT_EQ(label->text().toStdString(), tr("计算中…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->text().toStdString() != tr("计算中…"); }, 5000));
    // After clearing, the size is zero, formatted by QLocale with one decimal in SI units.
    EXPECT_EQ(label->text(), QLocale().formattedDataSize(0, 1, QLocale::DataSizeSIFormat));
}

TEST_F(SettingsWindowTest, APaletteSwitchRecoloursTheWindowAndItsSheet) {
    // Opens a rule editor sheet so the palette switch is checked on a sheet as well as on the
    // window.
    settings().editHeaderRules();
    AlertSheet* sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = window().findChild<AlertSheet*>("headerRuleEditor")) && sheet->isVisible(); }, 5000));
    QLabel* caption = nullptr;
    // The last label marked with the caption property is the one checked.
    for (auto* label : window().findChildren<QLabel*>())
        if (label->property("caption").toBool()) caption = label;
    ASSERT_NE(caption, nullptr);
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        dark.setColor(group, QPalette::Window, QColor(0x2b, 0x2d, 0x31));
        dark.setColor(group, QPalette::WindowText, QColor(0xe8, 0xea, 0xed));
        dark.setColor(group, QPalette::Base, QColor(0x1f, 0x21, 0x24));
        dark.setColor(group, QPalette::Text, QColor(0xe8, 0xea, 0xed));
    }
    // The palette is set application-wide. Captions must then take MacTheme's secondary text in
    // its dark form, and the window, sheet and editor must take the new colours.
    QApplication::setPalette(dark);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return caption->palette().color(QPalette::WindowText) == MacTheme::secondaryText().resolve(true) &&
               window().palette().color(QPalette::Window) == QColor(0x2b, 0x2d, 0x31) &&
               sheet->palette().color(QPalette::Window) == QColor(0x2b, 0x2d, 0x31) &&
               sheet->findChild<QPlainTextEdit*>()->palette().color(QPalette::Base) == QColor(0x1f, 0x21, 0x24);
    }, 5000));
    // Restoring the original palette must bring the caption back to the light form of the
    // secondary text.
    QApplication::setPalette(light);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return caption->palette().color(QPalette::WindowText) == MacTheme::secondaryText().resolve(false);
    }, 5000));
}

}  // namespace

namespace {

// Builds on the guide fixture for serve() and the listed source, and empties both rule files
// afterwards so saved rules do not leak into later tests.
class RuleEditorTest : public SettingsGuideTest {
protected:
    void TearDown() override {
        if (obtest::AppScreen::get().app) {
            (void)RuleFile::rewrite().save("");
            (void)RuleFile::headers().save("");
        }
        SettingsGuideTest::TearDown();
    }
    // Answers the named sheet once it is visible and exposed, or null after 10 s. The 10 ms
    // exposure wait runs inside each poll.
    AlertSheet* waitSheet(const char* name) {
        AlertSheet* sheet = nullptr;
        (void)QTest::qWaitFor([&] { return (sheet = window().findChild<AlertSheet*>(name)) && sheet->isVisible() &&
                                           QTest::qWaitForWindowExposed(sheet, 10); }, 10000);
        return sheet;
    }
    void answer(AlertSheet* sheet, int response) {
        ASSERT_NE(sheet, nullptr);
        QPointer<AlertSheet> alive(sheet);
        // A response is turned into a button index by subtracting AlertSheet::firstButton.
        QTest::mouseClick(sheet->buttons().at(size_t(response - AlertSheet::firstButton)), Qt::LeftButton);
        // The QPointer lets the wait end either when the sheet hides or when it deletes itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !alive || !alive->isVisible(); }, 5000));
    }
    // Opens an editor, replaces its text and answers it; answers the result alert's text.
    std::string edit(void (SettingsWindowController::*open)(), const std::string& text, int response = 1000) {
        (settings().*open)();
        // Any editor method other than editRedirectRules is taken to open the header editor.
        AlertSheet* sheet = waitSheet(open == &SettingsWindowController::editRedirectRules ? "redirectRuleEditor" : "headerRuleEditor");
        EXPECT_NE(sheet, nullptr);
        if (!sheet) return {};
        sheet->findChild<QPlainTextEdit*>("ruleText")->setPlainText(QString::fromStdString(text));
        answer(sheet, response);
        // Only response 1000 leads to a result alert here; any other answer returns an empty text
        // at once.
        if (response != 1000) return {};
        AlertSheet* result = waitSheet("ruleSaveResult");
        EXPECT_NE(result, nullptr);
        if (!result) return {};
        const std::string message = result->messageLabel()->text().toStdString();
        answer(result, 1000);
        return message;
    }
    std::string summary() { return settings().customLabel->text().toStdString(); }
};

TEST_F(RuleEditorTest, TheSummaryCountsEachKindAndSavingOrCancellingFollowsTheRuleFiles) {
    EXPECT_EQ(summary(), tr("按主机设置跳转和请求头，未设置"));
    // Four lines of which one is a comment, so three header rules are expected.
    const std::string headers = "a.example ua=One\nb.example referer=http://b.example/\n# note\nc.example ua=Three\n";
    std::string message = edit(&SettingsWindowController::editHeaderRules, headers);
    // The alert text is whatever RuleFile produces for three rules, so the check does not depend
    // on the wording.
    EXPECT_EQ(message, RuleFile::headers().statusText(nlohmann::json{{"rules", 3}}));
    EXPECT_EQ(summary(), tr("请求头 {0} 条", {3}));
    std::string redirects;
    for (int i = 0; i < 5; ++i) redirects += "host" + std::to_string(i) + ".example 127.0.0.1:9\n";
    edit(&SettingsWindowController::editRedirectRules, redirects);
    // Redirects are listed before headers, and each kind appears only when it has rules.
    EXPECT_EQ(summary(), tr("跳转 {0} 条", {5}) + " · " + tr("请求头 {0} 条", {3}));

    // Cancelling after typing changes nothing; the editor shows the saved text again.
    edit(&SettingsWindowController::editRedirectRules, "changed.example 10.1.2.3\n", 1001);
    EXPECT_EQ(summary(), tr("跳转 {0} 条", {5}) + " · " + tr("请求头 {0} 条", {3}));
    settings().editRedirectRules();
    AlertSheet* again = waitSheet("redirectRuleEditor");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->findChild<QPlainTextEdit*>("ruleText")->toPlainText().toStdString(), RuleFile::rewrite().readText());
    EXPECT_NE(RuleFile::rewrite().readText().find("host4.example"), std::string::npos);
    answer(again, 1001);

    // A text over the size limit: the rule file's own failure, the installed rules kept.
    std::string huge;
    while (huge.size() <= RuleFile::maxTextBytes) huge += "# padding padding padding padding padding padding\n";
    huge.resize(RuleFile::maxTextBytes + 1, '#');
    message = edit(&SettingsWindowController::editRedirectRules, huge);
    // Only the translated prefix is compared because the rule file's own reason follows it.
    EXPECT_TRUE(message.starts_with(tr("保存失败：{0}", {""}))) << message;
    EXPECT_EQ(summary(), tr("跳转 {0} 条", {5}) + " · " + tr("请求头 {0} 条", {3}));

    // An empty text clears the kind.
    message = edit(&SettingsWindowController::editHeaderRules, "");
    EXPECT_EQ(message, tr("已清空{0}", {tr("自定义请求头")}));
    EXPECT_EQ(summary(), tr("跳转 {0} 条", {5}));
}

TEST_F(RuleEditorTest, ASavedRedirectFromAnUnknownHostMakesItsListDownload) {
    const std::string list = "#EXTM3U\n#EXTINF:-1 group-title=\"R\",Redirected\nhttp://127.0.0.1:9/r.ts\n";
    const std::string local = serve("redirected.m3u", list);
    const std::string port = local.substr(local.rfind(':') + 1, local.find('/', 7) - local.rfind(':') - 1);
    // The rule sends the unknown host to the local peer's port, so the list can only download
    // through the saved redirect.
    edit(&SettingsWindowController::editRedirectRules, "lists.unknown.example 127.0.0.1:" + port + "\n");
    Profile source;
    source.id = Profile::newID();
    source.name = "Redirected";
    source.address = "http://lists.unknown.example/files/redirected.m3u";
    source.autoUpdate = true;
    std::optional<std::optional<CoreError>> added;
    library().add(source, std::nullopt, [&](std::optional<CoreError> error) { added = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return added.has_value(); }, 20000));
    EXPECT_FALSE(*added) << (*added)->localizedDescription();
    ASSERT_TRUE(QTest::qWaitFor([&] { return library().pendingParseJobs() == 0; }, 20000));
    EXPECT_EQ(library().playlist().channels.size(), 1u);
}

TEST_F(RuleEditorTest, TheHelpButtonExplainsRedirects) {
    // The sheet shares this object name, but findChild filters by type, so the button and the
    // sheet are found separately.
    auto* help = window().findChild<QToolButton*>("redirectHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), "?");
    EXPECT_EQ(help->toolTip().toStdString(), tr("什么是自定义跳转"));
    QTest::mouseClick(help, Qt::LeftButton);
    AlertSheet* sheet = waitSheet("redirectHelp");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->messageLabel()->text().toStdString(), tr("自定义跳转"));
    EXPECT_NE(sheet->informativeLabel()->text().toStdString().find("10.1.2.3"), std::string::npos);
    ASSERT_EQ(sheet->buttons().size(), 1u);
    EXPECT_EQ(sheet->buttons()[0]->text().toStdString(), tr("知道了"));
    answer(sheet, 1000);
}

}  // namespace
