#include "tests/boot/efi_apps/common/launch_preparation.h"

#include "tests/boot/efi_apps/common/compiler_support.h"
#include "tests/boot/efi_apps/common/launcher_firmware.h"

namespace efi_apps {
namespace {

constexpr uint64_t below_4gib = 0xffffffff;
constexpr uint8_t fill_byte = 0xaa;
constexpr uint32_t launcher_record_kind = 0x99; // a kind the stub neither writes nor reads
constexpr char launcher_record_payload[8] = {'l', 'a', 'u', 'n', 'c', 'h', 'e', 'r'};

} // namespace

uint64_t place_image(file_bytes file, efistub::efi_allocate_type type, uint64_t address) {
    uint32_t size_of_image = 0;
    if (!pe_size_of_image(file, size_of_image))
        fail("no PE headers", 0);
    const uint64_t base = allocate_pages(type, efistub::efi_memory_type::loader_code, size_of_image,
                                         address, "pages for the image");
    if (const char* wrong = place_pe_image(file, at<uint8_t>(base), size_of_image))
        fail(wrong, 0);
    return base;
}

boot::boot_parameter_block& prepare_boot_page(const boot::setup_header& header) {
    auto& page = *at<boot::boot_parameter_block>(allocate_pages(
        efistub::efi_allocate_type::max_address, efistub::efi_memory_type::loader_data,
        sizeof(boot::boot_parameter_block), below_4gib, "boot page"));
    memset(&page, 0, sizeof page);
    page.header = header;
    page.header.boot_loader_kind = launcher_loader_kind;
    return page;
}

uint32_t hex_u32_setting(setting value, const char* what) {
    uint64_t number = 0;
    if (!parse_hex_setting(value, UINT32_MAX, number))
        fail(what, 0);
    return static_cast<uint32_t>(number);
}

void fill_image(setting value, uint64_t image_offset_0) {
    if (value.text == nullptr)
        return;
    uint64_t comma = 0;
    while (comma < value.length && value.text[comma] != ',')
        ++comma;
    if (comma == value.length)
        fail("fill is not 0x<offset>,0x<length>", 0);
    const uint32_t offset = hex_u32_setting({value.text, comma}, "fill offset is not hexadecimal");
    const uint32_t length = hex_u32_setting({value.text + comma + 1, value.length - comma - 1},
                                            "fill length is not hexadecimal");
    memset(at<uint8_t>(image_offset_0 + offset), fill_byte, length);
}

uint64_t add_launcher_setup_record(boot::boot_parameter_block& page, setting next) {
    auto* record = static_cast<boot::setup_record*>(
        allocate_pool(sizeof(boot::setup_record) + sizeof launcher_record_payload));
    record->next = page.header.setup_record_list;
    if (next.text != nullptr && !parse_hex_setting(next, UINT64_MAX, record->next))
        fail("setup_record_next is not a hex u64", 0);
    record->kind = launcher_record_kind;
    record->length = sizeof launcher_record_payload;
    memcpy(record->payload, launcher_record_payload, sizeof launcher_record_payload);
    page.header.setup_record_list = address_of(record);
    return address_of(record);
}

void set_command_line(boot::boot_parameter_block& page, setting line) {
    if (line.text == nullptr)
        return;
    const uint64_t address = allocate_pages(efistub::efi_allocate_type::max_address,
                                            efistub::efi_memory_type::loader_data, line.length + 1,
                                            below_4gib, "command line");
    auto* text = at<char>(address);
    memcpy(text, line.text, static_cast<uintn>(line.length));
    text[line.length] = '\0';
    page.header.command_line_address_low = static_cast<uint32_t>(address);
    page.command_line_address_high = static_cast<uint32_t>(address >> 32);
}

void set_load_options(efistub::efi_loaded_image_protocol_record<native_width>& image,
                      setting line) {
    const uint64_t units = line.text != nullptr ? line.length : 0;
    auto* options = static_cast<char16_t*>(allocate_pool(static_cast<uintn>(2 * (units + 1))));
    for (uint64_t i = 0; i < units; ++i)
        options[i] = static_cast<unsigned char>(line.text[i]);
    options[units] = 0;
    image.load_options = address_of(options);
    image.load_options_size = static_cast<uint32_t>(2 * (units + 1));
}

} // namespace efi_apps
