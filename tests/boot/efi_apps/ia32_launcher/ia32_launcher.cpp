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
//     copied, boot_loader_kind 0xff, the command line) and calls handover_entry_32 at
//     firmware_handover_offset of the protected-mode image, cdecl with a return address, image
//     handle, system table and boot page.
//
// launcher.cfg, lines of key=value:
//   load_address=0x<address>      where the PE image starts (required)
//   entry=compat|handover
//   command_line=<text>
//   fill=0x<image offset>,0x<length>  bytes of the protected-mode image set to 0xaa after the
//                                 placing: what a boot loader may leave in the uninitialised data
// It prints ia32_launcher=start and ia32_launcher_entry=<address>. A return from
// image_entry_32 is its refusal: the launcher prints ia32_launcher_returned=<status> and hands
// the status back to the firmware. Its own failures print ia32_launcher_error=<what> <status>
// and end the emulator, and so does a return from the hand-over.
#include <cstddef>
#include <cstdint>

#include "boot/boot_params.h"
#include "efistub/uefi/console.h"
#include "efistub/uefi/files.h"
#include "efistub/uefi/guids.h"
#include "efistub/uefi/loaded_image.h"
#include "efistub/uefi/tables.h"
#include "tests/boot/efi_apps/common/bootimage_file.h"
#include "tests/boot/efi_apps/common/emulator_exit.h"
#include "tests/boot/efi_apps/common/launcher_settings.h"

using efistub::ia32;

namespace {

using status32 = uint32_t;
constexpr status32 error_bit = 0x80000000;
constexpr uint32_t page_size = 4096;
constexpr uint16_t ia32_machine = 0x014c;
constexpr uint8_t launcher_loader_kind = 0xff; // "undefined" in the boot protocol
constexpr uint8_t fill_byte = 0xaa;

efistub::efi_system_table_record<ia32>* system_table;

template <class T> T* at(uint32_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
uint32_t address_of(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// IA32 firmware functions take cdecl arguments of their natural sizes; a UINT64 takes 8 bytes.
template <class... A> status32 call(uint32_t routine, A... arguments) {
    using function = status32 (*)(A...);
    return reinterpret_cast<function>(static_cast<uintptr_t>(routine))(arguments...);
}
template <class... A> status32 boot_service(efistub::boot_service which, A... arguments) {
    const auto* services = at<efistub::efi_boot_services_record<ia32>>(system_table->boot_services);
    return call(services->function[static_cast<uint32_t>(which)], arguments...);
}

void print(const char* text) {
    char16_t buffer[160];
    size_t used = 0;
    auto flush = [&] {
        buffer[used] = 0;
        auto* con_out =
            at<efistub::efi_simple_text_output_protocol_record<ia32>>(system_table->con_out);
        call(con_out->output_string, con_out, buffer);
        used = 0;
    };
    for (; *text; ++text) {
        if (*text == '\n')
            buffer[used++] = u'\r';
        buffer[used++] = static_cast<char16_t>(*text);
        if (used >= sizeof buffer / sizeof buffer[0] - 3)
            flush();
    }
    flush();
}

void print_hex(uint32_t value) {
    char text[11] = "0x";
    for (int digit = 0; digit < 8; ++digit)
        text[2 + digit] = "0123456789abcdef"[(value >> (28 - 4 * digit)) & 0xf];
    text[10] = 0;
    print(text);
}

void print_line(const char* key, uint32_t value) {
    print(key);
    print("=");
    print_hex(value);
    print("\n");
}

[[noreturn]] void fail(const char* what, status32 status) {
    print("ia32_launcher_error=");
    print(what);
    print(" ");
    print_hex(status);
    print("\n");
    efi_apps::exit_emulator(efi_apps::exit_code_launcher_failed);
}

void check(status32 status, const char* what) {
    if (status & error_bit)
        fail(what, status);
}

template <class T> T* allocate_pool(uint32_t size) {
    T* buffer = nullptr;
    check(boot_service(efistub::boot_service::allocate_pool, efistub::efi_memory_type::loader_data,
                       size, &buffer),
          "pool");
    return buffer;
}

// A whole file of the drive, NUL-terminated, in pool memory.
efi_apps::file_bytes read_file(efistub::efi_file_protocol_record<ia32>* root,
                               const char16_t* name) {
    efistub::efi_file_protocol_record<ia32>* file = nullptr;
    check(call(root->open, root, &file, name, efistub::efi_file_mode_read, uint64_t{0}), "open");
    alignas(8) uint8_t info_bytes[sizeof(efistub::efi_file_info) + 256];
    uint32_t info_size = sizeof info_bytes;
    check(call(file->get_info, file, &efistub::file_info_guid, &info_size, info_bytes),
          "file information");
    const uint64_t file_size =
        reinterpret_cast<const efistub::efi_file_info*>(info_bytes)->file_size;
    if (file_size >= 0x10000000)
        fail("file too large", 0);
    uint32_t length = static_cast<uint32_t>(file_size);
    auto* contents = allocate_pool<uint8_t>(length + 1);
    check(call(file->read, file, &length, contents), "read");
    contents[length] = 0;
    call(file->close, file);
    return {contents, length};
}

bool setting_is(efi_apps::setting value, const char* expected) {
    uint64_t i = 0;
    for (; expected[i] != '\0'; ++i) {
        if (i >= value.length || value.text[i] != expected[i])
            return false;
    }
    return value.text != nullptr && i == value.length;
}

uint32_t hex_setting(efi_apps::setting value, const char* what) {
    uint64_t number = 0;
    if (!efi_apps::parse_hex_setting(value, number) || number > UINT32_MAX)
        fail(what, 0);
    return static_cast<uint32_t>(number);
}

// The image placed at `base` in pages allocated there.
void place_image(efi_apps::file_bytes file, uint32_t base) {
    uint32_t size_of_image = 0;
    if (!efi_apps::pe_size_of_image(file, size_of_image))
        fail("no PE headers", 0);
    uint64_t placed = base;
    check(boot_service(efistub::boot_service::allocate_pages, efistub::efi_allocate_type::address,
                       efistub::efi_memory_type::loader_code,
                       (size_of_image + page_size - 1) / page_size, &placed),
          "pages at the load address");
    if (const char* wrong = efi_apps::place_pe_image(file, at<uint8_t>(base), size_of_image))
        fail(wrong, 0);
}

// "fill=0x<offset>,0x<length>": that range of the protected-mode image set to fill_byte.
void fill_image(efi_apps::setting value, uint32_t image_offset_0) {
    if (value.text == nullptr)
        return;
    uint64_t comma = 0;
    while (comma < value.length && value.text[comma] != ',')
        ++comma;
    if (comma == value.length)
        fail("fill is not 0x<offset>,0x<length>", 0);
    const uint32_t offset = hex_setting({value.text, comma}, "fill offset is not hexadecimal");
    const uint32_t length = hex_setting({value.text + comma + 1, value.length - comma - 1},
                                        "fill length is not hexadecimal");
    auto* bytes = at<uint8_t>(image_offset_0 + offset);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = fill_byte;
}

// The command line as the launcher's load options, in UTF-16 with its NUL.
void set_load_options(efistub::efi_loaded_image_protocol_record<ia32>* loaded_image,
                      efi_apps::setting line) {
    if (line.text == nullptr)
        return;
    const uint32_t length = static_cast<uint32_t>(line.length);
    auto* options = allocate_pool<char16_t>((length + 1) * 2);
    for (uint32_t i = 0; i < length; ++i)
        options[i] = static_cast<char16_t>(line.text[i]);
    options[length] = 0;
    loaded_image->load_options = address_of(options);
    loaded_image->load_options_size = (length + 1) * 2;
}

// A boot parameter page as a boot loader prepares it for the hand-over.
uint32_t prepare_boot_page(const boot::setup_header& header, efi_apps::setting line) {
    uint64_t address = UINT32_MAX;
    check(boot_service(efistub::boot_service::allocate_pages,
                       efistub::efi_allocate_type::max_address,
                       efistub::efi_memory_type::loader_data, uint32_t{1}, &address),
          "boot page");
    auto& page = *at<boot::boot_parameter_block>(static_cast<uint32_t>(address));
    auto* bytes = reinterpret_cast<uint8_t*>(&page);
    for (uint32_t i = 0; i < sizeof page; ++i)
        bytes[i] = 0;
    page.header = header;
    page.header.boot_loader_kind = launcher_loader_kind;
    if (line.text != nullptr) {
        auto* text = allocate_pool<char>(static_cast<uint32_t>(line.length) + 1);
        for (uint64_t i = 0; i < line.length; ++i)
            text[i] = line.text[i];
        text[line.length] = 0;
        page.header.command_line_address_low = address_of(text);
    }
    return static_cast<uint32_t>(address);
}

} // namespace

extern "C" status32 ia32_launcher_main(uint32_t image_handle, uint32_t table) {
    system_table = at<efistub::efi_system_table_record<ia32>>(table);
    print("ia32_launcher=start\n");

    efistub::efi_loaded_image_protocol_record<ia32>* loaded_image = nullptr;
    check(boot_service(efistub::boot_service::handle_protocol, image_handle,
                       &efistub::loaded_image_protocol_guid, &loaded_image),
          "loaded image");
    efistub::efi_simple_file_system_protocol_record<ia32>* file_system = nullptr;
    check(boot_service(efistub::boot_service::handle_protocol, loaded_image->device_handle,
                       &efistub::simple_file_system_protocol_guid, &file_system),
          "file system");
    efistub::efi_file_protocol_record<ia32>* root = nullptr;
    check(call(file_system->open_volume, file_system, &root), "volume");

    const char* settings = reinterpret_cast<const char*>(read_file(root, u"launcher.cfg").data);
    const uint32_t base = hex_setting(efi_apps::find_setting(settings, "load_address"),
                                      "load_address is not 0x and hexadecimal digits");
    const efi_apps::file_bytes file = read_file(root, u"bootimage");
    boot::setup_header header;
    if (!efi_apps::read_setup_header(file, header))
        fail("no setup header", 0);
    place_image(file, base);
    const uint32_t image_offset_0 =
        base + static_cast<uint32_t>(efi_apps::protected_mode_offset(header));
    fill_image(efi_apps::find_setting(settings, "fill"), image_offset_0);
    const efi_apps::setting line = efi_apps::find_setting(settings, "command_line");

    const efi_apps::setting entry = efi_apps::find_setting(settings, "entry");
    if (setting_is(entry, "handover")) {
        const uint32_t boot_page = prepare_boot_page(header, line);
        const uint32_t handover = image_offset_0 + header.firmware_handover_offset;
        print_line("ia32_launcher_entry", handover);
        call(handover, image_handle, table, boot_page);
        // The hand-over never returns: the stub enters the kernel or ends the image through Exit.
        print("ia32_launcher_returned=yes\n");
        efi_apps::exit_emulator(efi_apps::exit_code_launcher_failed);
    }
    if (entry.text != nullptr && !setting_is(entry, "compat"))
        fail("entry is neither compat nor handover", 0);
    const uint32_t entry_rva = efi_apps::compat_entry(file, ia32_machine);
    if (entry_rva == 0)
        fail("no IA32 entry in .compat", 0);
    set_load_options(loaded_image, line);
    print_line("ia32_launcher_entry", base + entry_rva);
    const status32 status = call(base + entry_rva, image_handle, table);
    print_line("ia32_launcher_returned", status);
    return status;
}
