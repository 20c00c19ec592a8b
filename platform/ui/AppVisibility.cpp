/*
 * A filter on the whole application watches show, hide, expose and state-change events of windows,
 * and each such event queues a check for the next event-loop pass. check scans top-level windows,
 * ignoring popups and tooltips. It emits didHide or didUnhide only when the hidden state flips, so
 * hideAll learns of its own effect through the same path.
 */
#include "platform/ui/AppVisibility.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace ob::plat {

AppVisibility::AppVisibility(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
    hidden_ = false;
}

void AppVisibility::hideAll() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const auto type = window->windowFlags() & Qt::WindowType_Mask;
        if (type == Qt::Popup || type == Qt::ToolTip) continue;
        if (window->isVisible() && !(window->windowState() & Qt::WindowMinimized)) window->showMinimized();
    }
    scheduleCheck();
}

bool AppVisibility::anyWindowVisible() const {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || (window->windowState() & Qt::WindowMinimized)) continue;
        if ((window->windowFlags() & Qt::WindowType_Mask) == Qt::Popup ||
            (window->windowFlags() & Qt::WindowType_Mask) == Qt::ToolTip)
            continue;
        if (window->windowHandle() && window->windowHandle()->isExposed()) return true;
    }
    return false;
}

bool AppVisibility::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Expose:
            // Widgets count only when they are windows, and other objects only when they are
            // QWindows. Returning false lets every event continue to its target.
            if (watched->isWidgetType() ? static_cast<QWidget*>(watched)->isWindow() : watched->isWindowType())
                scheduleCheck();
            break;
        default:
            break;
    }
    return false;
}

void AppVisibility::scheduleCheck() {
    if (checkQueued_) return;
    checkQueued_ = true;
    // Several events in one pass share this single check. The timer uses this as its context, so
    // it does not run after the object is gone.
    QTimer::singleShot(0, this, [this] {
        checkQueued_ = false;
        check();
    });
}

void AppVisibility::check() {
    bool minimised = false, shown = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const auto type = window->windowFlags() & Qt::WindowType_Mask;
        if (type == Qt::Popup || type == Qt::ToolTip) continue;
        if (window->windowState() & Qt::WindowMinimized) {
            // A minimised window stays "visible" to Qt on X11; a closed one does not.
            if (window->isVisible() || window->isMinimized()) minimised = true;
        } else if (window->isVisible()) {
            shown = true;
        }
    }
    // One shown window plus one minimised window is not hidden, and having no windows at all is
    // not hidden either.
    const bool nowHidden = minimised && !shown;
    if (nowHidden == hidden_) return;
    hidden_ = nowHidden;
    if (hidden_) emit didHide();
    else emit didUnhide();
}

}  // namespace ob::plat
