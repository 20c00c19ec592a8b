// The source sheets of the main window: adding a subscription address, opening a list file, a
// blank configuration, an Xtream Codes account, a channel of a blank configuration, and
// confirming the removal of a source or a channel. Each entry announces
// the sheet it opens; each opening builds new controls; a completion holds the controller weakly
// and does nothing once it is gone.
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>

#include <array>

#include <orbeline/ffi.h>

#include "bridge/Core.h"
#include "bridge/I18n.h"
#include "platform/exec/MainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MainWindowController.h"
#include "shell/SheetActivation.h"
#include "shell/SourceSheets.h"
#include "widgets/LabelledControl.h"

namespace ob {

namespace {

// Trims leading and trailing whitespace only. Every sheet except the channel sheet passes its
// typed text through here before using it.
QString trimmed(const QString& text) { return text.trimmed(); }

// A sheet's one field; it has no caption beside it, so its name is said to assistive tools.
QLineEdit* addressField(const std::string& placeholder, const std::string& name) {
    auto* field = new QLineEdit;
    // A fixed 320 by 24 size, so the one-field sheets keep the same accessory size whatever the
    // placeholder's length.
    field->setFixedSize(320, 24);
    field->setPlaceholderText(QString::fromStdString(placeholder));
    field->setAccessibleName(QString::fromStdString(name));
    return field;
}

// Labelled fields 300 points wide in a grid: labels right-aligned, 8 points between rows.
class SheetGrid : public QWidget {
public:
    SheetGrid() {
        // The grid is owned by the widget. Captions go in column 0 and fields in column 1, and the
        // columns stay flush with the sheet's edges because the margins are zero.
        rows_ = new QGridLayout(this);
        rows_->setContentsMargins(0, 0, 0, 0);
        rows_->setVerticalSpacing(8);
    }
    QLineEdit* add(const std::string& label, const char* name, const std::string& text, const std::string& placeholder) {
        auto* caption = new QLabel(QString::fromStdString(label));
        caption->setTextFormat(Qt::PlainText);
        auto* field = new QLineEdit;
        field->setObjectName(name);
        field->setFixedWidth(300);
        field->setText(QString::fromStdString(text));
        field->setPlaceholderText(QString::fromStdString(placeholder));
        labelControl(*caption, *field);
        // A fresh QGridLayout reports one row even when it is empty. So the first add must go to
        // row 0, and every later add goes to the next free row. Trace: on the first add, rowCount
        // is 1 and (0,1) is empty, so the row is 0. On the second add, rowCount is 1 but (0,1)
        // holds a field, so the row is 1. On the third add, rowCount is 2, so the row is 2.
        const int row = rows_->rowCount() == 1 && !rows_->itemAtPosition(0, 1) ? 0 : rows_->rowCount();
        rows_->addWidget(caption, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        rows_->addWidget(field, row, 1);
        return field;
    }

private:
    QGridLayout* rows_ = nullptr;
};

// The failure alert: the title and the error's text, with one button.
void showFailure(MainWindowController& owner, const std::string& title, const CoreError& error) {
    // With no window there is nowhere to attach the alert, so the error is dropped.
    if (!owner.window()) return;
    auto* alert = new AlertSheet(owner.window(), title, error.localizedDescription());
    alert->setObjectName("failureAlert");
    // Passes an empty completion: the alert only informs, and its button's answer is ignored.
    alert->begin({});
}

// Adds a new source through the library; a failure is shown as "添加失败".
void startAdding(MainWindowController& owner, Profile profile, std::optional<std::filesystem::path> file) {
    QPointer<MainWindowController> weak(&owner);
    // The add runs from the main queue, after the current callback has returned. The controller is
    // checked again there because it may have been destroyed while the post was pending.
    plat::MainQueue::post([weak, profile = std::move(profile), file = std::move(file)]() mutable {
        if (!weak) return;
        weak->library.add(std::move(profile), file, [weak](std::optional<CoreError> error) {
            if (weak && error) showFailure(*weak, ob::tr("添加失败"), *error);
        });
    });
}

// A new source with the defaults every sheet gives it.
Profile newProfile(Profile::Kind kind, std::string name, std::string address) {
    Profile profile;
    // Each call draws a fresh id, so two sheets adding the same address still make two distinct
    // sources.
    profile.id = Profile::newID();
    profile.name = std::move(name);
    profile.kind = kind;
    profile.address = std::move(address);
    profile.autoUpdate = true;
    return profile;
}

}  // namespace

// The list-file picker: one existing file, of the list types the MIME database knows.
void pickListFile(MainWindowController& owner, std::function<void(std::optional<std::filesystem::path>)> then) {
    if (!owner.window()) return;
    auto* picker = new QFileDialog(owner.window());
    picker->setObjectName("listFilePicker");
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setWindowModality(Qt::WindowModal);
    returnActivationOnClose(*picker);
    picker->setFileMode(QFileDialog::ExistingFile);
    // The user's own files, not wherever the program happened to be started.
    picker->setDirectory(QDir::homePath());
    QStringList types;
    const QMimeDatabase database;
    // Some of these names can be aliases that the database resolves to the same canonical type.
    // The contains check keeps each resolved name in the filter once.
    for (const char* name : {"audio/x-mpegurl", "application/vnd.apple.mpegurl", "text/plain"})
        if (database.mimeTypeForName(name).isValid() && !types.contains(database.mimeTypeForName(name).name()))
            types << database.mimeTypeForName(name).name();
    picker->setMimeTypeFilters(types);
    // The lambda's context object is the picker itself, so the connection dies with it. The
    // selection is read inside the handler, while the picker still exists. A cancel, or an accept
    // with nothing chosen, reports nullopt.
    QObject::connect(picker, &QFileDialog::finished, picker, [picker, then = std::move(then)](int result) {
        const QStringList chosen = picker->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty())
            then(std::filesystem::path(chosen.front().toStdString()));
        else
            then(std::nullopt);
    });
    picker->open();
}

void MainWindowController::addProfile() {
    // The sheet is announced before the window check, so it is reported even when no sheet can be
    // shown.
    emit sheetRequested("addProfile");
    if (!window()) return;
    auto* sheet = new AlertSheet(window(), ob::tr("添加播放源"),
                                 ob::tr("填写订阅地址，或选择本地的 m3u / txt 文件；只有直播链接时新建空白配置"));
    sheet->setObjectName("addProfileSheet");
    auto* field = addressField("https://…/list.m3u", ob::tr("订阅地址"));
    sheet->setAccessory(field);
    sheet->addButton(ob::tr("添加"));
    sheet->addButton(ob::tr("选择文件…"));
    sheet->addButton(ob::tr("空白配置…"));
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, text = QPointer<QLineEdit>(field)](int answer) {
        if (!weak) return;
        // The answers follow the order the buttons were added: 1000 is the first button, 1001 the
        // second, 1002 the third. The fourth button, and any other answer, ends here with no
        // action.
        if (answer == 1002) return weak->showNewBlankSheet();
        if (answer == 1001) return weak->openListFile();
        if (answer != 1000 || !text) return;
        const QString address = trimmed(text->text());
        // StrictMode rejects malformed input rather than guessing. An input such as
        // "host/list.m3u" parses but has no scheme, so the check below drops it.
        const QUrl url(address, QUrl::StrictMode);
        // Not an address, or one without a scheme: the sheet has closed and nothing more happens.
        if (address.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return;
        const QString host = url.host(QUrl::FullyEncoded);
        // The host names the new source. An address with no host, such as a file: URL, falls back
        // to the translated generic name.
        const std::string name = host.isEmpty() ? ob::tr("订阅") : host.toStdString();
        startAdding(*weak, newProfile(Profile::Kind::subscription, name, address.toStdString()), std::nullopt);
    });
}

void MainWindowController::openListFile() {
    emit sheetRequested("openListFile");
    QPointer<MainWindowController> weak(this);
    pickListFile(*this, [weak](std::optional<std::filesystem::path> file) {
        if (!weak || !file) return;
        const QFileInfo info(QString::fromStdString(file->string()));
        // A file source is named by its base name and keeps only the bare file name as its
        // address; the full path goes to the library separately. For example, "/x/tv.list.m3u"
        // gives the name "tv.list" and the address "tv.list.m3u".
        startAdding(*weak,
                    newProfile(Profile::Kind::file, info.completeBaseName().toStdString(), info.fileName().toStdString()),
                    *file);
    });
}

void MainWindowController::showXtreamSheet(const std::string& server, const std::string& user, const std::string& pass,
                                           const std::string& name, const std::optional<std::string>& message) {
    emit sheetRequested("showXtreamSheet");
    if (!window()) return;
    auto* sheet = new AlertSheet(window(), ob::tr("添加 Xtream Codes"),
                                 message.value_or(ob::tr("登录并下载直播频道，成功才保存并切换")));
    sheet->setObjectName("xtreamSheet");
    auto* grid = new SheetGrid;
    // The password echoes as dots: a secret is never shown in the clear.
    auto* serverField = grid->add(ob::tr("服务器地址"), "server", server, "http://xtream.example:8080");
    auto* userField = grid->add(ob::tr("用户名"), "user", user, ob::tr("必填"));
    auto* passField = grid->add(ob::tr("密码"), "pass", pass, ob::tr("必填"));
    // Password echo also applies to a password prefilled from a reopening.
    passField->setEchoMode(QLineEdit::Password);
    auto* nameField = grid->add(ob::tr("名称"), "name", name, ob::tr("留空则用服务器名"));
    sheet->setAccessory(grid);
    sheet->addButton(ob::tr("添加"));
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    // The fields are held through QPointer; a field destroyed with its sheet reads as an empty
    // string below.
    sheet->begin([weak, fields = std::array<QPointer<QLineEdit>, 4>{serverField, userField, passField, nameField}](
                     int answer) {
        if (!weak || answer != 1000) return;
        std::array<std::string, 4> typed;
        for (size_t i = 0; i < typed.size(); ++i)
            if (fields[i]) typed[i] = trimmed(fields[i]->text()).toStdString();
        const auto& [s, u, p, n] = typed;
        // Reopened after the closing sheet has finished, with the trimmed values.
        auto reopen = [weak, typed](std::string why) {
            plat::MainQueue::post([weak, typed, why = std::move(why)] {
                if (weak) weak->showXtreamSheet(typed[0], typed[1], typed[2], typed[3], why);
            });
        };
        // The account is checked before anything is saved. A failed check reopens the sheet with
        // the failure's description instead of showing an alert.
        auto checked = Core::decodeXtreamAddress(ffi_check_xtream_account(s.c_str(), u.c_str(), p.c_str()));
        if (!checked) return reopen(localizedDescription(checked.failure()));
        std::string host;
        // The checked address is parsed back only to find the server's host for a default name. If
        // the parse fails, the host stays empty.
        if (auto account = Core::decodeXtreamAccount(ffi_parse_xtream_address(checked->c_str())))
            host = QUrl(QString::fromStdString(account->server)).host(QUrl::FullyEncoded).toStdString();
        const std::string shown = !n.empty() ? n : !host.empty() ? host : std::string("Xtream Codes");
        Profile profile = newProfile(Profile::Kind::subscription, shown, *checked);
        plat::MainQueue::post([weak, profile = std::move(profile), reopen]() mutable {
            if (!weak) return;
            weak->library.add(std::move(profile), std::nullopt, [weak, reopen](std::optional<CoreError> error) {
                // A failed add also reopens the filled-in sheet, with the error appended to the
                // message, rather than showing a separate alert.
                if (weak && error) reopen(ob::tr("添加失败：{0}", {error->localizedDescription()}));
            });
        });
    });
}

void MainWindowController::showNewBlankSheet() {
    emit sheetRequested("showNewBlankSheet");
    if (!window()) return;
    auto* sheet = new AlertSheet(window(), ob::tr("新建空白配置"), ob::tr("建好后添加直播链接"));
    sheet->setObjectName("newBlankSheet");
    auto* field = addressField(ob::tr("我的频道"), ob::tr("名称"));
    sheet->setAccessory(field);
    sheet->addButton(ob::tr("新建"));
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, text = QPointer<QLineEdit>(field)](int answer) {
        if (!weak || answer != 1000 || !text) return;
        std::string name = trimmed(text->text()).toStdString();
        // A blank name falls back to the same text the field shows as its placeholder.
        if (name.empty()) name = ob::tr("我的频道");
        plat::MainQueue::post([weak, name] {
            if (!weak) return;
            weak->library.newBlankProfile(
                name, std::function<void(std::optional<CoreError>)>([weak](std::optional<CoreError> error) {
                    if (!weak) return;
                    if (error) return showFailure(*weak, ob::tr("新建失败"), *error);
                    // Only on success, and only while watching, does the window leave the watch
                    // view.
                    if (weak->watching) weak->leaveWatch();
                }));
        });
    });
}

void MainWindowController::showChannelSheet(const std::optional<ManualChannel>& editing,
                                            const std::optional<std::string>& url, const std::optional<std::string>& name,
                                            const std::optional<std::string>& group,
                                            const std::optional<std::string>& message) {
    emit sheetRequested("showChannelSheet");
    // Channels can only be edited in an active blank configuration. Otherwise the sheet is
    // announced but never opened.
    if (!window() || !library.isManualActive()) return;
    // Each field is prefilled in this order: the value passed by a reopening, else the edited
    // channel's member, else empty.
    auto shown = [&](const std::optional<std::string>& given, std::string ManualChannel::*member) {
        return given ? *given : editing ? (*editing).*member : std::string();
    };
    auto* sheet = new AlertSheet(window(), editing ? ob::tr("编辑频道") : ob::tr("添加频道"),
                                 message.value_or(ob::tr("名称相同的合并为一个频道的多条线路")));
    sheet->setObjectName("channelSheet");
    auto* grid = new SheetGrid;
    auto* urlField = grid->add(ob::tr("链接"), "url", shown(url, &ManualChannel::url), "http(s)://…  rtmp://…");
    auto* nameField = grid->add(ob::tr("名称"), "name", shown(name, &ManualChannel::name), ob::tr("留空用链接中的名称"));
    auto* groupField =
        grid->add(ob::tr("所属分组"), "group", shown(group, &ManualChannel::group), ob::tr("留空为未分组"));
    sheet->setAccessory(grid);
    sheet->addButton(editing ? ob::tr("保存") : ob::tr("添加"));
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, editing, fields = std::array<QPointer<QLineEdit>, 3>{urlField, nameField, groupField}](
                     int answer) {
        if (!weak || answer != 1000) return;
        // As typed: the library checks and trims what it needs.
        std::array<std::string, 3> typed;
        for (size_t i = 0; i < typed.size(); ++i)
            if (fields[i]) typed[i] = fields[i]->text().toStdString();
        // Success needs no handling here. An error reopens the sheet with the untrimmed typed
        // values and the error's text, keeping the same channel being edited.
        auto done = [weak, editing, typed](Outcome<ManualChannel> outcome) {
            if (!outcome.error) return;
            plat::MainQueue::post([weak, editing, typed, why = outcome.error->localizedDescription()] {
                if (weak) weak->showChannelSheet(editing, typed[0], typed[1], typed[2], why);
            });
        };
        plat::MainQueue::post([weak, editing, typed, done] {
            if (!weak) return;
            // The library takes name, group and url in that order, while the fields are stored as
            // url, name, group; hence the reordered indices.
            if (editing) weak->library.editChannel(*editing, typed[1], typed[2], typed[0], done);
            else weak->library.addChannels(typed[1], typed[2], typed[0], done);
        });
    });
}

void MainWindowController::confirmDeleteProfile(const Profile& profile) {
    emit sheetRequested("confirmDeleteProfile");
    if (!window()) return;
    const auto& profiles = library.profiles();
    // The successor is the first other source in the library's order. It is used only to name the
    // source that takes over in the message.
    const Profile* successor = nullptr;
    for (const auto& other : profiles)
        if (other.id != profile.id) {
            successor = &other;
            break;
        }
    const bool active = library.activeID() == profile.id;
    std::string informative = ob::tr("本配置的收藏与浏览记录将一并删除");
    // The successor line appears only when the deleted source is the active one and another source
    // remains.
    if (active && successor) informative += "\n" + ob::tr("之后使用「{0}」", {successor->name});
    auto* sheet = new AlertSheet(window(), ob::tr("删除「{0}」？", {profile.name}), informative);
    sheet->setObjectName("deleteProfileSheet");
    sheet->addButton(ob::tr("删除配置"), true);
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, id = profile.id, active](int answer) {
        if (!weak || answer != 1000) return;
        // Deleting an inactive source touches nothing else, so it returns right after the delete.
        if (!active) return weak->library.deleteProfile(id);
        // For the active source, the watch view is left first. The active source is then reloaded
        // from the main queue after the delete has been issued.
        if (weak->watching) weak->leaveWatch();
        weak->library.deleteProfile(id);
        plat::MainQueue::post([weak] {
            if (weak) weak->library.loadActive();
        });
    });
}

void MainWindowController::confirmDeleteChannel(const Channel& channel) {
    emit sheetRequested("confirmDeleteChannel");
    if (!window()) return;
    // When there is one line or none, the informative text stays empty and the sheet shows only
    // the title.
    const size_t lines = library.lines(channel).size();
    const std::string informative = lines > 1 ? ob::tr("{0} 条线路一并删除", {std::to_string(lines)}) : std::string();
    auto* sheet = new AlertSheet(window(), ob::tr("删除「{0}」？", {channel.name}), informative);
    sheet->setObjectName("deleteChannelSheet");
    sheet->addButton(ob::tr("删除频道"), true);
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    // The channel is captured by value, so the confirmation still holds it after the caller's
    // reference is gone.
    sheet->begin([weak, channel](int answer) {
        if (!weak || answer != 1000) return;
        plat::MainQueue::post([weak, channel] {
            if (weak) weak->library.removeChannel(channel);
        });
    });
}

}  // namespace ob
