#include "shell/WindowAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace ob::WindowAccessible {

namespace {

// Asked for each class of an object from the most derived up. Answered here: a window class of
// ours derived straight from QWidget (it declares itself with Q_OBJECT), asked under its own
// name, which Qt's own descriptions do not know; everything else keeps Qt's description. Qt's
// own classes derived straight from QWidget (a line edit, a combo box) are windows too until
// they are placed, and a description is kept for an object's whole life: they are not ours.
QAccessibleInterface* describe(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QMetaObject* meta = object->metaObject();
    if (className != QLatin1String(meta->className()) || meta->superClass() != &QWidget::staticMetaObject) return nullptr;
    if (!className.startsWith(QLatin1String("ob::"))) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (!widget->isWindow() || widget->windowType() != Qt::Window) return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(&describe);
        return true;
    }();
    (void)installed;
}

}  // namespace ob::WindowAccessible
