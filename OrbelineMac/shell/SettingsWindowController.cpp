/*
 * Builds and runs the settings window. The controller owns a top-level window and a hidden keeper
 * widget. build() fills a grid inside a scroll area row by row, through addSection, addRow and
 * hintLabel, and wires each control to Prefs, Defaults, the library or the loader. A change that
 * alters which rows exist goes through scheduleRebuild: on the next main-queue turn it parks the
 * four reused widgets under the keeper, deletes the scroll area and its grid, builds again and
 * restores the scroll offset. The guide editor writes its text back on focus loss or window close.
 * Its status line follows an observation, and the cache size comes from a worker-thread
 * measurement.
 */
#include "shell/SettingsWindowController.h"

#include "diag/AppBundle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <orbeline/ffi.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "bridge/Folders.h"
#include "bridge/I18n.h"
#include "bridge/Prefs.h"
#include "library/SourceLoader.h"
#include "platform/exec/MainQueue.h"
#include "platform/exec/WorkerPool.h"
#include "platform/store/Defaults.h"
#include "previews/ImageCache.h"
#include "previews/PreviewStore.h"
#include "widgets/ClosureButton.h"
#include "shell/MacApp.h"
#include "widgets/LabelledControl.h"
#include "widgets/PopUpAccessible.h"
#include "widgets/MacTheme.h"
#include "shell/SettingsUpdateRows.h"
#include "shell/WindowAccessible.h"

namespace ob {

namespace {

// The interface language codes of the language pop-up, in its order.
constexpr const char* kLanguageCodes[] = {"system", "zh-Hans", "zh-Hant", "en"};

// A plain-text label in a theme colour that follows palette switches; wrapping when asked.
class ToneLabel : public QLabel {
public:
    // Plain text only, so titles and hints are never read as rich text. The colour is applied once
    // here and again on each palette change.
    ToneLabel(const QFont& font, ThemeColor color, bool wrap) : color_(color) {
        setTextFormat(Qt::PlainText);
        setWordWrap(wrap);
        setFont(font);
        applyColor();
    }

protected:
    // Both the widget's own and the application-wide palette change reapply the colour, so a
    // light/dark switch recolours labels already on screen.
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColor();
    }

private:
    void applyColor() {
        const QColor resolved = color_.resolve(MacTheme::isDark(QApplication::palette()));
        // The early return matters because setPalette itself sends a PaletteChange, which calls
        // applyColor again. The second call finds the colour equal and stops there.
        if (palette().color(QPalette::WindowText) == resolved) return;
        QPalette shown = palette();
        shown.setColor(QPalette::WindowText, resolved);
        setPalette(shown);
    }
    ThemeColor color_;
};

// The window's sizes are those of the regular control size (13 points), scaled to the desktop's
// own control font so that captions and controls match.
QFont windowFont(double points, QFont::Weight weight = QFont::Normal) {
    // Example: with a 13-point desktop font, windowFont(11) gives 11 points. With a 14-point
    // desktop font it gives 14 × 11 / 13 ≈ 11.85 points.
    return MacTheme::systemFont(QApplication::font().pointSizeF() * points / 13.0, weight);
}

QLabel* toneLabel(double points, ThemeColor color, bool wrap = false, QFont::Weight weight = QFont::Normal) {
    // The label is returned without a parent; the grid cell or stack row it is added to gives it
    // one.
    return new ToneLabel(windowFont(points, weight), color, wrap);
}

// The window: closing tells the controller first. (Q_OBJECT gives it a class name of its own,
// under which it reports itself as a window to assistive tools.)
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(SettingsWindowController& owner) : owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        // A refused close ends here. Otherwise the controller commits a focused guide editor
        // before onWillClose runs, so the owner only sees the controller after the addresses are
        // saved.
        if (!event->isAccepted()) return;
        owner_.windowWillClose();
        if (owner_.onWillClose) owner_.onWillClose();
    }

private:
    // A reference, not ownership: the controller holds this window through window_ and resets it
    // in its destructor.
    SettingsWindowController& owner_;
};


}  // namespace

SettingsWindowController::SettingsWindowController(Library& library, QObject* parent)
    : QObject(parent),
      library(library),
      window_(std::make_unique<SettingsWindow>(*this)),
      keeper_(std::make_unique<QWidget>()) {
    // The loader is taken only when the application's own library is the one passed in. For any
    // other library, loader stays null and guide edits go straight to the library.
    if (MacApp* app = MacApp::instance(); app && &app->library() == &library) loader = &app->loader();
    WindowAccessible::install();
    // Before any pop-up is made: a description, once made, stays with its object.
    PopUpAccessible::install();

    // The guide editor is made once and parented to keeper_, not to the grid, so its text survives
    // every rebuild.
    epgField = new QPlainTextEdit(keeper_.get());
    epgField->setObjectName("epgField");
    epgField->setFont(windowFont(13));
    epgField->setFixedSize(340, 72);
    epgField->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    epgField->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    epgField->document()->setDocumentMargin(3);
    // The controller filters the editor's focus-out to commit edits; the destructor removes the
    // filter before the window goes.
    epgField->installEventFilter(this);

    epgStatus = toneLabel(11, MacTheme::secondaryText(), true);
    epgStatus->setObjectName("epgStatus");
    // Wraps at 240 points, at most two lines.
    epgStatus->setFixedWidth(240);
    // The height is capped at two line spacings plus 2 pixels, so a long error shows at most two
    // wrapped lines.
    epgStatus->setMaximumHeight(2 * epgStatus->fontMetrics().lineSpacing() + 2);
    cacheLabel = toneLabel(13, MacTheme::text());
    cacheLabel->setObjectName("cacheLabel");
    customLabel = toneLabel(11, MacTheme::secondaryText());
    customLabel->setObjectName("customLabel");
    // These three labels are also reused across builds, so like the editor they start under
    // keeper_ until a build places them.
    for (QWidget* reused : std::initializer_list<QWidget*>{epgStatus, cacheLabel, customLabel})
        reused->setParent(keeper_.get());

    // The update row and the feedback switch follow the process's updater and diagnostics.
    QPointer<SettingsWindowController> weak(this);
    // Parented to the controller. Its rebuild hook goes through a QPointer, so a call arriving
    // after the controller is gone does nothing.
    updateRows = new SettingsUpdateRows(updaterOperations(MacUpdater::shared()), feedbackOperations(), this);
    updateRows->setWindow(window_.get());
    updateRows->scheduleRebuild = [weak] {
        if (weak) weak->scheduleRebuild();
    };

    window_->setObjectName("settings");
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window_->setWindowTitle(QString::fromStdString(ob::tr("设置")));
    // Fixed at 560 × 520. The move below centres the window by subtracting half of that, (280,
    // 260), from the centre of the screen's available area.
    window_->setFixedSize(560, 520);
    // The layout is installed here once; each build adds its new scroll area to window_->layout().
    auto* column = new QVBoxLayout(window_.get());
    column->setContentsMargins(0, 0, 0, 0);
    build();
    if (const QScreen* screen = window_->screen()) {
        const QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(280, 260));
    }
    // Runs once, after the first build has placed the update row.
    hookUpdater();
}

// window_ is reset explicitly so that it, and any reused widgets still in its grid, go before
// keeper_, which member order destroys first. observing_ is dropped before that so the guide
// observation stops first.
SettingsWindowController::~SettingsWindowController() {
    // The reused widgets may sit in the grid; they go with the window, the rest with the keeper.
    epgField->removeEventFilter(this);
    observing_.reset();
    window_.reset();
}

void SettingsWindowController::showWindow() {
    // Raising and activating bring an already open window forward instead of only showing it.
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// ---- The grid ----

void SettingsWindowController::build() {
    // Every action closure below checks this pointer and does nothing once the controller is gone.
    QPointer<SettingsWindowController> weak(this);
    Prefs& prefs = Prefs::shared();
    // Rows restart at zero because each build fills a fresh grid from the top. addSection relies
    // on this to tell the first section from later ones.
    rows_ = 0;
    auto* document = new FlippedView;
    document->setObjectName("settingsDocument");
    grid = new QGridLayout(document);
    grid->setVerticalSpacing(9);
    grid->setHorizontalSpacing(14);
    grid->setContentsMargins(24, 20, 24, 20);
    // Captions and controls keep their widths; what is left over stays empty on the right.
    grid->setColumnStretch(2, 1);

    auto checkBox = [](const std::string& title, bool on, std::function<void(bool)> toggle) {
        auto* box = new ClosureCheckBox(title, std::move(toggle));
        box->setState(on);
        return box;
    };
    auto button = [](const std::string& title, std::function<void()> run) { return new ClosureButton(title, std::move(run)); };
    // A Boolean setting: the Prefs setter stores it under its key as it changes the value.
    auto booleanSwitch = [weak](void (Prefs::*set)(bool), bool rebuild) {
        // rebuild is true only where the switch changes which rows exist, as the logo switch does
        // by showing or hiding the logo library field.
        return [weak, set, rebuild](bool on) {
            if (!weak) return;
            (Prefs::shared().*set)(on);
            if (rebuild) weak->scheduleRebuild();
        };
    };

    // Guide.
    addSection(ob::tr("节目单"));
    addRow(ob::tr("地址"), epgField);
    hintLabel(ob::tr("一行一个，排在配置和列表自带的后面补缺"));
    // Commits the typed text first, so the refresh uses it even while the focus is still in the
    // field. refreshGuide(true) is skipped when there is no loader.
    auto* refresh = button(ob::tr("立即更新"), [weak] {
        if (!weak) return;
        weak->textDidEndEditing();
        if (weak->loader) weak->loader->refreshGuide(true);
    });
    refresh->setObjectName("refreshGuide");
    addRow({}, stack({refresh, epgStatus}));

    // Browsing.
    addSection(ob::tr("浏览"));
    const std::string preview = prefs.preview();
    // Any stored value other than "off" counts as on. The preview controls themselves store only
    // "wifi", "always" or "off".
    const bool previewOn = preview != "off";
    auto* previewBox = checkBox(ob::tr("显示预览图"), previewOn, [weak](bool on) {
        if (!weak) return;
        // Turning previews on starts with Wi-Fi only. The rebuild then shows or hides the two
        // dependent rows.
        Prefs::shared().setPreview(on ? "wifi" : "off");
        PreviewStore::shared().applyPauseRules();
        weak->scheduleRebuild();
    });
    previewBox->setObjectName("preview");
    addRow(ob::tr("预览图"), previewBox);
    // The two dependent rows exist only while previews are on. For example, a stored "always"
    // gives a checked preview box and an unchecked Wi-Fi box.
    if (previewOn) {
        auto* wifi = checkBox(ob::tr("仅 Wi-Fi 下截图"), preview == "wifi", [weak](bool on) {
            if (!weak) return;
            Prefs::shared().setPreview(on ? "wifi" : "always");
            PreviewStore::shared().applyPauseRules();
        });
        wifi->setObjectName("previewWifi");
        addRow({}, wifi);
        auto* playing = checkBox(ob::tr("播放时也截预览图（右侧频道列表）"), prefs.previewWhilePlaying(),
                                 booleanSwitch(&Prefs::setPreviewWhilePlaying, false));
        playing->setObjectName("previewWhilePlaying");
        addRow({}, playing);
    }
    const bool showLogos = prefs.showLogos();
    auto* logos = checkBox(ob::tr("显示台标"), showLogos, booleanSwitch(&Prefs::setShowLogos, true));
    logos->setObjectName("showLogos");
    addRow(ob::tr("台标"), logos);
    if (showLogos) {
        auto* logoField = new QLineEdit(QString::fromStdString(prefs.logoLibrary()));
        logoField->setObjectName("logoLibrary");
        logoField->setPlaceholderText("https://…/{name}.png");
        logoField->setFixedWidth(340);
        // The value is saved only when editing finishes, not on each keystroke. logoLibraryChanged
        // finds the field by object name because every build makes a new one.
        connect(logoField, &QLineEdit::editingFinished, this, [this] { logoLibraryChanged(); });
        addRow(ob::tr("台标库"), logoField);
        hintLabel(ob::tr("列表里没有台标的台，按台名从这里取。{name} 换成台名"));
    }
    hintLabel(ob::tr("预览图逐台拉流，耗电耗流量；个人热点等按流量计费的网络不截"));

    // Playback.
    addSection(ob::tr("播放"));
    auto* engine = new QComboBox;
    engine->setObjectName("engine");
    engine->addItem(QString::fromStdString(ob::tr("{0}（推荐）", {"NativeMedia"})));
    engine->addItem(QString::fromStdString(ob::tr("系统播放器（AVPlayer）")));
    // Index 1 is the system player, and any other stored engine shows index 0. engineChanged maps
    // the indices back the same way.
    engine->setCurrentIndex(prefs.engine() == "system" ? 1 : 0);
    connect(engine, &QComboBox::activated, this, [this] { engineChanged(); });
    addRow(ob::tr("播放内核"), engine);
    auto* freeze = checkBox(ob::tr("换台保留上一画面"), prefs.zapFreeze(), booleanSwitch(&Prefs::setZapFreeze, false));
    freeze->setObjectName("zapFreeze");
    addRow({}, freeze);
    auto* aspect = new QComboBox;
    aspect->setObjectName("aspect");
    const auto choices = Prefs::aspectChoices();
    int aspectIndex = 0;
    // Selects the position of the stored aspect among the choices; index 0 stays when nothing
    // matches.
    for (size_t i = 0; i < choices.size(); ++i) {
        aspect->addItem(QString::fromStdString(choices[i].second));
        if (choices[i].first == prefs.aspect() && aspectIndex == 0) aspectIndex = int(i);
    }
    aspect->setCurrentIndex(aspectIndex);
    connect(aspect, &QComboBox::activated, this, [this] { aspectChanged(); });
    addRow(ob::tr("画面比例"), aspect);
    hintLabel(ob::tr("自动按视频自带的比例；画面被压扁、拉宽时手动选"));
    auto* ambient = checkBox(ob::tr("画面四周显示模糊画面"), prefs.ambient(), booleanSwitch(&Prefs::setAmbient, false));
    ambient->setObjectName("ambient");
    addRow({}, ambient);
    auto* redirects = button(ob::tr("自定义跳转…"), [weak] {
        if (weak) weak->editRedirectRules();
    });
    redirects->setObjectName("editRedirectRules");
    auto* headers = button(ob::tr("自定义请求头…"), [weak] {
        if (weak) weak->editHeaderRules();
    });
    headers->setObjectName("editHeaderRules");
    // One cell holds three buttons: the two rule editors and the help button.
    addRow(ob::tr("自定义播放"), stack({redirects, headers, makeRedirectHelpButton()}));
    // customLabel is a reused label whose text refreshRuleSummary sets after the build.
    addRow({}, customLabel);
    hintLabel(ob::tr("自定义跳转") + ob::tr("：") +
              ob::tr("把某个服务器换成你指定的：节点慢、连不上时换成当地节点，域名不通时直接指向 IP。跳转后的地址、每个分片都会换"));
    hintLabel(ob::tr("自定义请求头") + ob::tr("：") + ob::tr("按域名或 IP 段给请求带上 User-Agent、Referer 等，不用一个个频道去设"));
    auto* rtsp = checkBox(ob::tr("UDP 优先（不通时改用 TCP）"), prefs.rtspUdp(), booleanSwitch(&Prefs::setRtspUdp, false));
    rtsp->setObjectName("rtspUdp");
    addRow("RTSP", rtsp);

    // Storage.
    addSection(ob::tr("存储"));
    auto* clear = button(ob::tr("清除"), [weak] {
        if (!weak) return;
        ImageCache::shared().clear();
        weak->refreshCacheSize();
    });
    clear->setObjectName("clearCache");
    addRow(ob::tr("图片缓存"), stack({cacheLabel, clear}));

    // Language.
    addSection(ob::tr("语言"));
    auto* language = new QComboBox;
    language->setObjectName("language");
    language->addItem(QString::fromStdString(ob::tr("跟随系统")));
    for (const char* name : {"简体中文", "繁體中文", "English"}) language->addItem(QString::fromUtf8(name));
    // A missing language key reads as "system". A stored code not among kLanguageCodes also leaves
    // index 0, the system choice.
    const std::string stored = plat::Defaults::standard().string("language").value_or("system");
    int languageIndex = 0;
    // The four pop-up items line up with the four codes of kLanguageCodes. The loop bound,
    // languageChanged's limit and both lists must change together.
    for (int i = 0; i < 4; ++i)
        if (stored == kLanguageCodes[i]) languageIndex = i;
    language->setCurrentIndex(languageIndex);
    connect(language, &QComboBox::activated, this, [this] { languageChanged(); });
    addRow(ob::tr("界面语言"), language);
    hintLabel(ob::tr("重新打开 App 后生效"));

    // About.
    addSection(ob::tr("关于"));
    auto* version = toneLabel(13, MacTheme::text());
    version->setObjectName("version");
    version->setText(QString::fromStdString(appVersion()));
    addRow(ob::tr("版本"), version);
    auto* coreVersion = toneLabel(13, MacTheme::text());
    coreVersion->setObjectName("coreVersion");
    const char* core = ffi_version();
    // A null version string from ffi_version shows as an empty label.
    coreVersion->setText(QString::fromUtf8(core ? core : ""));
    addRow(ob::tr("内核版本"), coreVersion);
    addUpdateRows();
    hintLabel(ob::tr("记录播放诊断信息，关闭时上传给开发者排查。不含播放源地址和账号"));

    // Captions right-aligned, everything from the top; the document follows the window's width.
    grid->setRowStretch(rows_, 1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("settingsScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget makes the document follow the viewport's width while the grid sets its
    // height, so only vertical scrolling remains.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    document->setAutoFillBackground(false);
    scroll->setWidget(document);
    // There is one scroll area at a time, because scheduleRebuild deletes the previous one before
    // calling build.
    window_->layout()->addWidget(scroll);
    scroll_ = scroll;

    // The guide status follows the library and the loader from now on, until the next build.
    observing_ = std::make_shared<int>(0);
    keepObserving(observing_, [weak] {
        if (weak) weak->refreshStatus();
    });
    // The summary, the cache size and built() come last, once every reused label sits in the new
    // grid.
    refreshRuleSummary();
    refreshCacheSize();
    emit built();
}

void SettingsWindowController::scheduleRebuild() {
    // Several requests before the posted task runs make only one rebuild. For example, two changes
    // handled in the same event produce a single post.
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    QPointer<SettingsWindowController> weak(this);
    plat::MainQueue::post([weak] {
        if (!weak) return;
        weak->rebuildQueued_ = false;
        // The offset is read before the old content is deleted and set again after build, so a
        // rebuild triggered from a lower row keeps the view in place.
        const int scrolled = weak->scroll_ ? weak->scroll_->verticalScrollBar()->value() : 0;
        // Reused widgets must leave the grid before the scroll area is deleted, or they would be
        // destroyed with it.
        weak->keepReusedWidgets();
        delete weak->scroll_.data();
        weak->build();
        if (weak->scroll_) weak->scroll_->verticalScrollBar()->setValue(scrolled);
    });
}

void SettingsWindowController::keepReusedWidgets() {
    for (QWidget* reused : std::initializer_list<QWidget*>{epgField, epgStatus, cacheLabel, customLabel})
        if (reused) {
            // They are hidden while parked; addRow and stack show them again when a build places
            // them.
            reused->hide();
            reused->setParent(keeper_.get());
        }
    // Cleared because this layout goes away with the scroll area that is deleted next.
    grid = nullptr;
}

void SettingsWindowController::refreshStatus() {
    // Read even while the user types, so that the observation follows the addresses.
    const QString addresses = QString::fromStdString(library.epgURL());
    // The field is not overwritten while it has the focus and is shown, so the observation never
    // replaces text being typed. Otherwise a differing text is replaced by the library's
    // addresses.
    const bool editing = window_ && window_->focusWidget() == epgField && epgField->isVisible();
    if (!editing && epgField->toPlainText() != addresses) epgField->setPlainText(addresses);
    std::string status;
    // Without a loader the status stays empty. Precedence is updating, then error, then stats. For
    // example, 120 channels and 3400 programmes fill the two placeholders, and the truncation note
    // is appended after a dot.
    if (loader) {
        if (loader->epgUpdating()) status = ob::tr("正在更新…");
        else if (const auto& error = loader->epgError()) status = I18n::translate(*error);
        else if (const auto& stats = loader->epgStats()) {
            status = ob::tr("{0} 个频道，{1} 条", {stats->channels, stats->programmes});
            if (stats->truncated) status += " · " + ob::tr("节目单太大，只导入了一部分");
        }
    }
    epgStatus->setText(QString::fromStdString(status));
}

void SettingsWindowController::refreshCacheSize() {
    cacheLabel->setText(QString::fromStdString(ob::tr("计算中…")));
    // alive is a weak copy of alive_. Once the controller is destroyed it expires, and the posted
    // result is dropped even though this is captured. The cache's shared pointer keeps the cache
    // object alive during the measurement.
    std::weak_ptr<int> alive = alive_;
    auto cache = ImageCache::shared().shared_from_this();
    plat::WorkerPool::work().async([this, alive, cache] {
        const int64_t bytes = cache->diskUsage();
        plat::MainQueue::post([this, alive, bytes] {
            if (alive.expired()) return;
            // Negative sizes are clamped to 0. SI units with one decimal, so 1,500,000 bytes show
            // as about 1.5 MB in the locale's format.
            cacheLabel->setText(QLocale().formattedDataSize(std::max<int64_t>(bytes, 0), 1, QLocale::DataSizeSIFormat));
        });
    });
}

// ---- Row builders ----

void SettingsWindowController::addSection(const std::string& title) {
    auto* label = toneLabel(13, MacTheme::text(), false, QFont::DemiBold);
    label->setText(QString::fromStdString(title));
    label->setProperty("sectionTitle", true);
    // Titles go into column 1, the control column, aligned left and to the bottom of their cell.
    grid->addWidget(label, rows_++, 1, Qt::AlignLeft | Qt::AlignBottom);
    // rows_ was just incremented, so only the first title, at row 0, skips the 14-pixel top margin
    // that separates sections.
    if (rows_ > 1) label->setContentsMargins(0, 14, 0, 0);
}

void SettingsWindowController::addRow(const std::string& caption, QWidget* view) {
    // Only a non-empty caption makes a right-aligned column-0 label. Hints and follow-up controls
    // leave column 0 empty.
    if (!caption.empty()) {
        auto* label = toneLabel(13, MacTheme::secondaryText());
        label->setText(QString::fromStdString(caption));
        label->setProperty("caption", true);
        grid->addWidget(label, rows_, 0, Qt::AlignRight | Qt::AlignVCenter);
        labelControl(*label, *view);
    }
    // Shown explicitly because reused widgets were hidden while parked under keeper_.
    view->show();
    // A wrapping label takes the cell's width, so that its height is measured for that width.
    auto* label = qobject_cast<QLabel*>(view);
    if (label && label->wordWrap()) grid->addWidget(view, rows_++, 1);
    else grid->addWidget(view, rows_++, 1, Qt::AlignLeft | Qt::AlignVCenter);
}

QLabel* SettingsWindowController::hintLabel(const std::string& text) {
    auto* label = toneLabel(11, MacTheme::secondaryText(), true);
    label->setText(QString::fromStdString(text));
    // Capped at 360 pixels so hints wrap well inside the 560-pixel window.
    label->setMaximumWidth(360);
    label->setProperty("hint", true);
    addRow({}, label);
    return label;
}

QWidget* SettingsWindowController::stack(std::initializer_list<QWidget*> views) {
    // The row is returned without a parent; the grid cell it is added to gives it one, and its
    // layout reparents the views to it.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (QWidget* view : views) {
        // Shown explicitly because a reused label passed in here may still be hidden from the last
        // rebuild.
        view->show();
        layout->addWidget(view, 0, Qt::AlignVCenter);
    }
    layout->addStretch();
    return row;
}

// ---- Actions ----

void SettingsWindowController::logoLibraryChanged() {
    // Looked up by name each time, since every build makes a new field. The trimmed text is stored
    // only when it differs from the current value.
    auto* field = window_->findChild<QLineEdit*>("logoLibrary");
    if (!field) return;
    const std::string text = field->text().trimmed().toStdString();
    if (text != Prefs::shared().logoLibrary()) Prefs::shared().setLogoLibrary(text);
}

void SettingsWindowController::engineChanged() {
    auto* popUp = window_->findChild<QComboBox*>("engine");
    // The inverse of the mapping in build: index 1 stores "system", anything else "nativemedia".
    if (popUp) Prefs::shared().setEngine(popUp->currentIndex() == 1 ? "system" : "nativemedia");
}

void SettingsWindowController::aspectChanged() {
    auto* popUp = window_->findChild<QComboBox*>("aspect");
    const auto choices = Prefs::aspectChoices();
    if (!popUp || choices.empty()) return;
    // A currentIndex of -1 (nothing chosen) is treated as 0.
    const int index = std::max(popUp->currentIndex(), 0);
    if (size_t(index) < choices.size()) Prefs::shared().setAspect(choices[size_t(index)].first);
}

void SettingsWindowController::languageChanged() {
    auto* popUp = window_->findChild<QComboBox*>("language");
    if (!popUp) return;
    const int index = std::max(popUp->currentIndex(), 0);
    // Indices past the four codes are ignored.
    if (index >= 4) return;
    // A stored code outside the four already means "system": the language stays, but the
    // choice is stored as made.
    const std::optional<std::string> stored = plat::Defaults::standard().string("language");
    I18n::setLanguage(kLanguageCodes[index]);
    // Written only when the choice differs from what is stored. For example, with no key stored,
    // choosing the system item still stores "system".
    if (stored != kLanguageCodes[index]) plat::Defaults::standard().set("language", std::string(kLanguageCodes[index]));
}

void SettingsWindowController::textDidEndEditing() {
    const std::string text = epgField->toPlainText().toStdString();
    // With a loader the whole text goes through setEpgURLs, otherwise straight into the library.
    // It is called on focus out, on window close and before a guide refresh.
    if (loader) loader->setEpgURLs(text);
    else library.setEpgURL(text);
}

void SettingsWindowController::windowWillClose() {
    // Only a still-focused editor can hold uncommitted text here; a focus-out has already
    // committed it otherwise.
    if (window_->focusWidget() == epgField) textDidEndEditing();
}

bool SettingsWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Focus leaving the editor ends its editing; the window merely losing activation (a sheet,
    // another program) does not.
    if (watched == epgField && event->type() == QEvent::FocusOut) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // An editor that is not visible, such as one parked under keeper_ during a rebuild, does
        // not commit either.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && epgField->isVisible())
            textDidEndEditing();
    }
    // The event is never consumed, so the editor still handles its own focus-out.
    return QObject::eventFilter(watched, event);
}

// ---- The update row and the feedback switch ----
// SettingsUpdateRows builds them anew on each build; the window places them and keeps the
// current row's button and status line.

void SettingsWindowController::addUpdateRows() {
    // Without update rows the section ends at the versions.
    if (!updateRows) return;
    addRow(ob::tr("更新"), updateRows->buildUpdateRow(nullptr));
    // The row takes the column's width, so that its status line wraps there and not sooner.
    if (QLayoutItem* cell = grid->itemAtPosition(rows_ - 1, 1)) cell->setAlignment({});
    // Kept as QPointers because the next build replaces these widgets.
    updateButton = updateRows->updateButton();
    updateLabel = updateRows->updateLabel();
    addRow(ob::tr("问题反馈"), updateRows->buildFeedbackRow(nullptr));
}

void SettingsWindowController::hookUpdater() {
    if (updateRows) updateRows->hook();
}

}  // namespace ob

#include "SettingsWindowController.moc"
