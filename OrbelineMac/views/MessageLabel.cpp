/*
 * Draws a plain-text message centred and word-wrapped, breaking inside a word when the word alone
 * does not fit. layOut is the single routine behind it. It measures the lines for a given width
 * and, when given a painter, also draws them. usedWidth, heightForWidth, the size hints and
 * paintEvent all go through it, so measuring and drawing always agree.
 */
#include "views/MessageLabel.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace ob {

namespace {

// Far wider than any message: the room in which a line takes its natural width.
constexpr int kUnbounded = 1 << 20;

}  // namespace

MessageLabel::MessageLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

MessageLabel::Laid MessageLabel::layOut(int width, QPainter* painter) const {
    QString shown = text();
    // Newlines become line separators, so QTextLayout breaks the line there.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // A width below 1 is raised to 1, so a zero-width label still lays its text out.
    const qreal room = std::max(1, width);
    qreal y = 0, widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    if (painter) {
        // Centred in the widget's height as the label's alignment says.
        const qreal top = std::max(0.0, (height() - y) / 2);
        layout.draw(painter, QPointF((this->width() - room) / 2, top));
    }
    // Empty text reports width 0; sizes round up to whole pixels.
    return {shown.isEmpty() ? 0 : int(std::ceil(widest)), int(std::ceil(y))};
}

int MessageLabel::usedWidth(int width) const { return layOut(width).width; }

int MessageLabel::heightForWidth(int width) const { return layOut(width).height; }

QSize MessageLabel::sizeHint() const {
    const int natural = layOut(kUnbounded).width;
    const int width = std::min(natural, maximumWidth());
    return {width, heightForWidth(width)};
}

QSize MessageLabel::minimumSizeHint() const {
    // Narrower than its natural width it only grows in height.
    const int width = std::min(sizeHint().width(), fontMetrics().averageCharWidth() * 8);
    return {width, heightForWidth(width)};
}

void MessageLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    layOut(width(), &painter);
}

}  // namespace ob
