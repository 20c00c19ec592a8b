// Plain top-level windows of ours (a QWidget subclass with Q_OBJECT made a window, such as the
// settings window) report themselves to assistive tools as windows; Qt's own description takes
// them for a filler.
#pragma once

namespace ob::WindowAccessible {

// Installs the description once for the process; later calls do nothing. Main thread only.
void install();

}  // namespace ob::WindowAccessible
