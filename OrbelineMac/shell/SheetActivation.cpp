#include "shell/SheetActivation.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>

#include <utility>

namespace ob {

namespace {

// Watches its sheet, its parent object. The toolkit deactivates a window as it begins to hide
// it, before the hide is announced, so whether the sheet had the focus is kept from its own
// activation events.
class ActivationReturn final : public QObject {
public:
    explicit ActivationReturn(QDialog& sheet) : QObject(&sheet) { sheet.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent()) return false;
        // A widget, not a dialog, any more while it is being destroyed.
        auto& sheet = static_cast<QWidget&>(*watched);
        switch (event->type()) {
            case QEvent::WindowActivate:
                hadFocus_ = true;
                break;
            case QEvent::WindowDeactivate:
                // Hidden already: the deactivation is the hide's own.
                if (!sheet.isHidden()) hadFocus_ = false;
                break;
            case QEvent::Hide:
                giveBack(sheet);
                break;
            default:
                break;
        }
        return false;
    }

private:
    void giveBack(QWidget& sheet) {
        QWidget* window = sheet.parentWidget() ? sheet.parentWidget()->window() : nullptr;
        // The window is still the active one when the sheet's activation had not arrived yet.
        // A sheet closed while the user was in another window leaves that one as it is; a
        // sheet opened from this one's answer asks for the focus after this request.
        const bool hadFocus = std::exchange(hadFocus_, false) || (window && QApplication::activeWindow() == window);
        if (window && hadFocus && window->isVisible() && !window->isMinimized()) window->activateWindow();
    }

    bool hadFocus_ = false;
};

}  // namespace

void returnActivationOnClose(QDialog& sheet) { new ActivationReturn(sheet); }

}  // namespace ob
