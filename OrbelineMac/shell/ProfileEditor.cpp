// The source editor sheet: a source's name, address or file, guide, request headers, time
// shifts, listing and position. A failed check, account test or save brings the sheet back with
// what was typed and the reason; reopenings are posted so the closing sheet has finished first.
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>

#include <orbeline/ffi.h>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "platform/exec/MainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MainWindowController.h"
#include "shell/SourceSheets.h"
#include "widgets/LabelledControl.h"

namespace ob {

namespace {

std::string trimmedText(const QString& text) { return text.trimmed().toStdString(); }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool isWebAddress(std::string_view text) { return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://"); }

// A line break as the user-agent check counts it: U+000A to U+000D, U+0085, U+2028, U+2029.
bool hasLineBreak(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029) return true;
    }
    return false;
}

// The placeholder shows only while the text is empty, which is how the name field shows the stored
// name as its hint.
QLineEdit* field(const std::string& text, const std::string& placeholder) {
    auto* edit = new QLineEdit;
    edit->setFixedWidth(300);
    edit->setText(QString::fromStdString(text));
    edit->setPlaceholderText(QString::fromStdString(placeholder));
    return edit;
}

// Adds one item per shift choice, in the choices' order. Zero reads as no adjustment and positive
// values get a leading "+", so 3 shows as "+3" and -2 as "-2". An absent selection counts as zero,
// and if a value repeats, the first match wins.
QComboBox* shiftPopUp(std::optional<int64_t> selected) {
    auto* popUp = new QComboBox;
    const auto& choices = Profile::shiftChoices();
    int index = -1;
    for (size_t i = 0; i < choices.size(); ++i) {
        const int value = choices[i];
        popUp->addItem(QString::fromStdString(
            value == 0 ? ob::tr("不调整") : ob::tr("{0} 小时", {(value > 0 ? "+" : "") + std::to_string(value)})));
        if (index < 0 && value == selected.value_or(0)) index = int(i);
    }
    // A value not in the list selects the first item.
    popUp->setCurrentIndex(std::max(index, 0));
    return popUp;
}

// Maps the current index back into the same choices list; a missing pop-up or an index outside the
// list gives no shift at all.
std::optional<int64_t> shiftValue(const QComboBox* popUp) {
    const auto& choices = Profile::shiftChoices();
    if (!popUp || popUp->currentIndex() < 0 || size_t(popUp->currentIndex()) >= choices.size()) return std::nullopt;
    return choices[size_t(popUp->currentIndex())];
}

// A failed decode gives no value, and the caller then shows the plain address row instead of the
// account rows.
std::optional<Core::XtreamAccount> parseAccount(const std::string& address) {
    auto account = Core::decodeXtreamAccount(ffi_parse_xtream_address(address.c_str()));
    if (!account) return std::nullopt;
    return *account;
}

// The controls one opening of the editor reads back.
struct EditorControls {
    // Guarded pointers, since the sheet owns the widgets. A control this opening never built (the
    // address for an account, inAll or order when hidden) stays null, and the save tests each one
    // before reading it.
    QPointer<QLineEdit> name, address, server, user, pass, epg, userAgent, referer;
    QPointer<QCheckBox> autoUpdate, forceUpdate, inAll;
    QPointer<QPlainTextEdit> headers;
    QPointer<QComboBox> epgShift, catchupShift, order;
    bool showsAccount = false;
    bool showsInAll = false;
    // The source's position in the library when the sheet opened; the save moves the source only
    // if the chosen position differs.
    int openedAt = 0;
};

}  // namespace

// Each opening builds a fresh sheet. On a reopening, formText carries the typed form as JSON, file
// carries the picked list file, and message carries the reason, which replaces the default hint.
void MainWindowController::showProfileEditor(const Profile& profile, const std::optional<std::string>& formText,
                                             const std::optional<std::filesystem::path>& file,
                                             const std::optional<std::string>& message) {
    emit sheetRequested("showProfileEditor");
    if (!window()) return;
    Profile form = profile;
    if (formText) {
        // Parses without exceptions, so text that isn't valid JSON or doesn't decode to a profile
        // leaves the form as the stored profile.
        const auto parsed = nlohmann::json::parse(*formText, nullptr, false);
        if (auto decoded = Profile::fromJSON(parsed)) form = std::move(*decoded);
    }
    auto* sheet = new AlertSheet(window(), ob::tr("编辑配置"), message.value_or(ob::tr("留空用默认；列表中频道自带的优先")));
    sheet->setObjectName("profileEditor");
    auto controls = std::make_shared<EditorControls>();
    auto* grid = new QWidget;
    auto* rows = new QGridLayout(grid);
    rows->setVerticalSpacing(8);
    rows->setContentsMargins(0, 0, 0, 0);
    int row = 0;
    // Puts the control in column 1 of the next row. A label goes right-aligned in column 0 and is
    // tied to the control; an empty label leaves column 0 blank, as for the check boxes.
    auto addRow = [&](const std::string& label, QWidget* control) {
        if (!label.empty()) {
            auto* text = new QLabel(QString::fromStdString(label));
            text->setTextFormat(Qt::PlainText);
            rows->addWidget(text, row, 0, Qt::AlignRight | Qt::AlignVCenter);
            labelControl(*text, *control);
        }
        rows->addWidget(control, row++, 1);
    };
    auto checkBox = [](const std::string& title, bool on) {
        auto* box = new QCheckBox(QString::fromStdString(title));
        box->setChecked(on);
        return box;
    };

    controls->name = field(form.name, profile.name);
    addRow(ob::tr("名称"), controls->name);
    // An account's stored address holds no password: the editor starts from the requested one.
    std::optional<Core::XtreamAccount> account;
    // On a reopening, the typed form's address, already rebuilt from the entered account, is
    // parsed instead of the requested address.
    if (isXtream(profile)) account = parseAccount(formText ? form.address : library.requestAddress(profile));
    if (profile.kind == Profile::Kind::subscription && account) {
        controls->showsAccount = true;
        controls->server = field(account->server, "http://xtream.example:8080");
        controls->user = field(account->user, ob::tr("必填"));
        controls->pass = field(account->pass, ob::tr("必填"));
        controls->pass->setEchoMode(QLineEdit::Password);
        addRow(ob::tr("服务器地址"), controls->server);
        addRow(ob::tr("用户名"), controls->user);
        addRow(ob::tr("密码"), controls->pass);
        if (const auto info = library.xtreamInfo(profile.id)) {
            auto* text = new QLabel(QString::fromStdString(*info));
            text->setTextFormat(Qt::PlainText);
            addRow(ob::tr("账号"), text);
        }
    } else if (profile.kind == Profile::Kind::subscription) {
        controls->address = field(form.address, "https://…/list.m3u");
        addRow(ob::tr("订阅地址"), controls->address);
    } else if (profile.kind == Profile::Kind::file) {
        // Shows the last component of a newly picked file when one was carried, otherwise the
        // form's stored address.
        auto* text = new QLabel(file ? QFileInfo(QString::fromStdString(file->string())).fileName()
                                     : QString::fromStdString(form.address));
        text->setTextFormat(Qt::PlainText);
        addRow(ob::tr("文件"), text);
    }
    // Every kind of source has the two update check boxes and reads them back; only a
    // subscription shows them (the others keep them hidden in the sheet).
    controls->autoUpdate = checkBox(ob::tr("自动更新"), form.autoUpdate);
    controls->forceUpdate = checkBox(ob::tr("打开时强制更新"), form.forceUpdate.value_or(false));
    if (profile.kind == Profile::Kind::subscription) {
        addRow({}, controls->autoUpdate);
        addRow({}, controls->forceUpdate);
    } else {
        // Parenting the hidden boxes to the grid keeps them alive with the sheet, so the save
        // still reads them back.
        for (QCheckBox* box : {controls->autoUpdate.data(), controls->forceUpdate.data()}) {
            box->setParent(grid);
            box->hide();
        }
    }
    const auto& profiles = library.profiles();
    // Shown only when at least two sources exist and the edited one isn't the active one; an unset
    // inAll starts checked.
    controls->showsInAll = library.activeID() != profile.id && profiles.size() >= 2;
    if (controls->showsInAll) {
        controls->inAll = checkBox(ob::tr("在全部播放源里显示"), form.inAll.value_or(true));
        addRow({}, controls->inAll);
    }
    controls->epg = field(form.epgURL, ob::tr("留空用全局或列表自带"));
    controls->userAgent = field(form.userAgent, ob::tr("留空用默认"));
    controls->referer = field(form.referer, ob::tr("留空不发送"));
    addRow(ob::tr("节目单"), controls->epg);
    addRow("User-Agent", controls->userAgent);
    addRow("Referer", controls->referer);
    controls->headers = new QPlainTextEdit;
    controls->headers->setFixedSize(300, 64);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF() + 1);
    controls->headers->setFont(mono);
    controls->headers->setPlainText(QString::fromStdString(form.headers.value_or("")));
    controls->headers->setToolTip(
        QString::fromStdString(ob::tr("每行 键=值 或 键: 值") + "\nOrigin=https://www.example.com\nCookie: a=1"));
    addRow(ob::tr("其他请求头"), controls->headers);
    controls->epgShift = shiftPopUp(form.epgShift);
    controls->catchupShift = shiftPopUp(form.catchupShift);
    addRow(ob::tr("节目单时间"), controls->epgShift);
    addRow(ob::tr("回看时间"), controls->catchupShift);
    // Lists positions 1 to N for N sources and starts on the edited source's current index.
    if (profiles.size() >= 2) {
        controls->order = new QComboBox;
        for (size_t i = 0; i < profiles.size(); ++i) {
            controls->order->addItem(QString::fromStdString(ob::tr("第 {0} 个", {std::to_string(i + 1)})));
            if (profiles[i].id == profile.id) controls->openedAt = int(i);
        }
        controls->order->setCurrentIndex(controls->openedAt);
        addRow(ob::tr("排列顺序"), controls->order);
    }
    // Names for the controls, so that each can be found by what it edits.
    for (auto [control, name] : std::initializer_list<std::pair<QWidget*, const char*>>{
             {controls->name, "name"}, {controls->address, "address"}, {controls->server, "server"},
             {controls->user, "user"}, {controls->pass, "pass"}, {controls->epg, "epg"},
             {controls->userAgent, "userAgent"}, {controls->referer, "referer"}, {controls->autoUpdate, "autoUpdate"},
             {controls->forceUpdate, "forceUpdate"}, {controls->inAll, "inAll"}, {controls->headers, "headers"},
             {controls->epgShift, "epgShift"}, {controls->catchupShift, "catchupShift"}, {controls->order, "order"}})
        if (control) control->setObjectName(name);
    sheet->setAccessory(grid);
    sheet->addButton(ob::tr("保存"));
    sheet->addButton(ob::tr("取消"));
    if (profile.kind == Profile::Kind::file) sheet->addButton(ob::tr("重新选择文件"));

    // If the controller is gone by the time the sheet answers, the guarded pointer makes the
    // handler do nothing.
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, profile, form, file, controls](int answer) {
        // Only answers 1000 and 1002 go on; any other answer drops the edits.
        if (!weak || (answer != 1000 && answer != 1002)) return;
        const EditorControls& c = *controls;
        // Reads the controls back into a copy of the form.
        Profile next = form;
        std::optional<std::string> accountError;
        if (c.name) next.name = trimmedText(c.name->text());
        if (profile.kind == Profile::Kind::subscription && c.address) next.address = trimmedText(c.address->text());
        // The core checks server, user and password together. A valid account becomes the new
        // address; otherwise its localized error is kept as the first problem to report.
        if (c.showsAccount && c.server && c.user && c.pass) {
            const std::string server = trimmedText(c.server->text()), user = trimmedText(c.user->text()),
                              pass = trimmedText(c.pass->text());
            auto checked = Core::decodeXtreamAddress(ffi_check_xtream_account(server.c_str(), user.c_str(), pass.c_str()));
            if (checked) next.address = *checked;
            else accountError = localizedDescription(checked.failure());
        }
        if (c.autoUpdate) next.autoUpdate = c.autoUpdate->isChecked();
        // Force-update is stored only when on, and off clears it. inAll is the reverse: checked
        // clears it back to the default, and unchecked stores false.
        if (c.forceUpdate) next.forceUpdate = c.forceUpdate->isChecked() ? std::optional<bool>(true) : std::nullopt;
        if (c.showsInAll && c.inAll) next.inAll = c.inAll->isChecked() ? std::nullopt : std::optional<bool>(false);
        if (c.epg) next.epgURL = trimmedText(c.epg->text());
        if (c.userAgent) next.userAgent = trimmedText(c.userAgent->text());
        if (c.referer) next.referer = trimmedText(c.referer->text());
        if (c.headers) {
            const std::string headers = trimmedText(c.headers->toPlainText());
            // An empty header text is kept as an empty string only if the profile had headers
            // before, so clearing them is recorded.
            next.headers = !headers.empty() || profile.headers ? std::optional<std::string>(headers) : std::nullopt;
        }
        next.epgShift = shiftValue(c.epgShift);
        next.catchupShift = shiftValue(c.catchupShift);

        // Serializes the shown form and posts a new opening to the main queue, so the closing
        // sheet finishes before the next one begins.
        auto reopen = [weak, profile](const Profile& shown, std::optional<std::filesystem::path> carried,
                                      std::optional<std::string> why) {
            plat::MainQueue::post([weak, profile, text = shown.toJSON().dump(), carried, why] {
                if (weak) weak->showProfileEditor(profile, text, carried, why);
            });
        };
        // Re-picking skips every check. The sheet reopens with the edits, the chosen file (or the
        // previously carried one if none is chosen), and no message.
        if (answer == 1002) {
            pickListFile(*weak, [reopen, next, file](std::optional<std::filesystem::path> chosen) {
                reopen(next, chosen ? chosen : file, std::nullopt);
            });
            return;
        }
        std::optional<std::string> problem = accountError;
        if (!problem && profile.kind == Profile::Kind::subscription) {
            const QString spaced = QString::fromStdString(next.address).trimmed();
            if (next.address.empty()) problem = ob::tr("订阅地址不能为空");
            else if (!isWebAddress(next.address) && !startsWithNoCase(spaced.toStdString(), "smb://"))
                problem = ob::tr("订阅地址须以 http(s):// 开头");
        }
        if (!problem && !next.epgURL.empty() && !isWebAddress(next.epgURL)) problem = ob::tr("节目单地址须以 http(s):// 开头");
        if (!problem && !next.referer.empty() && !isWebAddress(next.referer))
            problem = ob::tr("Referer 须为完整的 http(s):// 地址");
        if (!problem && hasLineBreak(QString::fromStdString(next.userAgent))) problem = ob::tr("User-Agent 只能为一行");
        if (problem) return reopen(next, file, problem);
        // An empty name falls back to the stored name, and a carried file replaces the address
        // with its file name alone.
        if (next.name.empty()) next.name = profile.name;
        if (file) next.address = file->filename().string();
        // Header lines are parsed only after the other checks pass; any bad lines reopen the sheet
        // with a message built from them.
        if (next.headers && !next.headers->empty())
            if (auto bad = ChannelOptions::badLinesMessage(ChannelOptions::parse(*next.headers).bad))
                return reopen(next, file, bad);
        // The move happens at once, before the save is posted, and it stays even if the save then
        // fails.
        if (c.order && c.order->currentIndex() != c.openedAt) weak->library.moveProfile(profile.id, c.order->currentIndex());
        plat::MainQueue::post([weak, next, file, reopen] {
            if (!weak) return;
            // On a core error, the sheet reopens with the typed form, the carried file and "未保存："
            // followed by the error text.
            weak->library.update(next, file, [reopen, next, file](std::optional<CoreError> error) {
                if (error) reopen(next, file, ob::tr("未保存：") + error->localizedDescription() + ob::tr("。"));
            });
        });
    });
    // The name field is built for every kind of source, so focus always starts there.
    controls->name->setFocus(Qt::OtherFocusReason);
}

}  // namespace ob
