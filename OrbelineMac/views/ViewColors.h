// The grid's and the guide's colours for the palette a widget shows, resolved from MacTheme at
// paint time so a palette change needs nothing but a repaint.
#pragma once

#include "widgets/MacTheme.h"

#include <QColor>
#include <QPalette>

namespace ob::ViewColors {

inline QColor of(const ThemeColor& color, const QPalette& palette) { return color.resolve(MacTheme::isDark(palette)); }

inline QColor canvas(const QPalette& p) { return of(MacTheme::canvas(), p); }
inline QColor surface(const QPalette& p) { return of(MacTheme::surface(), p); }
inline QColor track(const QPalette& p) { return of(MacTheme::track(), p); }
inline QColor text(const QPalette& p) { return of(MacTheme::text(), p); }
inline QColor secondaryText(const QPalette& p) { return of(MacTheme::secondaryText(), p); }
inline QColor tertiaryText(const QPalette& p) { return of(MacTheme::tertiaryText(), p); }
inline QColor highlight(const QPalette& p) { return of(MacTheme::highlight(), p); }
inline QColor accent(const QPalette& p) { return of(MacTheme::accent(), p); }
inline QColor brightAccent() { return MacTheme::brightAccent().resolve(false); }

inline QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

}  // namespace ob::ViewColors
