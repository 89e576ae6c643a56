#include "efistub/handover/pci_rom_records.h"

#include <cstddef>

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/handle_list.h"
#include "efistub/handover/setup_record_list.h"
#include "efistub/messages/messages.h"
#include "uefi/guids.h"
#include "uefi/pci_io.h"
#include "uefi/tables.h"

namespace efistub {

namespace {

// The identifiers read from configuration space into the record, with the error of each.
struct identifier_field {
    uint32_t configuration_offset;
    uint32_t record_offset;
    char failure[48];
};
constexpr identifier_field identifier_fields[] = {
    {0, offsetof(boot::pci_rom_record, vendor_identifier),
     MESSAGE_ERROR("Failed to read rom->vendor\n")},
    {2, offsetof(boot::pci_rom_record, device_identifier),
     MESSAGE_ERROR("Failed to read rom->devid\n")},
};

// Pci.Read of one 16-bit word of configuration space into `destination`.
efi_status read_configuration_word(uint64_t pci, uint32_t offset, uint64_t destination) {
    return call_protocol(pci, pci_io_pci_read, efi_pci_io_width_uint16, offset, uint64_t{1},
                         destination);
}

// The record of the device on `handle`, or null when it is skipped.
boot::pci_rom_record* copy_rom(uint64_t handle) {
    uint64_t pci = 0;
    if (!handle_protocol(handle, pci_io_protocol_guid, &pci) || pci == 0)
        return nullptr;
    const uint64_t rom_size = read_member(pci, pci_io_rom_size);
    const uint64_t rom_image = read_member(pci, pci_io_rom_image);
    if (rom_size == 0 || rom_size > pci_rom_size_limit || rom_image == 0)
        return nullptr;

    uint64_t address = 0;
    if (call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                          sizeof(boot::pci_rom_record) + rom_size,
                          efi_out{&address}) != efi_success) {
        log_message(MESSAGE_ERROR("Failed to allocate memory for 'rom'\n"));
        return nullptr;
    }
    auto* rom = reinterpret_cast<boot::pci_rom_record*>(address);
    boot::fill_bytes(rom, 0, sizeof *rom);
    rom->kind = static_cast<uint32_t>(boot::setup_record_kind::pci_rom);
    rom->length = static_cast<uint32_t>(rom_size + boot::pci_rom_record_overhead);
    rom->rom_size = rom_size;

    for (const identifier_field& field : identifier_fields) {
        if (read_configuration_word(pci, field.configuration_offset,
                                    address + field.record_offset) != efi_success) {
            log_message(field.failure);
            free_pool(address);
            return nullptr;
        }
    }
    // UINTNs: on 32-bit firmware their high halves stay 0.
    uint64_t segment = 0;
    uint64_t bus = 0;
    uint64_t device = 0;
    uint64_t function = 0;
    if (call_protocol(pci, pci_io_get_location, efi_out{&segment}, efi_out{&bus}, efi_out{&device},
                      efi_out{&function}) != efi_success) {
        free_pool(address);
        return nullptr;
    }
    rom->pci_segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    boot::memcpy(rom->rom_image, reinterpret_cast<const void*>(rom_image), rom_size);
    return rom;
}

} // namespace

void install_pci_rom_records(boot::boot_parameter_block* page) {
    handle_list handles;
    const handle_search search = find_handles(pci_io_protocol_guid, &handles);
    if (search == handle_search::no_memory)
        log_message(MESSAGE_ERROR("Failed to allocate memory for 'pci_handle'\n"));
    if (search != handle_search::found)
        return; // no PCI I/O handles, or none to be had

    setup_record_appender list(page);
    for (uint64_t i = 0; i < handles.count; ++i) {
        boot::pci_rom_record* rom = copy_rom(handle_at(handles, i));
        if (rom != nullptr)
            list.append(reinterpret_cast<boot::setup_record*>(rom));
    }
    free_handle_list(handles);
}

} // namespace efistub
