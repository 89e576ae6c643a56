#include "boot/core/setup_records.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"

namespace boot {

namespace {

uint64_t next_field(uint64_t address) {
    return arch::physical_read<uint64_t>(address);
}

// A record the walk may hand out: not the list's end, and its header and payload within the
// processor's reach (which also keeps them from wrapping past the top of the address space). A
// record out of reach ends the list as its end would, and is reported once the console is up.
bool walkable(uint64_t address, uint32_t address_bits) {
    if (address == 0)
        return false;
    if (!address_range_is_sound(address, sizeof(setup_record), address_bits)) {
        note_ignored_boot_address(ignored_boot_address::setup_record);
        return false;
    }
    const uint32_t length = arch::physical_read<uint32_t>(address + offsetof(setup_record, length));
    if (!address_range_is_sound(address, sizeof(setup_record) + uint64_t{length}, address_bits)) {
        note_ignored_boot_address(ignored_boot_address::setup_record);
        return false;
    }
    return true;
}

// The number of distinct records from `first` on. Brent's cycle detection finds the length of
// a cycle with two cursors and no table; the records before the cycle are then counted by
// running two cursors that length apart until they meet.
uint64_t distinct_records(uint64_t first, uint32_t address_bits) {
    if (!walkable(first, address_bits))
        return 0;
    uint64_t saved = first;
    uint64_t ahead = next_field(first);
    uint64_t reached = 1; // records from first up to, not including, `ahead`
    uint64_t cycle_length = 1;
    for (uint64_t power = 1; ahead != saved; ++cycle_length, ++reached) {
        if (!walkable(ahead, address_bits))
            return reached;
        if (cycle_length == power) {
            saved = ahead;
            power *= 2;
            cycle_length = 0;
        }
        ahead = next_field(ahead);
    }
    uint64_t behind = first;
    ahead = first;
    for (uint64_t i = 0; i < cycle_length; ++i)
        ahead = next_field(ahead);
    uint64_t before_cycle = 0;
    for (; behind != ahead; ++before_cycle) {
        behind = next_field(behind);
        ahead = next_field(ahead);
    }
    return before_cycle + cycle_length;
}

} // namespace

setup_record_walk::setup_record_walk(uint64_t first, uint32_t address_bits)
    : next_(first), remaining_(distinct_records(first, address_bits)) {}

bool setup_record_walk::next(setup_record_view& record) {
    if (remaining_ == 0)
        return false;
    --remaining_;
    const uint64_t address = next_;
    record = {address, arch::physical_read<uint32_t>(address + offsetof(setup_record, kind)),
              arch::physical_read<uint32_t>(address + offsetof(setup_record, length))};
    next_ = next_field(address);
    return true;
}

} // namespace boot
