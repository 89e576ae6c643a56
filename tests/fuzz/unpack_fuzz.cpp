// Fuzz target for the payload unpacker: arbitrary bytes as the packed payload (its last four bytes
// the unpacked length), unpacked into an output area exactly as large as the callers make it, for
// a virtual base the first byte picks. The bytes beyond the payload and beyond the area are
// poisoned for ASan, and a physical access outside the area aborts. A decoder error must reach the
// callback once and leave the bytes beyond the unpacked length as they were.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/physical_memory.h"
#include "console.h"
#include "fuzz_check.h"
#include "heap.h"
#include "sim/sim_image_layout.h"
#include "unpack.h"

// The simulation's definitions (tests/sim/sim_image_layout.cpp), writable there.
extern "C" uint8_t packed_kernel[];
extern "C" uint64_t kernel_relocation_span;
constexpr size_t packed_kernel_room = 16 << 20;

namespace {

constexpr uint64_t output_address = 0x4000000;
// Keeps each run short: one output area of 2 MiB. Frames of several 8 MiB blocks are left to
// the unit tests.
constexpr uint32_t largest_unpacked_length = 0x100000;
constexpr size_t largest_area = 0x200000;
constexpr uint8_t untouched = 0xaa;
constexpr uint64_t watched_bytes = 0x10000; // an overrun would start at the unpacked length

// One buffer for every run: a fresh mapping of megabytes per input would cost more than the run.
uint8_t* const area = static_cast<uint8_t*>(std::malloc(largest_area));
uint64_t area_size = 0;

struct fatal_stop {};
int reports = 0;

} // namespace

void* arch::physical_window(uint64_t address, uint64_t size) {
    fuzz::check(address >= output_address && size <= area_size &&
                address - output_address <= area_size - size);
    return area + (address - output_address);
}
uint64_t arch::physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}
void boot::print_warning(const char*) {}
void boot::fatal_error(const char*) {
    throw fatal_stop{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 4 || size - 1 > packed_kernel_room)
        return 0;
    const std::vector<uint8_t> payload(data + 1, data + size);
    uint32_t unpacked_length;
    std::memcpy(&unpacked_length, payload.data() + payload.size() - 4, 4);
    if (unpacked_length > largest_unpacked_length)
        return 0;

    ASAN_UNPOISON_MEMORY_REGION(packed_kernel, payload.size());
    sim::set_packed_kernel(payload, {.memory_footprint = 0});
    ASAN_POISON_MEMORY_REGION(packed_kernel + payload.size(), packed_kernel_room - payload.size());
    area_size = boot::kernel_output_area_size();
    // The build keeps every relocated field inside the output area.
    kernel_relocation_span = area_size >= 8 ? area_size - 8 : 0;
    ASAN_UNPOISON_MEMORY_REGION(area, area_size);
    ASAN_POISON_MEMORY_REGION(area + area_size, largest_area - area_size);
    const uint64_t watched_end = std::min<uint64_t>(area_size, unpacked_length + watched_bytes);
    std::fill(area, area + unpacked_length, 0);
    std::fill(area + unpacked_length, area + watched_end, untouched);
    boot::loader_heap = {};
    reports = 0;

    const uint64_t virtual_base = boot::kernel_link_address + (data[0] % 8) * 0x200000;
    try {
        const uint64_t result =
            boot::unpack_kernel_image(output_address, virtual_base, [](const char*) { ++reports; });
        fuzz::check(reports == (result == boot::unpack_failed ? 1 : 0));
        if (result == boot::unpack_failed)
            fuzz::check(std::all_of(area + unpacked_length, area + watched_end,
                                    [](uint8_t byte) { return byte == untouched; }));
    } catch (const fatal_stop&) {
        fuzz::check(reports == 0);
    }
    return 0;
}
