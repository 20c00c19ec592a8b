// The settings window: one fixed window "设置", made by MacApp when asked and dropped when it
// closes. Main thread only.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

#include "library/Library.h"

namespace ob {

class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    explicit SettingsWindowController(Library& library, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    QWidget* window() const { return window_.get(); }
    // Shows the window, raised and active.
    void showWindow();
    // Called when the window is about to close (the window-will-close notification).
    std::function<void()> onWillClose;

private:
    Library& library_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace ob
