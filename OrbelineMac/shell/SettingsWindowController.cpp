// Until the settings land the window is empty.
#include "shell/SettingsWindowController.h"

#include <QCloseEvent>
#include <QScreen>

#include "bridge/I18n.h"
#include "shell/MacTheme.h"

namespace ob {

namespace {

class SettingsWindow : public CanvasView {
public:
    explicit SettingsWindow(SettingsWindowController& owner) : owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        CanvasView::closeEvent(event);
        if (event->isAccepted() && owner_.onWillClose) owner_.onWillClose();
    }

private:
    SettingsWindowController& owner_;
};

}  // namespace

SettingsWindowController::SettingsWindowController(Library& library, QObject* parent)
    : QObject(parent), library_(library), window_(std::make_unique<SettingsWindow>(*this)) {
    window_->setObjectName("settings");
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window_->setWindowTitle(QString::fromStdString(ob::tr("设置")));
    window_->setFixedSize(560, 520);
    if (const QScreen* screen = window_->screen()) {
        const QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(280, 260));
    }
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace ob
