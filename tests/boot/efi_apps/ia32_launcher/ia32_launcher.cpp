// The IA32 launcher: a PE32 UEFI application that starts bootimage as 32-bit firmware would
// start the 32-bit entry named in its compatibility table, at a load address of the test's
// choosing. 32-bit firmware itself refuses an x64 PE, so nothing else reaches that entry.
//
// From its own FAT drive it reads launcher.cfg (lines "load_address=0x..." and
// "command_line=...") and bootimage; it places the image's headers and sections at the load
// address in pages it allocates there, the rest of the image zero-filled as a PE loader
// provides it, makes the command line its own load options (the entry is given the launcher's
// image handle, so the stub reads them from the launcher's loaded image), and calls the entry
// with the image handle and the system table. A return is the entry's refusal: the launcher
// prints "ia32_launcher_returned=0x<status>" and hands the status back to the firmware.
// Its own failures print "ia32_launcher_error=<what> <status>" and end the emulator.
// The application build announces gcc's 128-bit integer to the host's libstdc++ headers, which
// the IA32 target does not have.
#undef __GLIBCXX_TYPE_INT_N_0
#undef __GLIBCXX_BITSIZE_INT_N_0
#include <cstddef>
#include <cstdint>

#include "efistub/uefi/console.h"
#include "efistub/uefi/files.h"
#include "efistub/uefi/guids.h"
#include "efistub/uefi/loaded_image.h"
#include "efistub/uefi/tables.h"
#include "tests/boot/efi_apps/common/emulator_exit.h"

using efistub::ia32;

extern "C" void* memset(void* destination, int value, size_t length) {
    auto* bytes = static_cast<volatile uint8_t*>(destination);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(value);
    return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t length) {
    auto* to = static_cast<volatile uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < length; ++i)
        to[i] = from[i];
    return destination;
}

namespace {

using status32 = uint32_t;
constexpr status32 error_bit = 0x80000000;
constexpr uint32_t page_size = 4096;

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

// A whole file of the drive in pool memory; `size` receives its length.
uint8_t* read_file(efistub::efi_file_protocol_record<ia32>* root, const char16_t* name,
                   uint32_t* size) {
    efistub::efi_file_protocol_record<ia32>* file = nullptr;
    check(call(root->open, root, &file, name, efistub::efi_file_mode_read, uint64_t{0}), "open");
    alignas(8) uint8_t info_bytes[sizeof(efistub::efi_file_info) + 128];
    uint32_t info_size = sizeof info_bytes;
    check(call(file->get_info, file, &efistub::file_info_guid, &info_size, info_bytes), "info");
    const auto* info = reinterpret_cast<const efistub::efi_file_info*>(info_bytes);
    if (info->file_size >= 0x10000000)
        fail("file too large", 0);
    uint32_t length = static_cast<uint32_t>(info->file_size);
    uint8_t* contents = nullptr;
    check(boot_service(efistub::boot_service::allocate_pool, efistub::efi_memory_type::loader_data,
                       length + 1, &contents),
          "pool");
    check(call(file->read, file, &length, contents), "read");
    contents[length] = 0;
    call(file->close, file);
    *size = length;
    return contents;
}

// The value of `key=` on a line of the configuration text, up to the line's end.
const char* find_setting(const char* text, const char* key, uint32_t* length) {
    for (const char* line = text; *line;) {
        const char* k = key;
        const char* p = line;
        while (*k && *p == *k)
            ++k, ++p;
        const char* end = p;
        while (*end && *end != '\n' && *end != '\r')
            ++end;
        if (!*k && *p == '=') {
            *length = static_cast<uint32_t>(end - p - 1);
            return p + 1;
        }
        line = *end ? end + 1 : end;
    }
    return nullptr;
}

// "0x" and up to eight hexadecimal digits.
uint32_t parse_hex(const char* text, uint32_t length) {
    if (length < 3 || length > 10 || text[0] != '0' || text[1] != 'x')
        fail("load_address is not 0x and hexadecimal digits", length);
    uint32_t value = 0;
    for (uint32_t i = 2; i < length; ++i) {
        const char c = text[i];
        const char lower = static_cast<char>(c | 0x20);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (lower >= 'a' && lower <= 'f')
            digit = static_cast<uint32_t>(lower - 'a' + 10);
        else
            fail("load_address is not 0x and hexadecimal digits", i);
        value = value << 4 | digit;
    }
    return value;
}

template <class T> T read_at(const uint8_t* file, uint32_t size, uint32_t offset) {
    if (offset > size || size - offset < sizeof(T))
        fail("bootimage too short", offset);
    T value;
    memcpy(&value, file + offset, sizeof value);
    return value;
}

struct placed_image {
    uint32_t size_of_image;
    uint32_t entry_32_rva;
};

// Places the PE image at `base` as a loader does: headers, then each section's raw data at its
// virtual address, everything else zero. Returns the entry RVA the .compat table names for IA32.
uint32_t place_image(const uint8_t* file, uint32_t size, uint32_t base, uint32_t size_of_image) {
    const uint32_t pe = read_at<uint32_t>(file, size, 0x3c);
    const uint32_t optional = pe + 24;
    const uint16_t section_count = read_at<uint16_t>(file, size, pe + 6);
    const uint16_t optional_size = read_at<uint16_t>(file, size, pe + 20);
    const uint32_t size_of_headers = read_at<uint32_t>(file, size, optional + 60);
    auto* image = at<uint8_t>(base);
    memset(image, 0, size_of_image);
    memcpy(image, file, size_of_headers);
    uint32_t entry_rva = 0;
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint32_t row = optional + optional_size + i * 40;
        const uint32_t virtual_address = read_at<uint32_t>(file, size, row + 12);
        const uint32_t raw_size = read_at<uint32_t>(file, size, row + 16);
        const uint32_t raw_offset = read_at<uint32_t>(file, size, row + 20);
        if (raw_offset > size || size - raw_offset < raw_size ||
            virtual_address + raw_size > size_of_image)
            fail("section outside the image", i);
        memcpy(image + virtual_address, file + raw_offset, raw_size);
        if (read_at<uint64_t>(file, size, row) != 0x7461706d6f632eull) // ".compat"
            continue;
        // Entries of {u8 type, u8 size, ...}; type 1 is {u16 machine, u32 entry RVA}.
        for (uint32_t entry = raw_offset; entry < raw_offset + raw_size;) {
            const uint8_t type = read_at<uint8_t>(file, size, entry);
            const uint8_t length = read_at<uint8_t>(file, size, entry + 1);
            if (type == 0 || length == 0)
                break;
            if (type == 1 && read_at<uint16_t>(file, size, entry + 2) == 0x014c)
                entry_rva = read_at<uint32_t>(file, size, entry + 4);
            entry += length;
        }
    }
    if (entry_rva == 0)
        fail("no IA32 entry in .compat", 0);
    return entry_rva;
}

// The command line as the launcher's load options, in UTF-16 with its NUL.
void set_load_options(efistub::efi_loaded_image_protocol_record<ia32>* loaded_image,
                      const char* text, uint32_t length) {
    char16_t* options = nullptr;
    check(boot_service(efistub::boot_service::allocate_pool, efistub::efi_memory_type::loader_data,
                       (length + 1) * 2, &options),
          "pool");
    for (uint32_t i = 0; i < length; ++i)
        options[i] = static_cast<char16_t>(text[i]);
    options[length] = 0;
    loaded_image->load_options = address_of(options);
    loaded_image->load_options_size = (length + 1) * 2;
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

    uint32_t config_size = 0;
    const char* config =
        reinterpret_cast<const char*>(read_file(root, u"launcher.cfg", &config_size));
    uint32_t length = 0;
    const char* address_text = find_setting(config, "load_address", &length);
    if (!address_text)
        fail("no load_address", 0);
    const uint32_t base = parse_hex(address_text, length);
    uint32_t image_size = 0;
    const uint8_t* file = read_file(root, u"bootimage", &image_size);

    const uint32_t pe = read_at<uint32_t>(file, image_size, 0x3c);
    const uint32_t size_of_image = read_at<uint32_t>(file, image_size, pe + 24 + 56);
    uint64_t placed = base;
    check(boot_service(efistub::boot_service::allocate_pages, efistub::efi_allocate_type::address,
                       efistub::efi_memory_type::loader_code,
                       (size_of_image + page_size - 1) / page_size, &placed),
          "pages at the load address");
    const uint32_t entry_rva = place_image(file, image_size, base, size_of_image);

    if (const char* line = find_setting(config, "command_line", &length))
        set_load_options(loaded_image, line, length);
    print("ia32_launcher_entry=");
    print_hex(base + entry_rva);
    print("\n");

    const status32 status = call(base + entry_rva, image_handle, table);
    print("ia32_launcher_returned=");
    print_hex(status);
    print("\n");
    return status;
}
