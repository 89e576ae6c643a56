// The flags of the options the stub obeys, on their own, so the load-address choice can ask
// soft_reserve_enabled without taking in the stub's parser and its firmware calls. Nothing on the
// boot-protocol roads sets a flag, so there every query answers as with no option given.
#pragma once

#include <cstdint>

namespace efistub {

// One byte each, 0 until parse_boot_options sets them; later steps only read them.
extern "C" {
extern uint8_t efi_nokaslr;               // "nokaslr": no randomised placement
extern uint8_t efi_noinitrd;              // "noinitrd": no initrd is loaded
extern uint8_t efi_no5lvl;                // "no5lvl": the paging depth stays as it is
extern uint8_t efi_nochunk;               // "efi" item "nochunk": files are read whole
extern uint8_t efi_nosoftreserve;         // "efi" item "nosoftreserve"
extern uint8_t efi_disable_early_pci_dma; // "efi" item "disable_early_pci_dma"
}

// Whether memory the firmware marks specific-purpose stays out of the kernel's placement (and
// is passed on as soft-reserved).
[[nodiscard]] bool soft_reserve_enabled();

} // namespace efistub
