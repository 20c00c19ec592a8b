// The settings window: one fixed window "设置" with a scrolling column of settings, captions on
// the left and controls on the right, grouped under section titles. Every control applies its
// change at once; the guide addresses when their editor loses the focus or the window closes.
// Made by MacApp when asked and dropped when it closes. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "library/Library.h"

class QAbstractButton;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace ob {

class AlertSheet;
class RuleFile;
class SettingsUpdateRows;
class SourceLoader;

class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    // The guide rows follow the application's source loader when there is one.
    explicit SettingsWindowController(Library& library, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    QWidget* window() const { return window_.get(); }
    // Shows the window, raised and active.
    void showWindow();
    // Called when the window is about to close (the window-will-close notification).
    std::function<void()> onWillClose;

    // ---- The grid ----
    // Fills the grid and installs the scrolling content; starts observing the guide status.
    void build();
    // On the next turn of the main queue, removes every row and builds again.
    void scheduleRebuild();
    // The guide address editor (unless it is being edited) and the guide status line.
    void refreshStatus();
    // "计算中…", then the logo cache's size once measured off the main thread.
    void refreshCacheSize();

    // ---- Row builders ----
    void addSection(const std::string& title);
    // A caption (may be empty) and a control.
    void addRow(const std::string& caption, QWidget* view);
    // A wrapping hint line, added with an empty caption.
    QLabel* hintLabel(const std::string& text);
    // Controls side by side in one cell.
    static QWidget* stack(std::initializer_list<QWidget*> views);

    // ---- Actions ----
    void logoLibraryChanged();
    void engineChanged();
    void aspectChanged();
    void languageChanged();
    // The guide editor lost the focus: its whole text becomes the guide addresses.
    void textDidEndEditing();
    void windowWillClose();

    // ---- Host rule editors (RuleEditors.cpp) ----
    void editRedirectRules();
    void editHeaderRules();
    void editRules(RuleFile& file, const std::string& syntax);
    void refreshRuleSummary();
    void showRedirectHelp();
    QAbstractButton* makeRedirectHelpButton();

    // ---- The update row and the feedback switch (SettingsUpdateRows) ----
    // Their place in the "关于" section, after the versions.
    void addUpdateRows();
    // Hooks the process's updater to this window and starts a check; run once at construction.
    void hookUpdater();

    // ---- Fields ----
    Library& library;
    SourceLoader* loader = nullptr;
    QGridLayout* grid = nullptr;
    QPlainTextEdit* epgField = nullptr;
    QLabel* epgStatus = nullptr;
    QLabel* cacheLabel = nullptr;
    QLabel* customLabel = nullptr;
    // The update row of the current build (made anew by each build).
    QPointer<QPushButton> updateButton;
    QPointer<QLabel> updateLabel;
    SettingsUpdateRows* updateRows = nullptr;

signals:
    // A build installed new content (tests wait on it).
    void built();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The guide editor and the labels outlive rebuilds: they wait here while the grid is remade.
    void keepReusedWidgets();

    std::unique_ptr<QWidget> window_;
    // Parent of the reused widgets between builds.
    std::unique_ptr<QWidget> keeper_;
    QPointer<QScrollArea> scroll_;
    int rows_ = 0;
    bool rebuildQueued_ = false;
    // Ends the previous build's observation when replaced.
    std::shared_ptr<int> observing_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ob
