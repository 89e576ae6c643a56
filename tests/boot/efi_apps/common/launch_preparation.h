// What a launcher prepares before it enters bootimage: the image placed as a PE loader places it,
// for a hand-over the boot parameter page a boot loader gives it, and for an entry through the
// firmware's calling convention the load options.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"
#include "tests/boot/efi_apps/common/bootimage_file.h"
#include "tests/boot/efi_apps/common/launcher_firmware.h"
#include "tests/boot/efi_apps/common/launcher_settings.h"
#include "uefi/loaded_image.h"
#include "uefi/tables.h"

namespace efi_apps {

// "undefined" in the boot protocol: the launchers are no boot loader it knows.
inline constexpr uint8_t launcher_loader_kind = 0xff;

// The image placed in EfiLoaderCode pages of the allocation `type` with `address` (see
// allocate_pages); returns its base.
[[nodiscard]] uint64_t place_image(file_bytes file, efistub::efi_allocate_type type,
                                   uint64_t address);

// A zeroed boot parameter page below 4 GiB with the image's setup header and
// launcher_loader_kind.
[[nodiscard]] boot::boot_parameter_block& prepare_boot_page(const boot::setup_header& header);

// A setting of "0x" and at most 8 hexadecimal digits; the launcher fails with `what` otherwise.
[[nodiscard]] uint32_t hex_u32_setting(setting value, const char* what);

// One setup record of the launcher's own (kind 0x99, the payload "launcher"), which must still
// be in the list the kernel gets, at the head of the page's list; it links to what
// "setup_record_next=0x..." names when that is given (a boot loader that did not clear its page).
// Returns its address.
uint64_t add_launcher_setup_record(boot::boot_parameter_block& page, setting next);

// "fill=0x<offset>,0x<length>": that range of the placed image, from `image_offset_0` (where its
// protected-mode part starts), set to 0xaa, as a boot loader may leave the uninitialised data;
// nothing when the setting is absent.
void fill_image(setting value, uint64_t image_offset_0);

// The command line copied, NUL-terminated, below 4 GiB and named by the page; nothing when the
// setting is absent.
void set_command_line(boot::boot_parameter_block& page, setting line);

// The command line as an image's load options: UTF-16 with its NUL, which LoadOptionsSize
// counts; an absent setting gives the empty line.
void set_load_options(efistub::efi_loaded_image_protocol_record<native_width>& image, setting line);

} // namespace efi_apps
