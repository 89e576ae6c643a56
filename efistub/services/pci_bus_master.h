// Stopping the bus-master DMA of PCI devices before the exit from boot services.
#pragma once

namespace efistub {

// Disconnects the drivers of every device beyond bus 0 but VGA controllers, then clears the
// bus-master bit of every PCI-to-PCI bridge. Reports its own failures and goes on.
void disable_pci_bus_mastering();

} // namespace efistub
