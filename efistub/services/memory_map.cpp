#include "efistub/services/memory_map.h"

#include "efistub/firmware/firmware_call.h"
#include "uefi/guids.h"

namespace efistub {

namespace {

uint64_t address_of(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

// GetMemoryMap into the record's buffer. On 32-bit firmware the size, key and stride are
// UINTNs: the call layer clears their high halves, so the 64-bit fields read as what was
// written.
efi_status fetch_memory_map(efi_memory_map_record& record) {
    record.map_size = record.buffer_size;
    return call_boot_service(boot_service::get_memory_map, efi_in_out{&record.map_size},
                             record.descriptors, efi_out{&record.map_key},
                             efi_out{&record.descriptor_size}, &record.descriptor_version);
}

} // namespace

efi_status query_memory_map_size(uint64_t* size, uint64_t* descriptor_size) {
    *size = 0;
    uint64_t key = 0;
    uint32_t version = 0;
    const efi_status status =
        call_boot_service(boot_service::get_memory_map, efi_in_out{size}, nullptr, efi_out{&key},
                          efi_out{descriptor_size}, &version);
    // A stride the firmware did not report counts as the published descriptor's, which leaves
    // room for no fewer spare descriptors.
    if (*descriptor_size < sizeof(efi_memory_descriptor))
        *descriptor_size = sizeof(efi_memory_descriptor);
    return status;
}

efi_status get_efi_memory_map_record(efi_memory_map_record** result, bool install) {
    uint64_t size = 0;
    uint64_t descriptor_size = 0;
    if (query_memory_map_size(&size, &descriptor_size) != efi_buffer_too_small)
        return efi_load_error;
    const uint64_t capacity = size + memory_map_spare_descriptors * descriptor_size;

    uint64_t buffer = 0;
    efi_status status =
        call_boot_service(boot_service::allocate_pool,
                          install ? efi_memory_type::acpi_reclaim : efi_memory_type::loader_data,
                          sizeof(efi_memory_map_record) + capacity, efi_out{&buffer});
    if (status != efi_success)
        return status;
    auto* record = reinterpret_cast<efi_memory_map_record*>(buffer);
    if (install) {
        status = call_boot_service(boot_service::install_configuration_table,
                                   &memory_map_table_guid, record);
        if (status != efi_success) {
            release_efi_memory_map_record(record, false);
            return status;
        }
    }
    record->buffer_size = capacity;
    status = fetch_memory_map(*record);
    if (status != efi_success) {
        release_efi_memory_map_record(record, install);
        return status;
    }
    *result = record;
    return efi_success;
}

void release_efi_memory_map_record(efi_memory_map_record* record, bool installed) {
    if (installed)
        static_cast<void>(call_boot_service(boot_service::install_configuration_table,
                                            &memory_map_table_guid, nullptr));
    free_pool(record);
}

efi_status refresh_efi_memory_map_record(efi_memory_map_record& record) {
    return fetch_memory_map(record);
}

memory_descriptor_walk::memory_descriptor_walk(uint64_t descriptors, uint64_t map_size,
                                               uint64_t descriptor_size)
    : next_(descriptors), end_(descriptors + map_size), stride_(descriptor_size) {
    // A stride too small for a descriptor, or a map that wraps the address space, has nothing
    // that can be read safely.
    if (stride_ < sizeof(efi_memory_descriptor) || end_ < next_) {
        end_ = next_;
        stride_ = sizeof(efi_memory_descriptor);
    }
}

memory_descriptor_walk::memory_descriptor_walk(const efi_memory_map_record& record)
    : memory_descriptor_walk(address_of(record.descriptors), record.map_size,
                             record.descriptor_size) {}

bool memory_descriptor_walk::next(efi_memory_descriptor*& descriptor) {
    if (end_ - next_ < stride_)
        return false;
    auto* d = reinterpret_cast<efi_memory_descriptor*>(next_);
    const bool bytes_fit = d->number_of_pages <= (~uint64_t{0} >> 12);
    if (!bytes_fit || descriptor_bytes(*d) > ~d->physical_start) {
        end_ = next_;
        return false;
    }
    next_ += stride_;
    descriptor = d;
    return true;
}

} // namespace efistub
