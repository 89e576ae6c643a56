/*
 * Turns simulated physical addresses into host pointers and back, over one global model that is
 * filled through map() and attach(). physical_window() and probe_physical_byte() both resolve
 * through at(), which tries attached objects, then mapped ranges, then the identity map if it is
 * enabled. An address that none of them covers raises unmapped_access, which the probe turns into
 * a false result.
 */
#include "tests/sim/sim_physical_memory.h"

#include <cstdio>

#include "boot/arch/physical_memory.h"

namespace sim {

namespace {
physical_memory_model memory;
}

physical_memory_model& physical_memory() {
    return memory;
}
void reset_physical_memory() {
    memory = physical_memory_model{};
}

uint8_t* physical_memory_model::map(uint64_t base, uint64_t size) {
    auto& bytes = ranges[base];
    // Mapping the same base again resizes and zeroes that range, so host pointers taken from it
    // earlier must not be used afterwards.
    bytes.assign(size, 0);
    return bytes.data();
}

void physical_memory_model::attach(uint64_t base, void* host, uint64_t size) {
    attached[base] = {static_cast<uint8_t*>(host), size};
}

uint8_t* physical_memory_model::at(uint64_t address, uint64_t size) {
    // The entry before upper_bound has the nearest base at or below the address: with bases 0x1000
    // and 0x5000, address 0x1800 gives base 0x1000 and offset 0x800.
    if (auto it = attached.upper_bound(address); it != attached.begin()) {
        --it;
        const uint64_t offset = address - it->first;
        // Comparing the size with the room left avoids a sum that could wrap. The access must fit
        // whole in one entry; neighbouring entries are not joined.
        if (offset <= it->second.second && size <= it->second.second - offset)
            return it->second.first + offset;
    }
    auto it = ranges.upper_bound(address);
    if (it != ranges.begin()) {
        --it;
        const uint64_t offset = address - it->first;
        if (offset <= it->second.size() && size <= it->second.size() - offset)
            return it->second.data() + offset;
    }
    if (identity_outside_ranges)
        return reinterpret_cast<uint8_t*>(address);
    char text[96];
    std::snprintf(text, sizeof text, "access to unmapped physical memory at %#llx (+%#llx)",
                  static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
    throw unmapped_access(text);
}

} // namespace sim

namespace arch {

void* physical_window(uint64_t address, uint64_t size) {
    return sim::physical_memory().at(address, size);
}

uint64_t physical_address_of(const void* object) {
    const auto* p = static_cast<const uint8_t*>(object);
    for (auto& [base, host] : sim::physical_memory().attached)
        if (p >= host.first && p < host.first + host.second)
            return base + static_cast<uint64_t>(p - host.first);
    for (auto& [base, bytes] : sim::physical_memory().ranges)
        if (p >= bytes.data() && p < bytes.data() + bytes.size())
            return base + static_cast<uint64_t>(p - bytes.data());
    return reinterpret_cast<uint64_t>(object);
}

// Memory outside every mapped range is what the page tables do not map.
bool probe_physical_byte(uint64_t address, uint8_t& value) {
    try {
        value = *sim::physical_memory().at(address, 1);
        return true;
    } catch (const sim::unmapped_access&) {
        return false;
    }
}

uint64_t probe_resume_address(uint64_t rip) {
    const auto& probe = sim::physical_memory().probe_site;
    // A load address of 0 means no probe site is set, so a rip of 0 never matches.
    return rip == probe.load && probe.load != 0 ? probe.resume : 0;
}

} // namespace arch
