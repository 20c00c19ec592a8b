/*
 * Renders a bundled SVG symbol, found by name in the resources icons folder, into an icon that
 * holds one pixmap per device scale.
 */
#include "views/Symbols.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "bridge/Folders.h"

namespace ob {

QIcon symbolIcon(std::string_view name, int points) {
    const auto file = resourcesFolder() / "icons" / (std::string(name) + ".svg");
    QSvgRenderer renderer(QString::fromStdString(file.string()));
    if (!renderer.isValid()) return {};
    QIcon icon;
    // Each scale draws at points × scale pixels and records that ratio, so the default 14 points
    // gives a 14 and a 28 pixel image of the same logical size.
    for (const int scale : {1, 2}) {
        QPixmap pixmap(points * scale, points * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace ob
