// Leaving the firmware's boot services: the final memory map recorded for the kernel and the exit
// with its one retry; the map is converted into the boot page's E820 table by e820_conversion.h.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"
#include "efistub/services/memory_map.h"
#include "uefi/status.h"

namespace efistub {

struct exit_boot_context {
    boot::boot_parameter_block* boot_parameters;
    boot::efi_boot_information* efi_information;
    // E820 entries the extension record holds beyond the page's table (0: no extension).
    uint64_t extension_entries;
};

// Runs between the final GetMemoryMap and ExitBootServices: it writes memory only.
using exit_boot_callback = efi_status (*)(const efi_memory_map_record& record,
                                          exit_boot_context& context);

// Stops PCI bus-master DMA when asked to, reads the final map into an installed record, hands it
// to `callback` and calls ExitBootServices; once more with a fresh map when the first exit finds
// the map changed. After the first exit attempt only GetMemoryMap and ExitBootServices are
// called, and a failure halts (with a message on the loader's serial console when the command
// line names one): a status other than success comes back only from before that attempt.
[[nodiscard]] efi_status exit_boot_services_retry(uint64_t handle, exit_boot_context& context,
                                                  exit_boot_callback callback);

// Describes the record in efi_boot_information. EFI_BUFFER_TOO_SMALL when the map makes more
// E820 entries (after merging) than the page's table and the extension can take, so the
// conversion after the exit cannot run out of room; otherwise success.
[[nodiscard]] efi_status fill_efi_boot_information(const efi_memory_map_record& record,
                                                   exit_boot_context& context);

// The stage of the main flow that leaves boot services. A failure before the first exit attempt
// is returned for the caller to report; from that attempt on a failure halts, as in
// exit_boot_services_retry, since the firmware can no longer print or take the image back.
[[nodiscard]] efi_status exit_boot(uint64_t handle, boot::boot_parameter_block* page);

} // namespace efistub
