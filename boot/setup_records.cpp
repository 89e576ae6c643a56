#include "setup_records.h"

#include <limits>

#include "arch/physical_memory.h"

namespace boot {

namespace {
uint64_t next_field(uint64_t address) {
    return arch::physical_read<uint64_t>(address);
}
} // namespace

bool setup_record_walk::visited_before(uint64_t address) const {
    // Lists are a handful of records long, so walking the visited prefix again is cheap, and it
    // needs no memory of its own.
    uint64_t earlier = first_;
    for (uint32_t i = 0; i < visited_; ++i, earlier = next_field(earlier))
        if (earlier == address)
            return true;
    return false;
}

bool setup_record_walk::next(setup_record_view& record) {
    const uint64_t address = next_;
    constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
    if (address == 0 || visited_ == setup_record_walk_limit || address > top - sizeof(setup_record))
        return false;
    const uint32_t length = arch::physical_read<uint32_t>(address + offsetof(setup_record, length));
    if (address + sizeof(setup_record) > top - length || visited_before(address)) {
        next_ = 0;
        return false;
    }
    record = {address, arch::physical_read<uint32_t>(address + offsetof(setup_record, kind)),
              length};
    next_ = next_field(address);
    ++visited_;
    return true;
}

} // namespace boot
