// The options the stub itself obeys, read once from the kernel command line. The loader core reads
// soft_reserve_enabled too; nothing on the boot-protocol roads sets a flag, so there every query
// answers as with no option given.
#pragma once

#include <cstdint>

#include "efistub/uefi/status.h"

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

// Sets the flags, log_level and the graphics request from the first 2047 bytes of the NUL-
// terminated command line at `command_line` (0: nothing to parse). The line is tokenised in a
// pool copy, so the caller's text is left as it was. Returns efi_success, or the status of the
// failed allocation of that copy; unknown options are ignored without a word.
[[nodiscard]] efi_status parse_boot_options(uint64_t command_line);

} // namespace efistub
