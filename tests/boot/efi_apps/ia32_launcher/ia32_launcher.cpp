// The IA32 launcher: a PE32 UEFI application that starts bootimage on 32-bit firmware at a load
// address of the test's choosing, through either 32-bit entry. 32-bit firmware itself refuses an
// x64 PE, so nothing else reaches the compatibility entry, and the firmware's own hand-over
// places the image where it likes.
//
// From its own FAT drive it reads launcher.cfg and bootimage. It places the image as a PE loader
// would (headers and sections at their addresses, the rest zero) in pages it allocates at the
// load address, and then
//   - entry=compat (the default): makes the command line its own load options (the entry gets
//     the launcher's image handle, so the stub reads them from the launcher's loaded image) and
//     calls image_entry_32, named in the compatibility table, as firmware calls an IA32 image;
//   - entry=handover: prepares a boot parameter page below 4 GiB (the image's setup header
//     copied, boot_loader_kind 0xff, the command line, one setup record of its own) and calls
//     handover_entry_32 at firmware_handover_offset of the protected-mode image, cdecl with a
//     return address, image handle, system table and boot page.
//
// launcher.cfg, lines of key=value:
//   load_address=0x<address>      where the PE image starts (required)
//   entry=compat|handover
//   command_line=<text>
//   fill=0x<image offset>,0x<length>  bytes of the protected-mode image set to 0xaa after the
//                                 placing: what a boot loader may leave in the uninitialised data
//   setup_record_next=0x<value>   with entry=handover: the launcher's own setup record (always
//                                 on that page) links to this, as a page not cleared would
// It prints ia32_launcher=start and ia32_launcher_entry=<address>. A return from
// image_entry_32 is its refusal: the launcher prints ia32_launcher_returned=<status> and hands
// the status back to the firmware. Its own failures print ia32_launcher_error=<what> <status>
// and end the emulator, and so does a return from the hand-over.
#include <cstdint>

#include "boot/core/boot_params.h"
#include "tests/boot/efi_apps/common/bootimage_file.h"
#include "tests/boot/efi_apps/common/compiler_support.h"
#include "tests/boot/efi_apps/common/emulator_exit.h"
#include "tests/boot/efi_apps/common/launch_preparation.h"
#include "tests/boot/efi_apps/common/launcher_firmware.h"
#include "tests/boot/efi_apps/common/launcher_settings.h"

namespace {

using efi_apps::native_status;
using efi_apps::uintn;

constexpr uint16_t ia32_machine = 0x014c;

} // namespace

extern "C" native_status ia32_launcher_main(uintn image_handle, uintn system_table) {
    efi_apps::start_launcher("ia32_launcher", system_table);
    auto& loaded_image = efi_apps::own_loaded_image(image_handle);
    const uintn root = efi_apps::open_own_volume(loaded_image);
    const char* settings =
        reinterpret_cast<const char*>(efi_apps::read_file(root, u"launcher.cfg").data);
    const uint32_t base =
        efi_apps::hex_u32_setting(efi_apps::find_setting(settings, "load_address"),
                                  "load_address is not 0x and hexadecimal digits");
    const efi_apps::file_bytes file = efi_apps::read_file(root, u"bootimage");
    boot::setup_header header;
    if (!efi_apps::read_setup_header(file, header))
        efi_apps::fail("no setup header", 0);
    (void)efi_apps::place_image(file, efistub::efi_allocate_type::address, base);
    const uint32_t image_offset_0 =
        base + static_cast<uint32_t>(efi_apps::protected_mode_offset(header));
    efi_apps::fill_image(efi_apps::find_setting(settings, "fill"), image_offset_0);
    const efi_apps::setting line = efi_apps::find_setting(settings, "command_line");

    const efi_apps::setting entry = efi_apps::find_setting(settings, "entry");
    if (efi_apps::setting_equals(entry, "handover")) {
        auto& page = efi_apps::prepare_boot_page(header);
        efi_apps::set_command_line(page, line);
        efi_apps::report("setup_record",
                         efi_apps::add_launcher_setup_record(
                             page, efi_apps::find_setting(settings, "setup_record_next")));
        const uint32_t handover = image_offset_0 + header.firmware_handover_offset;
        efi_apps::report("entry", handover);
        (void)efi_apps::call_firmware(handover, image_handle, system_table,
                                      efi_apps::address_of(&page));
        // The hand-over never returns: the stub enters the kernel or ends the image through Exit.
        efi_apps::report_text("returned", "yes");
        efi_apps::exit_emulator(efi_apps::exit_code_launcher_failed);
    }
    if (entry.text != nullptr && !efi_apps::setting_equals(entry, "compat"))
        efi_apps::fail("entry is neither compat nor handover", 0);
    const uint32_t entry_rva = efi_apps::compat_entry(file, ia32_machine);
    if (entry_rva == 0)
        efi_apps::fail("no IA32 entry in .compat", 0);
    if (line.text != nullptr)
        efi_apps::set_load_options(loaded_image, line);
    efi_apps::report("entry", base + entry_rva);
    const native_status status =
        efi_apps::call_firmware(base + entry_rva, image_handle, system_table);
    efi_apps::report("returned", status);
    return status;
}
