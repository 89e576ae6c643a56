// The simulated firmware's memory: a page ledger over an arena of real host memory (so code under
// test can write what it allocates), pool allocations carved from it, regions outside the arena
// that only show in the memory map, and the memory map built from all of them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "uefi/status.h"
#include "uefi/tables.h"

namespace sim_uefi {

struct allocation {
    uint64_t pages;
    uint32_t type;      // efistub::efi_memory_type or an OEM/OS value
    bool pool;          // AllocatePool: freed only by FreePool
    uint64_t pool_size; // bytes asked for, for pool allocations
};

struct memory_region {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    uint64_t attribute;
};

inline constexpr uint64_t arena_attribute = efistub::efi_memory_uc | efistub::efi_memory_wc |
                                            efistub::efi_memory_wt | efistub::efi_memory_wb;

class memory_ledger {
  public:
    // Pages [start, start + pages * 4096) are allocatable conventional memory; everything
    // allocated earlier is forgotten.
    void reset(uint64_t start, uint64_t pages);

    // AllocatePages: any pages (highest fit), at most `address` (the highest allowed byte), or
    // exactly at `address`. On success `address` holds the start.
    [[nodiscard]] efistub::efi_status allocate_pages(efistub::efi_allocate_type how, uint32_t type,
                                                     uint64_t pages, uint64_t& address);
    // FreePages: the range must lie within one page allocation (partial frees split it).
    [[nodiscard]] efistub::efi_status free_pages(uint64_t address, uint64_t pages);
    [[nodiscard]] efistub::efi_status allocate_pool(uint32_t type, uint64_t size,
                                                    uint64_t& address);
    [[nodiscard]] efistub::efi_status free_pool(uint64_t address);

    // A range outside the arena, shown in the map but never allocated from (MMIO, reserved ...).
    void add_region(const memory_region& region);

    // The memory map in address order, adjacent ranges of one type and attribute merged.
    [[nodiscard]] std::vector<memory_region> memory_map() const;

    [[nodiscard]] const std::map<uint64_t, allocation>& allocations() const { return taken; }
    // Pool blocks allocated and not yet freed.
    [[nodiscard]] uint32_t pool_blocks() const;
    [[nodiscard]] uint64_t arena_start() const { return start; }
    [[nodiscard]] uint64_t arena_end() const { return end; }

  private:
    [[nodiscard]] bool range_free(uint64_t first, uint64_t length) const;
    [[nodiscard]] bool highest_fit(uint64_t length, uint64_t limit_end, uint64_t& found) const;

    uint64_t start = 0;
    uint64_t end = 0;
    std::map<uint64_t, allocation> taken; // by start address
    std::vector<memory_region> outside;
};

} // namespace sim_uefi
