// How a pop-up (a combo box that only offers its items) shows itself to assistive tools: named
// by its own name or its caption, with the chosen item as its value and as its text. Qt's own
// description on Linux gives the chosen item as the name and so drops the caption.
#pragma once

namespace ob::PopUpAccessible {

// Installs the description once for the process; later calls do nothing. Main thread only.
void install();

}  // namespace ob::PopUpAccessible
