// The PCI-to-PCI bridges on the first buses and their command registers as the kernel finds
// them, read through configuration mechanism 1 (ports 0xcf8/0xcfc).
#pragma once

namespace testkernel {

void report_pci_bridges();

} // namespace testkernel
