#include "tests/boot/efi_apps/common/launcher_firmware.h"

#include "tests/boot/efi_apps/common/emulator_exit.h"
#include "uefi/console.h"
#include "uefi/files.h"
#include "uefi/guids.h"

namespace efi_apps {
namespace {

constexpr uintn error_bit = uintn{1} << (sizeof(uintn) * 8 - 1);
// The launchers read a settings file and bootimage; a limit far above both keeps the size and
// its NUL within a 32-bit UINTN.
constexpr uint64_t file_size_limit = 0x10000000;

const char* launcher_name = "launcher";
uintn system_table_address;

void print_hex(uint64_t value) {
    char text[19] = "0x";
    int digits = 1;
    while (digits < 16 && value >> (4 * digits) != 0)
        ++digits;
    for (int digit = 0; digit < digits; ++digit)
        text[2 + digit] = "0123456789abcdef"[(value >> (4 * (digits - 1 - digit))) & 0xf];
    text[2 + digits] = '\0';
    print(text);
}

void print_key(const char* key) {
    print(launcher_name);
    print("_");
    print(key);
    print("=");
}

} // namespace

void start_launcher(const char* name, uintn system_table) {
    launcher_name = name;
    system_table_address = system_table;
    print(name);
    print("=start\n");
}

const efistub::efi_system_table_record<native_width>& firmware_system_table() {
    return *at<efistub::efi_system_table_record<native_width>>(system_table_address);
}

void print(const char* text) {
    char16_t buffer[160];
    uintn used = 0;
    auto flush = [&] {
        buffer[used] = 0;
        auto* con_out = at<efistub::efi_simple_text_output_protocol_record<native_width>>(
            firmware_system_table().con_out);
        (void)call_firmware(con_out->output_string, address_of(con_out), buffer);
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

void report(const char* key, uint64_t value) {
    print_key(key);
    print_hex(value);
    print("\n");
}

void report_text(const char* key, const char* text) {
    print_key(key);
    print(text);
    print("\n");
}

void fail(const char* what, uint64_t status) {
    print_key("error");
    print(what);
    print(" ");
    print_hex(status);
    print("\n");
    exit_emulator(exit_code_launcher_failed);
}

void check(native_status status, const char* what) {
    if (status & error_bit)
        fail(what, status);
}

void* allocate_pool(uintn size) {
    void* buffer = nullptr;
    check(call_boot_service(efistub::boot_service::allocate_pool,
                            efistub::efi_memory_type::loader_data, size, &buffer),
          "pool");
    return buffer;
}

uint64_t allocate_pages(efistub::efi_allocate_type type, efistub::efi_memory_type memory,
                        uint64_t size, uint64_t address, const char* what) {
    const uint64_t pages = (size + efistub::efi_page_size - 1) / efistub::efi_page_size;
    check(call_boot_service(efistub::boot_service::allocate_pages, type, memory,
                            static_cast<uintn>(pages), &address),
          what);
    return address;
}

efistub::efi_loaded_image_protocol_record<native_width>& own_loaded_image(uintn image_handle) {
    efistub::efi_loaded_image_protocol_record<native_width>* loaded_image = nullptr;
    check(call_boot_service(efistub::boot_service::handle_protocol, image_handle,
                            &efistub::loaded_image_protocol_guid, &loaded_image),
          "loaded image");
    return *loaded_image;
}

uintn open_own_volume(const efistub::efi_loaded_image_protocol_record<native_width>& loaded_image) {
    efistub::efi_simple_file_system_protocol_record<native_width>* file_system = nullptr;
    check(call_boot_service(efistub::boot_service::handle_protocol,
                            static_cast<uintn>(loaded_image.device_handle),
                            &efistub::simple_file_system_protocol_guid, &file_system),
          "file system");
    uintn root = 0;
    check(call_firmware(file_system->open_volume, address_of(file_system), &root), "volume");
    return root;
}

file_bytes read_file(uintn root, const char16_t* name) {
    const auto& directory = *at<efistub::efi_file_protocol_record<native_width>>(root);
    uintn file_address = 0;
    check(call_firmware(directory.open, root, &file_address, name, efistub::efi_file_mode_read,
                        uint64_t{0}),
          "open");
    const auto& file = *at<efistub::efi_file_protocol_record<native_width>>(file_address);
    alignas(8) uint8_t info_bytes[sizeof(efistub::efi_file_info) + 256];
    uintn info_size = sizeof info_bytes;
    check(call_firmware(file.get_info, file_address, &efistub::file_info_guid, &info_size,
                        info_bytes),
          "file information");
    const uint64_t file_size =
        reinterpret_cast<const efistub::efi_file_info*>(info_bytes)->file_size;
    if (file_size >= file_size_limit)
        fail("file too large", file_size);
    uintn length = static_cast<uintn>(file_size);
    auto* contents = static_cast<uint8_t*>(allocate_pool(length + 1));
    check(call_firmware(file.read, file_address, &length, contents), "read");
    contents[length] = 0;
    (void)call_firmware(file.close, file_address);
    return {contents, length};
}

} // namespace efi_apps
