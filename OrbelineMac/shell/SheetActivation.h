// A sheet is part of the window it is attached to: when it closes while it has the keyboard,
// that window has it again. A desktop's window manager often hands the focus back to a
// dialog's parent, but nothing makes it: without one the X server gives the focus to the root
// window, and no window of the program would take keys until clicked. Main thread only.
#pragma once

class QDialog;

namespace ob {

// From now on, closing `sheet` while it is the active window activates the window it belongs
// to, when that window is still shown.
void returnActivationOnClose(QDialog& sheet);

}  // namespace ob
