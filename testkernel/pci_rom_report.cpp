/*
 * Prints one line for a ROM setup record: its identifying fields, the ROM's size and its first two
 * bytes, or "unmapped" when the record is out of reach.
 */
#include "testkernel/pci_rom_report.h"

#include "boot/core/boot_params.h"
#include "testkernel/identity_map.h"
#include "testkernel/report.h"

namespace testkernel {

void report_pci_rom_record(unsigned index, uint64_t address) {
    put("pci_rom.");
    put_decimal(index);
    put("=");
    // The 2 covers the image bytes read at the end, which follow the fixed fields.
    if (!identity_mapped(address, sizeof(boot::pci_rom_record) + 2)) {
        put("unmapped");
        end_line();
        return;
    }
    // Bytes 0x55, 0xaa print as 0xaa55; a ROM too short to hold both prints 0.
    const auto* rom = reinterpret_cast<const boot::pci_rom_record*>(address);
    const uint64_t fields[] = {
        rom->vendor_identifier, rom->device_identifier, rom->pci_segment, rom->bus, rom->device,
        rom->function,          rom->rom_size};
    for (const uint64_t field : fields) {
        put_hex(field);
        put(",");
    }
    // The ROM's first two bytes: 0xaa55 marks an option ROM image.
    put_hex(rom->rom_size >= 2 ? uint64_t{rom->rom_image[0]} | uint64_t{rom->rom_image[1]} << 8
                               : 0);
    end_line();
}

} // namespace testkernel
