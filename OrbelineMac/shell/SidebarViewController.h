// The main window's left column: all channels, favourites and the loaded list's groups with
// their counts, one foldable section per source when several are shown together, and below the
// list the source menu and the settings button. Rows are painted, never one widget per row.
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/Library.h"
#include "views/LibraryViewController.h"

class QListView;
class QMenu;
class QToolButton;

namespace ob {

class SidebarViewController : public QObject {
    Q_OBJECT
public:
    using Scope = LibraryViewController::Scope;

    // A section header (foldable when it names a source) or a selectable scope row.
    struct Row {
        enum class Kind { header, scope };
        Kind kind = Kind::scope;
        std::string title;
        std::optional<std::string> fold;  // header: the source it folds
        bool open = true;
        Scope scope;
        std::string symbol;
        int64_t count = 0;
        bool operator==(const Row&) const = default;

        static Row header(std::string title, std::optional<std::string> fold, bool open);
        static Row scopeRow(Scope scope, std::string title, std::string symbol, int64_t count);
    };

    explicit SidebarViewController(Library& library, QObject* parent = nullptr);
    ~SidebarViewController() override;

    QWidget* view() const { return view_; }

    Library& library;
    std::function<void(const Scope&)> onSelect;
    std::function<void()> onAddProfile;
    std::function<void()> onAddXtream;
    std::function<void()> onNewBlank;
    std::function<void()> onAddChannel;
    std::function<void(const Profile&)> onEditProfile;
    std::function<void(const Profile&)> onDeleteProfile;
    // The settings button; MacApp's settings command unless replaced.
    std::function<void()> onSettings;

    std::vector<Row> rows;
    Scope selected;
    QListView* table = nullptr;
    QToolButton* profileButton = nullptr;
    QToolButton* settingsButton = nullptr;

    void reloadRows();
    std::vector<Row> singleSourceRows() const;
    std::vector<Row> multiSourceRows() const;
    void toggleSource(const std::string& id);
    void rebuildProfileMenu();
    // Selects the row that shows the scope (no report): the main window's scope restore.
    void selectRow(const Scope& scope);
    // The table's selected row, or -1.
    int selectedRow() const;
    // Picks a row as the user would (tests and the selection signal).
    void pickRow(int row);
    // How often the table was reloaded (tests).
    int tableReloads() const { return tableReloads_; }

private:
    class Model;
    class Delegate;
    std::optional<std::string> selectedSource() const;
    QMenu* profileItem(const std::string& title, const std::vector<Profile>& profiles,
                       std::function<void(const Profile&)> SidebarViewController::*action, QMenu* menu);

    QPointer<QWidget> view_;
    std::unique_ptr<Model> model_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool selecting_ = false;
    int tableReloads_ = 0;
};

}  // namespace ob
