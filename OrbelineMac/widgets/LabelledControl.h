// A caption and the control it describes. A person reads the caption beside the control; an
// assistive tool gets the caption's text as the control's name and, for a pop-up, the chosen
// item as its value.
#pragma once

class QLabel;
class QWidget;
class QString;

namespace ob {

// Ties the caption to the control (its buddy). The name is read from the caption whenever an
// assistive tool asks, so it follows a caption whose text changes; a control that already
// carries a name of its own keeps it. Caption and control sit in the same parent widget.
void labelControl(QLabel& caption, QWidget& control);

// The text of the caption tied to the control in its parent, empty when there is none.
QString captionText(const QWidget& control);

}  // namespace ob
