// The display device as the hardware describes it, for boot tests to hold screen_information
// against: the first display-class function on PCI bus 0, its frame-buffer BAR, and the mode
// registers of the Bochs-compatible adapter that QEMU's standard VGA is.
#pragma once

namespace testkernel {

void report_display();

} // namespace testkernel
