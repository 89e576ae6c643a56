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
// It prints x64_launcher=start, x64_launcher_image=<base>, x64_launcher_boot_page=<page>,
// x64_launcher_setup_record=<address>, x64_launcher_system_table=<what it hands over> and
// x64_launcher_entry=<address>; its own failures print x64_launcher_error=<what> <status> and end
// the emulator, and so does a return from the entry (x64_launcher_returned).
#include <cstdint>

#include "boot/boot_params.h"
#include "efistub/firmware_call.h"
#include "efistub/messages.h"
#include "efistub/uefi/files.h"
#include "efistub/uefi/guids.h"
#include "efistub/uefi/loaded_image.h"
#include "efistub/uefi/tables.h"
#include "tests/boot/efi_apps/common/bootimage_file.h"
#include "tests/boot/efi_apps/common/emulator_exit.h"
#include "tests/boot/efi_apps/common/launcher_settings.h"

namespace {

using efistub::efi_out;
using efistub::efi_status;
using efistub::x64;

constexpr uint8_t launcher_loader_kind = 0xff; // "undefined" in the boot protocol
constexpr uint64_t long_mode_handover_distance = 0x200;
constexpr uint64_t below_4gib = 0xffffffff;
constexpr uint32_t launcher_record_kind = 0x99; // a kind the stub neither writes nor reads
constexpr char launcher_record_payload[8] = {'l', 'a', 'u', 'n', 'c', 'h', 'e', 'r'};
constexpr char16_t ami_vendor[] = u"American Megatrends";
constexpr uint32_t old_ami_revision = 0x20000;

using handover_entry = void(__attribute__((sysv_abi)) *)(uint64_t image_handle,
                                                         uint64_t system_table, uint64_t boot_page);

[[noreturn]] void fail(const char* what, efi_status status) {
    efistub::log_message("x64_launcher_error=%s %#llx\n", what, status);
    efi_apps::exit_emulator(efi_apps::exit_code_launcher_failed);
}

void check(efi_status status, const char* what) {
    if (efistub::efi_error(status))
        fail(what, status);
}

uint64_t allocate_pool(uint64_t size) {
    uint64_t buffer = 0;
    check(efistub::call_boot_service(efistub::boot_service::allocate_pool,
                                     efistub::efi_memory_type::loader_data, size, efi_out{&buffer}),
          "pool");
    return buffer;
}

// A whole file of the drive, NUL-terminated, in pool memory.
efi_apps::file_bytes read_file(uint64_t root, const char16_t* name) {
    uint64_t file = 0;
    check(efistub::call_protocol(
              root, EFI_MEMBER(efistub::efi_file_protocol_record, open), efi_out{&file}, name,
              efistub::efi_u64{efistub::efi_file_mode_read}, efistub::efi_u64{0}),
          "open");
    alignas(8) uint8_t info_bytes[sizeof(efistub::efi_file_info) + 256];
    uint64_t info_size = sizeof info_bytes;
    check(efistub::call_protocol(file, EFI_MEMBER(efistub::efi_file_protocol_record, get_info),
                                 &efistub::file_info_guid, efistub::efi_in_out{&info_size},
                                 info_bytes),
          "file information");
    uint64_t length = reinterpret_cast<const efistub::efi_file_info*>(info_bytes)->file_size;
    auto* contents = reinterpret_cast<uint8_t*>(allocate_pool(length + 1));
    check(efistub::call_protocol(file, EFI_MEMBER(efistub::efi_file_protocol_record, read),
                                 efistub::efi_in_out{&length}, contents),
          "read");
    contents[length] = 0;
    (void)efistub::call_protocol(file, EFI_MEMBER(efistub::efi_file_protocol_record, close));
    return {contents, length};
}

uint64_t open_own_volume(uint64_t image_handle) {
    uint64_t loaded_image = 0;
    check(efistub::call_boot_service(efistub::boot_service::handle_protocol, image_handle,
                                     &efistub::loaded_image_protocol_guid, efi_out{&loaded_image}),
          "loaded image");
    const uint64_t device =
        reinterpret_cast<const efistub::efi_loaded_image_protocol_record<x64>*>(loaded_image)
            ->device_handle;
    uint64_t file_system = 0;
    check(efistub::call_boot_service(efistub::boot_service::handle_protocol, device,
                                     &efistub::simple_file_system_protocol_guid,
                                     efi_out{&file_system}),
          "file system");
    uint64_t root = 0;
    check(efistub::call_protocol(
              file_system, EFI_MEMBER(efistub::efi_simple_file_system_protocol_record, open_volume),
              efi_out{&root}),
          "volume");
    return root;
}

// The image placed in pages of its own; returns its base.
uint64_t place_image(efi_apps::file_bytes file) {
    uint32_t size_of_image = 0;
    if (!efi_apps::pe_size_of_image(file, size_of_image))
        fail("no PE headers", 0);
    uint64_t base = 0;
    check(efistub::call_boot_service(
              efistub::boot_service::allocate_pages, efistub::efi_allocate_type::any_pages,
              efistub::efi_memory_type::loader_code,
              (uint64_t{size_of_image} + efistub::efi_page_size - 1) / efistub::efi_page_size,
              &base),
          "pages for the image");
    if (const char* wrong =
            efi_apps::place_pe_image(file, reinterpret_cast<uint8_t*>(base), size_of_image))
        fail(wrong, 0);
    return base;
}

void set_command_line(boot::boot_parameter_block& page, efi_apps::setting line) {
    if (line.text == nullptr)
        return;
    uint64_t address = 0;
    check(efistub::allocate_pages_below(line.length + 1, &address, below_4gib), "command line");
    auto* text = reinterpret_cast<char*>(address);
    for (uint64_t i = 0; i < line.length; ++i)
        text[i] = line.text[i];
    text[line.length] = '\0';
    page.header.command_line_address_low = static_cast<uint32_t>(address);
    page.command_line_address_high = static_cast<uint32_t>(address >> 32);
}

// One record of the launcher's own, which must still be in the list the kernel gets.
uint64_t add_setup_record(boot::boot_parameter_block& page) {
    const uint64_t address =
        allocate_pool(sizeof(boot::setup_record) + sizeof launcher_record_payload);
    auto* record = reinterpret_cast<boot::setup_record*>(address);
    record->next = page.header.setup_record_list;
    record->kind = launcher_record_kind;
    record->length = sizeof launcher_record_payload;
    for (uint64_t i = 0; i < sizeof launcher_record_payload; ++i)
        record->payload[i] = static_cast<uint8_t>(launcher_record_payload[i]);
    page.header.setup_record_list = address;
    return address;
}

uint64_t prepare_boot_page(const boot::setup_header& header, const char* settings) {
    uint64_t address = 0;
    check(efistub::allocate_pages_below(sizeof(boot::boot_parameter_block), &address, below_4gib),
          "boot page");
    auto& page = *reinterpret_cast<boot::boot_parameter_block*>(address);
    auto* bytes = reinterpret_cast<uint8_t*>(address);
    for (uint64_t i = 0; i < sizeof page; ++i)
        bytes[i] = 0;
    page.header = header;
    page.header.boot_loader_kind = launcher_loader_kind;
    set_command_line(page, efi_apps::find_setting(settings, "command_line"));
    efistub::log_message("x64_launcher_setup_record=%#llx\n", add_setup_record(page));
    const efi_apps::setting secure_boot = efi_apps::find_setting(settings, "secure_boot_state");
    if (secure_boot.text != nullptr) {
        uint64_t state = 0;
        if (!efi_apps::parse_hex_setting(secure_boot, state) || state > 0xff)
            fail("secure_boot_state is not a hex byte", 0);
        page.secure_boot_state = static_cast<uint8_t>(state);
    }
    return address;
}

// A copy of the firmware's system table that names AMI firmware of that revision.
uint64_t ami_system_table(uint64_t system_table, uint32_t revision) {
    const auto& original =
        *reinterpret_cast<const efistub::efi_system_table_record<x64>*>(system_table);
    const uint64_t size =
        original.hdr.header_size > sizeof original ? original.hdr.header_size : sizeof original;
    const uint64_t copy = allocate_pool(size + sizeof ami_vendor);
    auto* to = reinterpret_cast<uint8_t*>(copy);
    const auto* from = reinterpret_cast<const uint8_t*>(system_table);
    for (uint64_t i = 0; i < size; ++i)
        to[i] = from[i];
    auto* vendor = reinterpret_cast<char16_t*>(copy + size);
    for (uint64_t i = 0; i < sizeof ami_vendor / sizeof ami_vendor[0]; ++i)
        vendor[i] = ami_vendor[i];
    auto& patched = *reinterpret_cast<efistub::efi_system_table_record<x64>*>(copy);
    patched.firmware_vendor = copy + size;
    patched.hdr.revision = revision;
    return copy;
}

} // namespace

extern "C" efi_status x64_launcher_main(uint64_t image_handle, uint64_t system_table) {
    efistub::efi_system_table = system_table;
    efistub::console_output_utf8("x64_launcher=start\n");
    const uint64_t root = open_own_volume(image_handle);
    const char* settings = reinterpret_cast<const char*>(read_file(root, u"launcher.cfg").data);
    const efi_apps::file_bytes file = read_file(root, u"bootimage");
    boot::setup_header header;
    if (!efi_apps::read_setup_header(file, header))
        fail("no setup header", 0);

    const uint64_t base = place_image(file);
    const uint64_t boot_page = prepare_boot_page(header, settings);
    uint64_t handed_table = system_table;
    if (efi_apps::setting_equals(efi_apps::find_setting(settings, "firmware_vendor"), "ami")) {
        uint64_t revision = old_ami_revision;
        const efi_apps::setting chosen = efi_apps::find_setting(settings, "firmware_revision");
        if (chosen.text != nullptr &&
            (!efi_apps::parse_hex_setting(chosen, revision) || revision > 0xffffffff))
            fail("firmware_revision is not a hex u32", 0);
        handed_table = ami_system_table(system_table, static_cast<uint32_t>(revision));
    }
    const uint64_t entry = base + efi_apps::protected_mode_offset(header) +
                           header.firmware_handover_offset + long_mode_handover_distance;
    efistub::log_message("x64_launcher_image=%#llx\nx64_launcher_boot_page=%#llx\n"
                         "x64_launcher_system_table=%#llx\nx64_launcher_entry=%#llx\n",
                         base, boot_page, handed_table, entry);
    reinterpret_cast<handover_entry>(entry)(image_handle, handed_table, boot_page);
    // The hand-over never returns: the stub enters the kernel or ends the image through Exit.
    efistub::console_output_utf8("x64_launcher_returned=yes\n");
    efi_apps::exit_emulator(efi_apps::exit_code_launcher_failed);
}
