// The symbols the windows draw: SVG files in Resources/icons, one per symbol name, drawn in
// the palette's text colour and drawn again whenever the palette changes. Main thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <string>

class QAbstractButton;
class QAction;

namespace ob::Icons {

// The symbol in that colour; an empty icon when the file is missing.
QIcon symbol(const std::string& name, const QColor& color);
// The symbol in the current palette's text colour.
QIcon symbol(const std::string& name);
// The colour symbols are drawn in for the current palette.
QColor symbolColor();

// Keeps the control's icon the named symbol in the palette's text colour, also after palette
// changes, until the control is destroyed or bound to another name.
void bind(QAction* action, const std::string& name);
void bind(QAbstractButton* button, const std::string& name);
// The name a control is bound to (tests).
std::string boundName(const QObject* control);

}  // namespace ob::Icons
