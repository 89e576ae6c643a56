/*
 * Prints what a boot loader handed over in the boot parameter page, as key=value report lines.
 * report_boot_page checks that the page itself is mapped, then passes it or parts of it to one
 * helper per topic. Each address the helpers here follow is printed first and tested with
 * identity_mapped before it is read, so a bad pointer yields an "unmapped" line instead of a
 * fault. The command line is read early because its text is also an input of the EFI table report.
 * The raw bytes of the page come last.
 */
#include "testkernel/boot_page_report.h"

#include "boot/core/boot_params.h"
#include "testkernel/command_line_options.h"
#include "testkernel/crc32.h"
#include "testkernel/efi_tables.h"
#include "testkernel/identity_map.h"
#include "testkernel/memory_checksums.h"
#include "testkernel/pci_rom_report.h"
#include "testkernel/report.h"

#include <cstddef>

namespace testkernel {
namespace {

// Bounds both the mapping check and the search for the terminating NUL.
constexpr size_t command_line_read_limit = 4096;
// Ends the walk even when the records link back to each other in a loop.
constexpr unsigned setup_record_walk_limit = 64;

// Only casts: callers must have checked the range with identity_mapped before they dereference the
// result.
template <typename T> const T* at(uint64_t address) {
    return reinterpret_cast<const T*>(address);
}

// Widens the high half before the shift, which would otherwise be a 32-bit shift by 32. High 0x1
// and low 0x80000000 give 0x180000000.
uint64_t joined(uint32_t high, uint32_t low) {
    return (uint64_t{high} << 32) | low;
}

// Returns the text it read: empty when there is none or it lies beyond the kernel's map.
text_span report_command_line(const boot::boot_parameter_block& page, uint64_t physical_base) {
    const uint64_t address =
        joined(page.command_line_address_high, page.header.command_line_address_low);
    report_hex("command_line_address", address);
    if (address == 0)
        return {nullptr, 0};
    put("command_line=");
    // The whole 4096-byte window must be mapped, not just the text, since its length is not known
    // yet. A short text close to the end of the map is therefore reported as unmapped too.
    if (!identity_mapped(address, command_line_read_limit)) {
        put("unmapped");
        end_line();
        return {nullptr, 0};
    }
    const char* text = at<char>(address);
    size_t length = 0;
    while (length < command_line_read_limit && text[length] != '\0')
        ++length;
    put_escaped(text, length);
    end_line();
    // Reached only when none of the 4096 bytes is NUL. A NUL at index 4095 gives length 4095 and
    // no such line.
    if (length == command_line_read_limit)
        report_word("command_line_terminated", "no");
    report_memory_checksums(text, length, physical_base);
    // The span points into the loader's memory rather than to a copy, and its length must be
    // respected, since an unterminated text has no NUL within it.
    return {text, length};
}

void report_initrd(const boot::boot_parameter_block& page) {
    const uint64_t address = joined(page.initrd_address_high, page.header.initrd_address_low);
    const uint64_t size = joined(page.initrd_size_high, page.header.initrd_size_low);
    report_hex("initrd_address", address);
    report_hex("initrd_size", size);
    // Address 0 means no initrd: address and size are still printed, but no checksum line follows.
    if (address == 0)
        return;
    if (!identity_mapped(address, size))
        report_word("initrd_checksum", "unmapped");
    else
        report_hex("initrd_checksum", crc32(at<uint8_t>(address), size));
}

void report_memory_map(const boot::boot_parameter_block& page) {
    report_decimal("memory_map_count", page.memory_map_count);
    // The count comes from the loader, so it is clamped to the array's capacity before indexing.
    // The line above shows the unclamped value, which can exceed the number of entries printed.
    const size_t count = page.memory_map_count < boot::memory_map_capacity
                             ? page.memory_map_count
                             : boot::memory_map_capacity;
    for (size_t i = 0; i < count; ++i) {
        const boot::memory_map_entry& entry = page.memory_map[i];
        put("memory_map.");
        put_decimal(i);
        put("=");
        put_hex(entry.region_base);
        put(",");
        put_hex(entry.region_size);
        put(",");
        put_hex(entry.region_kind);
        end_line();
    }
    report_decimal("alternative_memory_kib", page.alternative_memory_kib);
}

void report_screen(const boot::screen_information& screen) {
    report_decimal("screen.cursor_column", screen.cursor_column);
    report_decimal("screen.cursor_row", screen.cursor_row);
    report_hex("screen.text_video_mode", screen.text_video_mode);
    report_decimal("screen.text_mode_columns", screen.text_mode_columns);
    report_decimal("screen.text_mode_rows", screen.text_mode_rows);
    report_hex("screen.video_kind", screen.video_kind);
    report_hex("screen.framebuffer_base",
               joined(screen.framebuffer_base_high, screen.framebuffer_base_low));
    report_hex("screen.framebuffer_size", screen.framebuffer_size);
    report_decimal("screen.framebuffer_width", screen.framebuffer_width);
    report_decimal("screen.framebuffer_height", screen.framebuffer_height);
    report_decimal("screen.framebuffer_depth", screen.framebuffer_depth);
    report_decimal("screen.framebuffer_line_length", screen.framebuffer_line_length);
    report_hex("screen.framebuffer_capabilities", screen.framebuffer_capabilities);
}

void report_acpi_root(uint64_t address) {
    report_hex("acpi_root_pointer", address);
    if (address == 0)
        return;
    if (!identity_mapped(address, 8)) {
        report_word("acpi_root_signature", "unmapped");
        return;
    }
    const char* signature = at<char>(address);
    // The trailing blank is part of the 8-byte signature. The array has a ninth byte, its NUL,
    // which the loop leaves out.
    const char expected[] = "RSD PTR ";
    bool matches = true;
    for (size_t i = 0; i < 8; ++i)
        matches = matches && signature[i] == expected[i];
    report_word("acpi_root_signature", matches ? "valid" : "invalid");
}

void report_efi_information(const boot::efi_boot_information& efi) {
    put("efi_signature=");
    put_escaped(efi.firmware_loader_signature, sizeof efi.firmware_loader_signature);
    end_line();
    report_hex("efi_system_table",
               joined(efi.firmware_system_table_high, efi.firmware_system_table_low));
    report_hex("efi_memory_map", joined(efi.efi_memory_map_high, efi.efi_memory_map_low));
    report_hex("efi_memory_map_size", efi.efi_memory_map_size);
    report_hex("efi_descriptor_size", efi.efi_descriptor_size);
    report_hex("efi_descriptor_version", efi.efi_descriptor_version);
}

// Follows the linked list from its physical address until a next of 0, an unmapped record or the
// walk limit.
void report_setup_records(uint64_t address) {
    report_hex("setup_record_list", address);
    unsigned count = 0;
    for (; address != 0 && count < setup_record_walk_limit; ++count) {
        put("setup_record.");
        put_decimal(count);
        put("=");
        if (!identity_mapped(address, sizeof(boot::setup_record))) {
            put("unmapped");
            end_line();
            // Leaves before count is raised, so the unmapped record gets a line but is not
            // counted: if the second record is unmapped, setup_record.1 says so and
            // setup_record_count is 1.
            break;
        }
        const auto* record = at<boot::setup_record>(address);
        put_hex(record->kind);
        put(",");
        put_hex(record->length);
        end_line();
        if (record->kind == static_cast<uint32_t>(boot::setup_record_kind::pci_rom))
            report_pci_rom_record(count, address);
        // Not yet checked here; the next pass tests it for 0 and for being mapped before reading
        // through it.
        address = record->next;
    }
    report_decimal("setup_record_count", count);
}

} // namespace

namespace {

// The whole page as hex, so a test can check any byte a boot loader planted.
void report_page_bytes(const boot::boot_parameter_block& page) {
    put("boot_page_bytes=");
    put_hex_bytes(reinterpret_cast<const uint8_t*>(&page), sizeof page);
    end_line();
}

} // namespace

void report_boot_page(uint64_t boot_page_address, uint64_t physical_base) {
    report_hex("boot_params", boot_page_address);
    if (!identity_mapped(boot_page_address, sizeof(boot::boot_parameter_block))) {
        report_word("boot_params_mapped", "no");
        return;
    }
    // Refers to the page in place, so it may be formed only after the mapping check above.
    const auto& page = *at<boot::boot_parameter_block>(boot_page_address);
    const text_span command_line = report_command_line(page, physical_base);
    report_initrd(page);
    report_memory_map(page);
    report_screen(page.screen);
    report_hex("boot_loader_kind", page.header.boot_loader_kind);
    report_hex("boot_load_flags", page.header.boot_load_flags);
    report_acpi_root(page.acpi_root_pointer);
    report_efi_information(page.efi);
    report_efi_tables(page.efi, command_line);
    report_hex("secure_boot_state", page.secure_boot_state);
    report_decimal("edd_entry_count", page.edd_entry_count);
    report_decimal("mbr_signature_count", page.mbr_signature_count);
    report_setup_records(page.header.setup_record_list);
    report_page_bytes(page);
}

} // namespace testkernel
