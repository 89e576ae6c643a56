// The x64 launcher: an x64 UEFI application that starts bootimage as a UEFI boot loader does
// through its 64-bit hand-over entry, which no firmware calls on its own.
//
// From its own FAT drive it reads launcher.cfg and bootimage. It places the image as a PE loader
// would (headers and sections at their addresses, the rest zero) in pages it allocates, prepares
// a boot parameter page below 4 GiB (the image's setup header copied, boot_loader_kind 0xff, the
// command line, one setup record of its own ahead of anything the stub adds, secure_boot_state)
// and calls handover_entry_64 at firmware_handover_offset + 0x200 of the protected-mode image
// with RDI image handle, RSI system table, RDX boot page.
//
// launcher.cfg, lines of key=value, each optional:
//   command_line=<text>           the boot page's command line (none without it)
//   secure_boot_state=0x<byte>    written into the page before the hand-over
//   firmware_vendor=ami           hand over a copy of the system table that claims to be AMI
//                                 firmware ("American Megatrends") of revision 2.0 (0x20000)
//   firmware_revision=0x<value>   with firmware_vendor=ami: this revision instead
//   fill=0x<image offset>,0x<length>  bytes of the protected-mode image set to 0xaa after the
//                                 placing: what a boot loader may leave in the uninitialised data
//   setup_record_next=0x<value>   the launcher's record links to this instead of the page's
//                                 earlier list (none): a boot loader that did not clear its page
// It prints x64_launcher=start, x64_launcher_image=<base>, x64_launcher_boot_page=<page>,
// x64_launcher_setup_record=<address>, x64_launcher_system_table=<what it hands over> and
// x64_launcher_entry=<address>; its own failures print x64_launcher_error=<what> <status> and end
// the emulator, and so does a return from the entry (x64_launcher_returned).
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

constexpr uint64_t long_mode_handover_distance = 0x200;
constexpr char16_t ami_vendor[] = u"American Megatrends";
constexpr uint32_t old_ami_revision = 0x20000;

using handover_entry = void(__attribute__((sysv_abi)) *)(uint64_t image_handle,
                                                         uint64_t system_table, uint64_t boot_page);

void set_secure_boot_state(boot::boot_parameter_block& page, efi_apps::setting value) {
    if (value.text == nullptr)
        return;
    uint64_t state = 0;
    if (!efi_apps::parse_hex_setting(value, 0xff, state))
        efi_apps::fail("secure_boot_state is not a hex byte", 0);
    page.secure_boot_state = static_cast<uint8_t>(state);
}

// A copy of the firmware's system table that names AMI firmware of that revision.
uint64_t ami_system_table(uint32_t revision) {
    const auto& original = efi_apps::firmware_system_table();
    const uint64_t size =
        original.hdr.header_size > sizeof original ? original.hdr.header_size : sizeof original;
    auto* copy = static_cast<uint8_t*>(efi_apps::allocate_pool(size + sizeof ami_vendor));
    memcpy(copy, &original, size);
    memcpy(copy + size, ami_vendor, sizeof ami_vendor);
    auto& patched = *reinterpret_cast<efistub::efi_system_table_record<efistub::x64>*>(copy);
    patched.firmware_vendor = efi_apps::address_of(copy + size);
    patched.hdr.revision = revision;
    return efi_apps::address_of(copy);
}

// The system table to hand over: the firmware's, or with firmware_vendor=ami a copy naming AMI
// firmware of firmware_revision (old_ami_revision without it).
uint64_t handed_system_table(uint64_t system_table, const char* settings) {
    if (!efi_apps::setting_equals(efi_apps::find_setting(settings, "firmware_vendor"), "ami"))
        return system_table;
    uint64_t revision = old_ami_revision;
    const efi_apps::setting chosen = efi_apps::find_setting(settings, "firmware_revision");
    if (chosen.text != nullptr && !efi_apps::parse_hex_setting(chosen, UINT32_MAX, revision))
        efi_apps::fail("firmware_revision is not a hex u32", 0);
    return ami_system_table(static_cast<uint32_t>(revision));
}

} // namespace

extern "C" native_status x64_launcher_main(uintn image_handle, uintn system_table) {
    efi_apps::start_launcher("x64_launcher", system_table);
    const uintn root = efi_apps::open_own_volume(efi_apps::own_loaded_image(image_handle));
    const char* settings =
        reinterpret_cast<const char*>(efi_apps::read_file(root, u"launcher.cfg").data);
    const efi_apps::file_bytes file = efi_apps::read_file(root, u"bootimage");
    boot::setup_header header;
    if (!efi_apps::read_setup_header(file, header))
        efi_apps::fail("no setup header", 0);

    const uint64_t base = efi_apps::place_image(file, efistub::efi_allocate_type::any_pages, 0);
    efi_apps::fill_image(efi_apps::find_setting(settings, "fill"),
                         base + efi_apps::protected_mode_offset(header));
    auto& page = efi_apps::prepare_boot_page(header);
    efi_apps::set_command_line(page, efi_apps::find_setting(settings, "command_line"));
    efi_apps::report("setup_record",
                     efi_apps::add_launcher_setup_record(
                         page, efi_apps::find_setting(settings, "setup_record_next")));
    set_secure_boot_state(page, efi_apps::find_setting(settings, "secure_boot_state"));
    const uint64_t handed_table = handed_system_table(system_table, settings);
    const uint64_t entry = base + efi_apps::protected_mode_offset(header) +
                           header.firmware_handover_offset + long_mode_handover_distance;
    efi_apps::report("image", base);
    efi_apps::report("boot_page", efi_apps::address_of(&page));
    efi_apps::report("system_table", handed_table);
    efi_apps::report("entry", entry);
    reinterpret_cast<handover_entry>(entry)(image_handle, handed_table,
                                            efi_apps::address_of(&page));
    // The hand-over never returns: the stub enters the kernel or ends the image through Exit.
    efi_apps::report_text("returned", "yes");
    efi_apps::exit_emulator(efi_apps::exit_code_launcher_failed);
}
