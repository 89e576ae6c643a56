// The firmware's memory map as one self-contained pool record, and the one walk over its
// descriptors that every reader of a firmware-written map uses.
#pragma once

#include <cstdint>

#include "uefi/status.h"
#include "uefi/tables.h"

namespace efistub {

// Handed to the kernel as a configuration table, so the layout is fixed; the fields are 64 bits
// wide on 32-bit firmware too.
struct efi_memory_map_record {
    uint64_t map_size;        // bytes of descriptors the firmware returned
    uint64_t descriptor_size; // the firmware's stride, at least the published descriptor's size
    uint32_t descriptor_version;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t buffer_size; // bytes available for descriptors
    uint8_t descriptors[];
};
static_assert(sizeof(efi_memory_map_record) == 40);

// Descriptors the record has room for beyond those the size query reported: the growth of the
// map through the record's own allocation and later allocations.
inline constexpr uint64_t memory_map_spare_descriptors = 8;

// GetMemoryMap without a buffer, answering the map's bytes and its stride (a stride below the
// published descriptor's counts as that). Returns the firmware's status, EFI_BUFFER_TOO_SMALL
// when it reported the size.
[[nodiscard]] efi_status query_memory_map_size(uint64_t* size, uint64_t* descriptor_size);

// Reads the current memory map into a new pool record. Installed (`install` true) as the
// memory-map configuration table in ACPI-reclaimable memory, otherwise loader data that the
// caller frees with FreePool. EFI_LOAD_ERROR when the size query does not answer
// EFI_BUFFER_TOO_SMALL; any other failure is returned with the table withdrawn and the record
// released.
[[nodiscard]] efi_status get_efi_memory_map_record(efi_memory_map_record** record, bool install);

// Frees a record; an installed one is first withdrawn as a configuration table.
void release_efi_memory_map_record(efi_memory_map_record* record, bool installed);

// GetMemoryMap into `record` again: all of its buffer, the same five outputs.
[[nodiscard]] efi_status refresh_efi_memory_map_record(efi_memory_map_record& record);

// The descriptors of a map the firmware wrote, in its order. The walk ends at the map's end, before
// a descriptor that would reach past it, at once when the stride is smaller than the published
// descriptor, and at a descriptor whose range does not fit in 64 bits.
class memory_descriptor_walk {
  public:
    memory_descriptor_walk(uint64_t descriptors, uint64_t map_size, uint64_t descriptor_size);
    explicit memory_descriptor_walk(const efi_memory_map_record& record);

    // The next descriptor; false once the walk has ended.
    [[nodiscard]] bool next(efi_memory_descriptor*& descriptor);

  private:
    uint64_t next_;
    uint64_t end_;
    uint64_t stride_;
};

// Bytes a descriptor covers: its pages × 4096.
[[nodiscard]] inline uint64_t descriptor_bytes(const efi_memory_descriptor& d) {
    return d.number_of_pages * efi_page_size;
}

} // namespace efistub
