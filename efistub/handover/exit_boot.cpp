#include "efistub/handover/exit_boot.h"

#include "boot/core/console.h"
#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/e820_conversion.h"
#include "efistub/handover/setup_record_list.h"
#include "efistub/options/stub_options.h"
#include "efistub/services/pci_bus_master.h"

namespace efistub {

namespace {

uint64_t address_of(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

// The map may grow between the size query and the final read by the extension's own allocation,
// the drivers the PCI shutdown disconnects, and the record's allocation and installation.
constexpr uint64_t growth_before_final_map = 8;

constexpr uint32_t alternative_memory_kib = 0x8000;

// Once ExitBootServices has been called the firmware serves nothing but the memory map and the
// exit itself: neither its console nor Exit is left. The loader's serial console, when the
// command line names one, still tells why the boot stops.
[[noreturn]] void halt_after_exit_attempt() {
    boot::start_console_for_fault_report();
    boot::fatal_error("EFI stub: ERROR: exit_boot() failed!");
}

} // namespace

efi_status exit_boot_services_retry(uint64_t handle, exit_boot_context& context,
                                    exit_boot_callback callback) {
    if (efi_disable_early_pci_dma)
        disable_pci_bus_mastering();

    efi_memory_map_record* record = nullptr;
    efi_status status = get_efi_memory_map_record(&record, true);
    if (status != efi_success)
        return status;
    status = callback(*record, context);
    if (status != efi_success) {
        release_efi_memory_map_record(record, true);
        return status;
    }
    status = call_boot_service(boot_service::exit_boot_services, handle, record->map_key);
    if (status == efi_invalid_parameter) {
        // The map changed after it was read. From here on the firmware allows nothing but
        // GetMemoryMap and ExitBootServices: the record stays, installed.
        status = refresh_efi_memory_map_record(*record);
        if (status == efi_success)
            status = callback(*record, context);
        if (status == efi_success)
            status = call_boot_service(boot_service::exit_boot_services, handle, record->map_key);
    }
    if (status != efi_success)
        halt_after_exit_attempt();
    return efi_success;
}

efi_status fill_efi_boot_information(const efi_memory_map_record& record,
                                     exit_boot_context& context) {
    if (e820_entry_count(record) > boot::memory_map_capacity + context.extension_entries)
        return efi_buffer_too_small;
    boot::efi_boot_information& info = *context.efi_information;
    boot::memcpy(info.firmware_loader_signature, firmware_64bit() ? "EL64" : "EL32", 4);
    info.firmware_system_table_low = static_cast<uint32_t>(efi_system_table);
    info.firmware_system_table_high = static_cast<uint32_t>(efi_system_table >> 32);
    info.efi_descriptor_size = static_cast<uint32_t>(record.descriptor_size);
    info.efi_descriptor_version = record.descriptor_version;
    const uint64_t descriptors = address_of(record.descriptors);
    info.efi_memory_map_low = static_cast<uint32_t>(descriptors);
    info.efi_memory_map_high = static_cast<uint32_t>(descriptors >> 32);
    info.efi_memory_map_size = static_cast<uint32_t>(record.map_size);
    return efi_success;
}

efi_status exit_boot(uint64_t handle, boot::boot_parameter_block* page) {
    exit_boot_context context{page, &page->efi, 0};

    uint64_t size = 0;
    uint64_t descriptor_size = 0;
    efi_status status = query_memory_map_size(&size, &descriptor_size);
    if (status != efi_buffer_too_small)
        return status == efi_success ? efi_unsupported : status;

    // Room for every descriptor the final map can have: the record holds the map as it is then
    // with its spare descriptors, and no more.
    const uint64_t room =
        size / descriptor_size + growth_before_final_map + memory_map_spare_descriptors;
    boot::setup_record* extension = nullptr;
    uint64_t extension_size = 0;
    if (room > boot::memory_map_capacity) {
        context.extension_entries = room - boot::memory_map_capacity;
        extension_size =
            context.extension_entries * sizeof(boot::memory_map_entry) + sizeof(boot::setup_record);
        uint64_t buffer = 0;
        status = call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                   extension_size, efi_out{&buffer});
        if (status != efi_success)
            return status;
        extension = reinterpret_cast<boot::setup_record*>(buffer);
    }

    status = exit_boot_services_retry(handle, context, fill_efi_boot_information);
    if (status != efi_success)
        return status;

    page->alternative_memory_kib = alternative_memory_kib;
    uint64_t written = 0;
    if (efi_map_to_e820(page, extension, extension_size, &written) != efi_success)
        halt_after_exit_attempt();
    page->memory_map_count = static_cast<uint8_t>(
        written < boot::memory_map_capacity ? written : boot::memory_map_capacity);
    if (written > boot::memory_map_capacity) {
        extension->next = 0;
        extension->kind = static_cast<uint32_t>(boot::setup_record_kind::memory_map_extension);
        extension->length = static_cast<uint32_t>((written - boot::memory_map_capacity) *
                                                  sizeof(boot::memory_map_entry));
        setup_record_appender(page).append(extension);
    }
    return efi_success;
}

} // namespace efistub
