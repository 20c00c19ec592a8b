// The views' colours, light and dark, chosen from the palette the widget shows: dark when the
// window colour's lightness is below 128.
#pragma once

#include <QColor>
#include <QPalette>

namespace ob::ViewColors {

inline bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

inline QColor pick(const QPalette& palette, QRgb light, QRgb dark) { return QColor(isDark(palette) ? dark : light); }

inline QColor canvas(const QPalette& p) { return pick(p, 0xFAFBFC, 0x171B21); }
inline QColor surface(const QPalette& p) { return pick(p, 0xEDF1F4, 0x1E242C); }
inline QColor track(const QPalette& p) { return pick(p, 0xE1E7EE, 0x313B49); }
inline QColor text(const QPalette& p) { return pick(p, 0x354150, 0xE9EEF4); }
inline QColor secondaryText(const QPalette& p) { return pick(p, 0x5A6675, 0xBDC7D3); }
inline QColor tertiaryText(const QPalette& p) { return pick(p, 0x647180, 0xB0BBC7); }
inline QColor highlight(const QPalette& p) { return pick(p, 0xDCECF6, 0x253C4D); }
inline QColor accent(const QPalette& p) { return pick(p, 0x0369A1, 0x78CEF7); }
inline QColor brightAccent() { return QColor(0x4FC3F7); }

inline QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

}  // namespace ob::ViewColors
