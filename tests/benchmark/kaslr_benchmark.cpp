// Cost of the physical slot walk on a large machine description (128 E820 entries, 2048 immovable
// regions, 32 setup records) against a small one (8 entries, none of either), and with 300 and
// 3000 setup records in usable memory, where the cost grows in step with the records. The walk is
// what grows with the description; the rest of the choice is a fixed number of steps.
#include <benchmark/benchmark.h>

#include <cstring>

#include "boot/core/acpi.h"
#include "boot/core/boot_params.h"
#include "boot/placement/kaslr.h"
#include "tests/sim/sim_physical_memory.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t page_address = 0x90000;
constexpr uint64_t records_address = 0xa0000;

boot::boot_parameter_block* machine(int entries, int records) {
    sim::reset_physical_memory();
    auto* page = reinterpret_cast<boot::boot_parameter_block*>(
        sim::physical_memory().map(page_address, 4096));
    page->memory_map_count = static_cast<uint8_t>(entries);
    for (int i = 0; i < entries; ++i)
        page->memory_map[i] = {uint64_t(i) * 256 * MiB, 200 * MiB, 1};
    uint8_t* area = sim::physical_memory().map(records_address, 0x1000 + uint64_t(records) * 64);
    for (int i = 0; i < records; ++i) {
        auto* record = reinterpret_cast<boot::setup_record*>(area + i * 64);
        record->kind = 1;
        record->length = 16;
        record->next = i + 1 < records ? records_address + (i + 1) * 64 : 0;
    }
    page->header.setup_record_list = records ? records_address : 0;
    boot::active_boot_parameters = page;
    return page;
}

void walk(benchmark::State& state) {
    const int entries = int(state.range(0));
    const int immovable = int(state.range(1));
    const int records = int(state.range(2));
    boot::boot_parameter_block* page = machine(entries, records);
    for (int i = 0; i < immovable; ++i)
        boot::immovable_regions[i] = {uint64_t(i) * 64 * MiB, 60 * MiB};
    for (auto _ : state) {
        boot::slot_range_count = 0;
        boot::total_slots = 0;
        boot::immovable_region_count = immovable;
        boot::physical_placement_limit = 1ull << 46;
        std::memset(boot::avoided_regions, 0, sizeof boot::avoided_regions);
        for (int i = 0; i < page->memory_map_count; ++i) {
            const auto& e = page->memory_map[i];
            if (boot::scan_memory_region({e.region_base, e.region_size}, 16 * MiB, 36 * MiB))
                break;
        }
        benchmark::DoNotOptimize(boot::slot_for_random(12345));
    }
    state.counters["slots"] = double(boot::total_slots);
}

} // namespace

BENCHMARK(walk)
    ->Args({8, 0, 0})
    ->Args({128, 0, 0})
    ->Args({128, 2048, 0})
    ->Args({128, 2048, 32})
    ->Args({8, 0, 300})
    ->Args({8, 0, 3000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
