// The host rule editors of the settings window: a plain-text sheet for the redirect rules and
// one for the request-header rules, the result of a save, the help on redirects and the
// one-line summary of the installed rules. Parsing, installing and storing are the rule files'
// work: the editor hands them the text and shows their answer.
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QToolButton>

#include <mutex>

#include "bridge/I18n.h"
#include "bridge/RuleFile.h"
#include "platform/exec/MainQueue.h"
#include "platform/exec/WorkerPool.h"
#include "shell/AlertSheet.h"
#include "shell/SettingsWindowController.h"

namespace ob {

namespace {

// The number of rules a file has installed, read under its lock (loading it once if needed).
int64_t installedRules(RuleFile& file) {
    std::lock_guard hold(file.lock);
    file.loadIfNeeded();
    return file.rules();
}

}  // namespace

void SettingsWindowController::editRedirectRules() {
    editRules(RuleFile::rewrite(), ob::tr("每行：主机 目标主机[:端口]"));
}

void SettingsWindowController::editHeaderRules() {
    editRules(RuleFile::headers(), ob::tr("每行：主机 键=值；ua= 即 User-Agent，referer= 即 Referer"));
}

void SettingsWindowController::editRules(RuleFile& file, const std::string& syntax) {
    QWidget* shownOn = window();
    if (!shownOn) return;
    auto* sheet = new AlertSheet(
        shownOn, ob::tr(file.title()),
        ob::tr("*.example.com 含子域名，1.2.3.* 或 1.2.0.0/16 为网段；# 开头为注释") + "\n" + syntax);
    sheet->setObjectName(&file == &RuleFile::rewrite() ? "redirectRuleEditor" : "headerRuleEditor");
    auto* editor = new QPlainTextEdit;
    editor->setObjectName("ruleText");
    editor->setAccessibleName(QString::fromStdString(ob::tr(file.title())));
    editor->setFixedSize(440, 220);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(12);
    editor->setFont(mono);
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor->setPlainText(QString::fromStdString(file.readText()));
    sheet->setAccessory(editor);
    sheet->addButton(ob::tr("保存"));
    sheet->addButton(ob::tr("取消"));

    // The save runs off the main thread; the summary and the result alert come back to it.
    QPointer<SettingsWindowController> weak(this);
    std::weak_ptr<int> alive = alive_;
    sheet->begin([weak, alive, editor = QPointer<QPlainTextEdit>(editor), file = &file](int answer) {
        if (answer != AlertSheet::firstButton || !editor || !weak) return;
        std::string text = editor->toPlainText().toStdString();
        SettingsWindowController* owner = weak.data();
        plat::WorkerPool::work().async([owner, alive, file, text = std::move(text)] {
            const std::string message = file->statusText(file->save(text));
            plat::MainQueue::post([owner, alive, message] {
                if (alive.expired()) return;
                owner->refreshRuleSummary();
                if (!owner->window()) return;
                auto* result = new AlertSheet(owner->window(), message, {});
                result->setObjectName("ruleSaveResult");
                result->begin({});
            });
        });
    });
    editor->setFocus(Qt::OtherFocusReason);
}

void SettingsWindowController::refreshRuleSummary() {
    const int64_t redirects = installedRules(RuleFile::rewrite());
    const int64_t headers = installedRules(RuleFile::headers());
    std::string summary;
    if (redirects > 0) summary = ob::tr("跳转 {0} 条", {redirects});
    if (headers > 0) summary += (summary.empty() ? "" : " · ") + ob::tr("请求头 {0} 条", {headers});
    if (summary.empty()) summary = ob::tr("按主机设置跳转和请求头，未设置");
    customLabel->setText(QString::fromStdString(summary));
}

void SettingsWindowController::showRedirectHelp() {
    // One translated text; the example is a carrier-style scheduling host.
    const std::string text = ob::tr(
        "播放时把某个服务器换成你指定的那一台，不用改列表，也不用动路由器。\n"
        "\n"
        "能解决：\n"
        "· 节点慢、连不上：运营商 IPTV 先连调度服务器、再跳到各地节点，跳到的节点在你这里可能慢或不通，换成当地好用的节点\n"
        "· 域名解析不了、被拦：直接指向能用的 IP\n"
        "· 走家里的转发：把外网地址换成家里的 udpxy 或代理\n"
        "\n"
        "好在：\n"
        "· 每一跳都换：列表里的地址、302 跳转后的地址、HLS 每个分片，预览图、列表和节目单下载也换（系统播放器只换第一跳）\n"
        "· 一条管一片：支持 *.域名、IP 段（39.134.115.*）和网段\n"
        "· 几千条规则也不影响起播\n"
        "· 配错绕成循环时直接提示是哪条，不会一直重连\n"
        "\n"
        "写法：每行「主机 目标主机[:端口]」，# 开头为注释\n"
        "例：gslb.iptv.example 10.1.2.3");
    auto* help = new AlertSheet(window(), ob::tr("自定义跳转"), text);
    help->setObjectName("redirectHelp");
    help->addButton(ob::tr("知道了"));
    help->begin({});
}

QAbstractButton* SettingsWindowController::makeRedirectHelpButton() {
    auto* help = new QToolButton;
    help->setObjectName("redirectHelp");
    help->setText("?");
    help->setToolTip(QString::fromStdString(ob::tr("什么是自定义跳转")));
    help->setAccessibleName(help->toolTip());
    QPointer<SettingsWindowController> weak(this);
    connect(help, &QToolButton::clicked, this, [weak] {
        if (weak) weak->showRedirectHelp();
    });
    return help;
}

}  // namespace ob
