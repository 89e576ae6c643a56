// Fuzz target for the payload unpacker: arbitrary bytes as the packed payload (its last four bytes
// the unpacked length), unpacked into an output area exactly as large as the callers make it, for
// a virtual base the first byte's low bits pick. With bit 3 of that byte the payload lies inside
// the output area, as the protocol roads without a randomised place lay it out: the loader's copy
// at the end of a buffer of required_memory_size bytes, as the build computes it for a payload it
// accepts (else at a distance bits 5 to 7 pick), and the running loader's extent in it.
// Everything but the payload and the area is poisoned for ASan, and a physical access outside the
// area aborts. A decoder error must reach the callback once and leave the bytes beyond the
// unpacked length as they were. Bit 4 of the first byte makes the callback for ELF-stage and
// relocation errors return, as the UEFI stub's does (else it is fatal_error): such an error must
// reach it once, and the unpacker must then give up.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/arch/physical_memory.h"
#include "boot/core/console.h"
#include "boot/core/heap.h"
#include "boot/unpack/unpack.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/sim_image_layout.h"
#include "tools/build_image/image_layout_rules.h"

// The simulation's definitions (tests/sim/sim_image_layout.cpp), writable there.
extern "C" uint8_t packed_kernel[];
extern "C" uint64_t kernel_relocation_span;

namespace {

// Keeps each run short: one output area of 2 MiB. Frames of several 8 MiB blocks are left to
// the unit tests.
constexpr uint32_t largest_unpacked_length = 0x100000;
constexpr size_t largest_area = 0x200000;
constexpr uint8_t untouched = 0xaa;
constexpr uint64_t watched_bytes = 0x10000; // an overrun would start at the unpacked length
constexpr uint8_t payload_inside_area = 8;

// The real loader's layout around its payload: packed_kernel, its code after it, the image's end
// (stack, heap and tables) 0x5a510 bytes on.
constexpr uint64_t packed_kernel_offset = 0x4cf, code_after_payload = 0x100;
constexpr uint64_t code_to_image_end = 0x5a510;

// One buffer for every run with the payload apart: a fresh mapping of megabytes per input would
// cost more than the run.
uint8_t* const separate_area = static_cast<uint8_t*>(std::malloc(largest_area));
uint8_t* area = nullptr;
uint64_t area_size = 0;

struct fatal_stop {};
int reports = 0;
int kernel_reports = 0;
constexpr uint8_t kernel_errors_return = 0x10;

// How far into the boot loader's buffer the loader's copy starts. A payload the build would
// refuse is placed where bits 5 to 7 of the flags say.
[[nodiscard]] uint64_t loader_copy_offset(const std::vector<uint8_t>& payload,
                                          const tools::loader_layout& loader, uint8_t flags) {
    const uint64_t refused_payload_offset = uint64_t{flags} >> 5 << 16;
    try {
        const uint64_t required =
            tools::required_memory_size(loader, tools::analyse_payload(payload, 0));
        return required - loader.image_end;
    } catch (const tools::image_error&) {
        return refused_payload_offset;
    } catch (const tools::elf_error&) {
        return refused_payload_offset;
    }
}

void poison(const void* start, uint64_t size) {
    ASAN_POISON_MEMORY_REGION(start, size);
}
void unpoison(const void* start, uint64_t size) {
    ASAN_UNPOISON_MEMORY_REGION(start, size);
}

} // namespace

void* arch::physical_window(uint64_t address, uint64_t size) {
    const auto start = reinterpret_cast<uint64_t>(area);
    fuzz::check(address >= start && size <= area_size && address - start <= area_size - size);
    return area + (address - start);
}
uint64_t arch::physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}
void boot::print_warning(const char*) {}
void boot::fatal_error(const char*) {
    throw fatal_stop{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 4 || size - 1 > sim::packed_kernel_capacity)
        return 0;
    const uint8_t flags = data[0];
    const std::vector<uint8_t> payload(data + 1, data + size);
    uint32_t unpacked_length;
    std::memcpy(&unpacked_length, payload.data() + payload.size() - 4, 4);
    if (unpacked_length > largest_unpacked_length)
        return 0;

    static const bool poisoned = [] {
        poison(sim::memory_around_packed_kernel, sim::memory_around_packed_kernel_size);
        return true;
    }();
    (void)poisoned;
    unpoison(packed_kernel, payload.size());
    sim::set_packed_kernel(payload, {.memory_footprint = 0});
    area_size = boot::kernel_output_area_size();
    // The build keeps every relocated field inside the output area.
    kernel_relocation_span = area_size >= 8 ? area_size - 8 : 0;
    sim::loader_extent_stand_in = {0xc22000, 0, 0};
    uint64_t payload_start = ~uint64_t{0}; // within the area
    if (flags & payload_inside_area) {
        tools::loader_layout loader{};
        loader.packed_kernel = packed_kernel_offset;
        loader.loader_code_start = packed_kernel_offset + payload.size() + code_after_payload;
        loader.image_end = loader.loader_code_start + code_to_image_end;
        const uint64_t copy = loader_copy_offset(payload, loader, flags);
        payload_start = copy + packed_kernel_offset;
        if (payload_start > sim::memory_below_packed_kernel) {
            poison(packed_kernel, payload.size());
            return 0;
        }
        area = packed_kernel - payload_start;
        const auto buffer = reinterpret_cast<uint64_t>(area);
        sim::loader_extent_stand_in = {loader.image_end, buffer + copy + loader.loader_code_start,
                                       buffer + copy + loader.image_end};
    } else {
        area = separate_area;
        unpoison(area, largest_area);
        poison(area + area_size, largest_area - area_size);
    }
    unpoison(area, area_size);
    const uint64_t watched_end = std::min<uint64_t>(area_size, unpacked_length + watched_bytes);
    for (uint64_t i = 0; i < watched_end; ++i)
        if (i < payload_start || i - payload_start >= payload.size())
            area[i] = i < unpacked_length ? 0 : untouched;
    const std::vector<uint8_t> watched(area + unpacked_length, area + watched_end);
    boot::loader_heap = {};
    reports = kernel_reports = 0;

    const uint64_t virtual_base = boot::kernel_link_address + (flags % 8) * 0x200000;
    const boot::unpack_error_callback report_kernel_error =
        flags & kernel_errors_return ? [](const char*) { ++kernel_reports; } : boot::fatal_error;
    try {
        const uint64_t result = boot::unpack_kernel_image(
            reinterpret_cast<uint64_t>(area), virtual_base, [](const char*) { ++reports; },
            report_kernel_error);
        fuzz::check(reports + kernel_reports == (result == boot::unpack_failed ? 1 : 0));
        if (reports != 0)
            fuzz::check(std::equal(watched.begin(), watched.end(), area + unpacked_length));
        // The unpacker's heap use, the program headers, is given back on every road out.
        fuzz::check(boot::loader_heap.outstanding == 0);
    } catch (const fatal_stop&) {
        fuzz::check(reports == 0 && kernel_reports == 0);
    }
    if (flags & payload_inside_area)
        poison(area, area_size);
    poison(packed_kernel, payload.size());
    return 0;
}
