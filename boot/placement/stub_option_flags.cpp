#include "boot/placement/stub_option_flags.h"

// Initialised data: the 32-bit head of the mixed-mode roads runs on the start of the
// uninitialised data as its stack, and the IA32 PE road clears nothing.
#define STUB_OPTION_FLAG [[gnu::section(".data.stub_options")]]

namespace efistub {

extern "C" {
STUB_OPTION_FLAG uint8_t efi_nokaslr = 0;
STUB_OPTION_FLAG uint8_t efi_noinitrd = 0;
STUB_OPTION_FLAG uint8_t efi_no5lvl = 0;
STUB_OPTION_FLAG uint8_t efi_nochunk = 0;
STUB_OPTION_FLAG uint8_t efi_nosoftreserve = 0;
STUB_OPTION_FLAG uint8_t efi_disable_early_pci_dma = 0;
}

bool soft_reserve_enabled() {
    return efi_nosoftreserve == 0;
}

} // namespace efistub
