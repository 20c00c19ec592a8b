// Whether the application is hidden: every one of its windows minimised (at least one) and
// none shown normally. Hiding minimises all windows. Main thread only.
#pragma once

#include <QObject>

namespace ob::plat {

class AppVisibility : public QObject {
    Q_OBJECT
public:
    // Follows the application's top-level windows from now on. Needs a QApplication.
    explicit AppVisibility(QObject* parent = nullptr);

    // Minimises every visible window; didHide follows once the windows say so.
    void hideAll();
    // Some window is shown, exposed and not minimised.
    bool anyWindowVisible() const;
    bool hidden() const { return hidden_; }

signals:
    void didHide();
    void didUnhide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleCheck();
    void check();
    bool hidden_ = false;
    bool checkQueued_ = false;
};

}  // namespace ob::plat
