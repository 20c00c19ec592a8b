/*
 * Draws named SVG symbols as icons in a chosen colour and keeps bound actions and buttons
 * recoloured. svgText reads each file from the resources' icons folder once into a static cache,
 * and symbol writes the colour's hex into the text and renders it at five pixel sizes. bind hands
 * controls to one Binder, made on first use and never destroyed, which records each control's
 * name, applies the icon at once, and reapplies every recorded icon in the current symbolColor
 * when the application palette changes; a destroyed control drops out through its destroyed
 * signal.
 */
#include "widgets/Icons.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSvgRenderer>

#include "bridge/Folders.h"
#include "widgets/MacTheme.h"

namespace ob::Icons {

namespace {

QByteArray svgText(const std::string& name) {
    static QHash<QString, QByteArray> texts;
    const QString key = QString::fromStdString(name);
    // A missing or unreadable file is cached as empty text too, so it is read only once and symbol
    // keeps returning an empty icon for it.
    if (auto it = texts.constFind(key); it != texts.constEnd()) return *it;
    QFile file(QString::fromStdString((resourcesFolder() / "icons" / (name + ".svg")).string()));
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    texts.insert(key, text);
    return text;
}

// Re-draws bound icons when the palette changes.
class Binder : public QObject {
public:
    Binder() { qApp->installEventFilter(this); }

    void bind(QObject* control, const std::string& name) {
        // Only a control's first binding connects destroyed; binding it again replaces the name
        // without adding a second connection.
        if (!bound_.contains(control))
            connect(control, &QObject::destroyed, this, [this, control] { bound_.remove(control); });
        bound_.insert(control, name);
        apply(control, name);
    }
    std::string name(const QObject* control) const { return bound_.value(const_cast<QObject*>(control)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
            for (auto it = bound_.cbegin(); it != bound_.cend(); ++it) apply(it.key(), it.value());
        // Returning false lets the palette event go on to its usual receivers.
        return false;
    }

private:
    static void apply(QObject* control, const std::string& name) {
        const QIcon icon = symbol(name);
        if (auto* action = qobject_cast<QAction*>(control)) action->setIcon(icon);
        else if (auto* button = qobject_cast<QAbstractButton*>(control)) button->setIcon(icon);
    }
    QHash<QObject*, std::string> bound_;
};

Binder& binder() {
    static auto* held = new Binder;
    return *held;
}

}  // namespace

QColor symbolColor() { return MacTheme::text().resolve(MacTheme::isDark(QApplication::palette())); }

QIcon symbol(const std::string& name) { return symbol(name, symbolColor()); }

QIcon symbol(const std::string& name, const QColor& color) {
    QByteArray text = svgText(name);
    if (text.isEmpty()) return {};
    // Symbols are drawn in currentColor; the watch bar's white ones are recoloured the same way.
    const QByteArray hex = color.name(QColor::HexRgb).toLatin1();
    text.replace("currentColor", hex);
    // Only a quoted "white" attribute value, such as fill="white", is replaced, with the same
    // #rrggbb text used for currentColor.
    text.replace("\"white\"", "\"" + hex + "\"");
    QSvgRenderer renderer(text);
    if (!renderer.isValid()) return {};
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void bind(QAction* action, const std::string& name) { binder().bind(action, name); }

void bind(QAbstractButton* button, const std::string& name) { binder().bind(button, name); }

std::string boundName(const QObject* control) { return binder().name(control); }

}  // namespace ob::Icons
