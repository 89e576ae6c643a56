// The one walk over the boot page's setup-record list. The list comes from the boot loader or
// the firmware, so the walk hands out each record at most once, in list order: it ends at the
// list's ordinary end, at a record out of the processor's reach (boot_addresses.h), and after
// the last record not yet handed out when the list runs into a cycle. It needs no memory but its
// own few words and reads each record's header a small, fixed number of times.
#pragma once

#include <cstdint>

#include "boot/core/boot_addresses.h"
#include "boot/core/boot_params.h"

namespace boot {

// What the walk hands out: a record's physical address and its header fields.
struct setup_record_view {
    uint64_t address;
    uint32_t kind;
    uint32_t length; // payload bytes; the record spans [address, address + 16 + length)
};

class setup_record_walk {
  public:
    // Records count as within reach when they lie within `address_bits` of physical address (by
    // default the processor's width).
    explicit setup_record_walk(uint64_t first, uint32_t address_bits = physical_address_bits());

    // The next record of the list; false once the walk has ended.
    [[nodiscard]] bool next(setup_record_view& record);

    // Once the walk has ended: whether the link behind the last record handed out (or the list's
    // head, when none was) is not 0, but leads out of reach or back into the list. A writer that
    // appends to the list replaces that link.
    [[nodiscard]] bool list_goes_on() const { return remaining_ == 0 && next_ != 0; }

  private:
    uint64_t next_;
    uint64_t remaining_; // distinct records of the list not yet handed out
};

} // namespace boot
