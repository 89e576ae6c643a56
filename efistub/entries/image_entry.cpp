// The PE entry of 64-bit firmware (and, through mixed mode, of 32-bit firmware): it builds the
// boot parameter page that a boot loader would otherwise hand over, then joins the common flow.
#include "boot/core/boot_params.h"
#include "boot/core/string_routines.h"
#include "efistub/entries/loader_uninitialised_data.h"
#include "efistub/entries/return_to_firmware.h"
#include "efistub/entries/stub_entry.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "efistub/options/load_options.h"
#include "uefi/guids.h"
#include "uefi/tables.h"

extern "C" {
uint64_t efi_loaded_image;
}

namespace {

// What the page tells the kernel about its loader: UEFI stub as the boot loader kind, the root
// mounted read-only, the firmware's video mode kept, and an initrd below 2 GiB.
constexpr uint8_t uefi_stub_loader_kind = 0x21;
constexpr uint16_t keep_video_mode = 0xFFFF;
constexpr uint32_t initrd_below_2gib = 0x7FFFFFFF;

} // namespace

extern "C" void image_entry(uint64_t handle, uint64_t system_table) {
    using namespace efistub;
    // On 32-bit firmware the head already ran on this area; the PE loader zero-filled it.
    if (firmware_64bit())
        clear_loader_uninitialised_data();
    efi_system_table = system_table;

    if (reinterpret_cast<const efi_table_header*>(system_table)->signature !=
        efi_system_table_signature)
        return_to_firmware(handle, efi_invalid_parameter);

    efi_status status = call_boot_service(boot_service::handle_protocol, handle,
                                          &loaded_image_protocol_guid, efi_out{&efi_loaded_image});
    if (status != efi_success) {
        log_message(MESSAGE_ERROR("Failed to get handle for LOADED_IMAGE_PROTOCOL\n"));
        return_to_firmware(handle, status);
    }

    uint64_t page_address = 0;
    status = allocate_pages_below(sizeof(boot::boot_parameter_block), &page_address, ~uint64_t{0});
    if (status != efi_success)
        return_to_firmware(handle, status);

    auto* page = reinterpret_cast<boot::boot_parameter_block*>(page_address);
    boot::fill_bytes(page, 0, sizeof *page);
    page->header.boot_loader_kind = uefi_stub_loader_kind;
    page->header.root_read_only = 1;
    page->header.requested_video_mode = keep_video_mode;
    page->header.initrd_address_limit = initrd_below_2gib;

    uint32_t length = 0;
    const uint64_t command_line = load_options_to_command_line(efi_loaded_image, &length);
    if (command_line == 0) {
        free_pages_range(sizeof *page, page_address);
        return_to_firmware(handle, efi_out_of_resources);
    }
    page->header.command_line_address_low = static_cast<uint32_t>(command_line);
    page->command_line_address_high = static_cast<uint32_t>(command_line >> 32);

    efi_stub_entry(handle, system_table, page_address);
}
