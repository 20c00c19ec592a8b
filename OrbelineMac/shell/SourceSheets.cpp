// The source sheets of the main window: adding a subscription address, opening a list file, a
// blank configuration, and confirming the removal of a source or a channel. Each entry announces
// the sheet it opens; each opening builds new controls; a completion holds the controller weakly
// and does nothing once it is gone.
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>

#include "bridge/I18n.h"
#include "platform/exec/MainQueue.h"
#include "shell/AlertSheet.h"
#include "shell/MainWindowController.h"
#include "shell/SourceSheets.h"

namespace ob {

namespace {

QString trimmed(const QString& text) { return text.trimmed(); }

QLineEdit* addressField(const std::string& placeholder) {
    auto* field = new QLineEdit;
    field->setFixedSize(320, 24);
    field->setPlaceholderText(QString::fromStdString(placeholder));
    return field;
}

// The failure alert: the title and the error's text, with one button.
void showFailure(MainWindowController& owner, const std::string& title, const CoreError& error) {
    if (!owner.window()) return;
    auto* alert = new AlertSheet(owner.window(), title, error.localizedDescription());
    alert->setObjectName("failureAlert");
    alert->begin({});
}

// Adds a new source through the library; a failure is shown as "添加失败".
void startAdding(MainWindowController& owner, Profile profile, std::optional<std::filesystem::path> file) {
    QPointer<MainWindowController> weak(&owner);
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
    picker->setFileMode(QFileDialog::ExistingFile);
    QStringList types;
    const QMimeDatabase database;
    for (const char* name : {"audio/x-mpegurl", "application/vnd.apple.mpegurl", "text/plain"})
        if (database.mimeTypeForName(name).isValid() && !types.contains(database.mimeTypeForName(name).name()))
            types << database.mimeTypeForName(name).name();
    picker->setMimeTypeFilters(types);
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
    emit sheetRequested("addProfile");
    if (!window()) return;
    auto* sheet = new AlertSheet(window(), ob::tr("添加播放源"),
                                 ob::tr("填写订阅地址，或选择本地的 m3u / txt 文件；只有直播链接时新建空白配置"));
    sheet->setObjectName("addProfileSheet");
    auto* field = addressField("https://…/list.m3u");
    sheet->setAccessory(field);
    sheet->addButton(ob::tr("添加"));
    sheet->addButton(ob::tr("选择文件…"));
    sheet->addButton(ob::tr("空白配置…"));
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, text = QPointer<QLineEdit>(field)](int answer) {
        if (!weak) return;
        if (answer == 1002) return weak->showNewBlankSheet();
        if (answer == 1001) return weak->openListFile();
        if (answer != 1000 || !text) return;
        const QString address = trimmed(text->text());
        const QUrl url(address, QUrl::StrictMode);
        // Not an address, or one without a scheme: the sheet has closed and nothing more happens.
        if (address.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return;
        const QString host = url.host(QUrl::FullyEncoded);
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
        startAdding(*weak,
                    newProfile(Profile::Kind::file, info.completeBaseName().toStdString(), info.fileName().toStdString()),
                    *file);
    });
}

void MainWindowController::showXtreamSheet(const std::string&, const std::string&, const std::string&,
                                           const std::string&, const std::optional<std::string>&) {
    emit sheetRequested("showXtreamSheet");
}

void MainWindowController::showNewBlankSheet() {
    emit sheetRequested("showNewBlankSheet");
    if (!window()) return;
    auto* sheet = new AlertSheet(window(), ob::tr("新建空白配置"), ob::tr("建好后添加直播链接"));
    sheet->setObjectName("newBlankSheet");
    auto* field = addressField(ob::tr("我的频道"));
    sheet->setAccessory(field);
    sheet->addButton(ob::tr("新建"));
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, text = QPointer<QLineEdit>(field)](int answer) {
        if (!weak || answer != 1000 || !text) return;
        std::string name = trimmed(text->text()).toStdString();
        if (name.empty()) name = ob::tr("我的频道");
        plat::MainQueue::post([weak, name] {
            if (!weak) return;
            weak->library.newBlankProfile(
                name, std::function<void(std::optional<CoreError>)>([weak](std::optional<CoreError> error) {
                    if (!weak) return;
                    if (error) return showFailure(*weak, ob::tr("新建失败"), *error);
                    if (weak->watching) weak->leaveWatch();
                }));
        });
    });
}

void MainWindowController::showChannelSheet(const std::optional<ManualChannel>&, const std::string&, const std::string&,
                                            const std::string&, const std::optional<std::string>&) {
    emit sheetRequested("showChannelSheet");
}

void MainWindowController::confirmDeleteProfile(const Profile& profile) {
    emit sheetRequested("confirmDeleteProfile");
    if (!window()) return;
    const auto& profiles = library.profiles();
    const Profile* successor = nullptr;
    for (const auto& other : profiles)
        if (other.id != profile.id) {
            successor = &other;
            break;
        }
    const bool active = library.activeID() == profile.id;
    std::string informative = ob::tr("本配置的收藏与浏览记录将一并删除");
    if (active && successor) informative += "\n" + ob::tr("之后使用「{0}」", {successor->name});
    auto* sheet = new AlertSheet(window(), ob::tr("删除「{0}」？", {profile.name}), informative);
    sheet->setObjectName("deleteProfileSheet");
    sheet->addButton(ob::tr("删除配置"), true);
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, id = profile.id, active](int answer) {
        if (!weak || answer != 1000) return;
        if (!active) return weak->library.deleteProfile(id);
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
    const size_t lines = library.lines(channel).size();
    const std::string informative = lines > 1 ? ob::tr("{0} 条线路一并删除", {std::to_string(lines)}) : std::string();
    auto* sheet = new AlertSheet(window(), ob::tr("删除「{0}」？", {channel.name}), informative);
    sheet->setObjectName("deleteChannelSheet");
    sheet->addButton(ob::tr("删除频道"), true);
    sheet->addButton(ob::tr("取消"));
    QPointer<MainWindowController> weak(this);
    sheet->begin([weak, channel](int answer) {
        if (!weak || answer != 1000) return;
        plat::MainQueue::post([weak, channel] {
            if (weak) weak->library.removeChannel(channel);
        });
    });
}

}  // namespace ob
