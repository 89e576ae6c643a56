// The one walk over the boot page's setup-record list. The list comes from the boot loader or
// the firmware, so the walk is bounded: it ends at a record already visited (a cycle), at a
// record whose end would pass the top of the address space, and after setup_record_walk_limit
// records, as well as at the list's ordinary end.
#pragma once

#include <cstdint>

#include "boot_params.h"

namespace boot {

inline constexpr uint32_t setup_record_walk_limit = 256;

// What the walk hands out: a record's physical address and its header fields.
struct setup_record_view {
    uint64_t address;
    uint32_t kind;
    uint32_t length; // payload bytes; the record spans [address, address + 16 + length)
};

class setup_record_walk {
  public:
    explicit setup_record_walk(uint64_t first) : first_(first), next_(first) {}

    // The next record of the list; false once the walk has ended.
    [[nodiscard]] bool next(setup_record_view& record);

  private:
    [[nodiscard]] bool visited_before(uint64_t address) const;

    uint64_t first_;
    uint64_t next_;
    uint32_t visited_ = 0;
};

} // namespace boot
