// The kernel's random slot on both forms of the simulated firmware, over memory maps the test
// writes itself: which slots exist, that each random value picks the slot it scales to, and that
// the map is freed and nothing else stays allocated on every path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efistub/firmware/firmware_call.h"
#include "efistub/options/stub_options.h"
#include "efistub/placement/random_slot.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint32_t conventional = uint32_t(efi_memory_type::conventional);
constexpr uint64_t kernel_size = 6 * MiB;

// A memory range in bytes; serve_map turns the size into the 4096-byte pages that firmware
// reports.
struct descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t bytes;
    uint64_t attribute = 0;
};

class random_slot : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        efi_nosoftreserve = 0;
        // GetMemoryMap answers with `map`; AllocatePages at an address is granted and noted.
        fw.script_call(boot_service::get_memory_map,
                       [this](const sim_uefi::call& c) -> std::optional<efi_status> {
                           return serve_map(c.arguments);
                       });
        // The request is noted and answered without taking memory from the simulated firmware.
        // That is why place() can demand that no allocation is left, even after a success.
        fw.script_call(boot_service::allocate_pages,
                       [this](const sim_uefi::call& c) -> std::optional<efi_status> {
                           EXPECT_EQ(c.arguments[0], uint64_t(efi_allocate_type::address));
                           // Keeps the memory type, the address read through the in/out pointer,
                           // and the page count as bytes. The address is 64 bits wide on 32-bit
                           // firmware too.
                           granted.push_back({c.arguments[1],
                                              *reinterpret_cast<uint64_t*>(c.arguments[3]),
                                              c.arguments[2] * 4096});
                           return refusal;
                       });
    }
    void TearDown() override { efi_nosoftreserve = 0; }

    efi_status serve_map(const std::vector<uint64_t>& a) {
        if (size_query_answer)
            return *size_query_answer;
        const uint64_t needed = map.size() * stride;
        // Read before the next line overwrites it: the same variable carries the buffer size in
        // and the needed size out.
        const uint64_t offered = fw.read_uintn(a[0]);
        fw.write_uintn(a[0], needed);
        fw.write_uintn(a[3], stride);
        if (offered < needed)
            return efi_buffer_too_small;
        // Entries lie `stride` bytes apart, 48 by default, while a descriptor is 40 bytes long.
        // Code that steps by sizeof instead of the reported size would misread the map from the
        // second entry on.
        for (size_t i = 0; i < map.size(); ++i) {
            const efi_memory_descriptor d{map[i].type, map[i].start, 0x5a5a, map[i].bytes / 4096,
                                          map[i].attribute};
            std::memcpy(reinterpret_cast<void*>(a[1] + i * stride), &d, sizeof d);
        }
        fw.write_uintn(a[2], 7);
        *reinterpret_cast<uint32_t*>(a[4]) = 1;
        return efi_success;
    }

    struct placed {
        efi_status status;
        uint64_t address;
    };
    placed place(uint64_t random, uint64_t alloc_max = ~uint64_t{0}, uint64_t size = kernel_size,
                 uint64_t align = 2 * MiB, uint64_t alloc_min = 16 * MiB) {
        placed result{~efi_status{0}, 0xdead};
        fw.run([&] {
            // A value that is no page address, so a failed call that still writes the address is
            // seen.
            uint64_t address = 0xdead;
            result.status = allocate_at_random_slot(
                size, align, &address, random, efi_memory_type::loader_code, alloc_min, alloc_max);
            result.address = address;
        });
        EXPECT_TRUE(fw.memory().allocations().empty()) << "the map record is not freed";
        return result;
    }

    struct grant {
        uint64_t type;
        uint64_t address;
        uint64_t bytes;
    };

    std::vector<descriptor> map;
    uint32_t stride = 48;
    std::optional<efi_status> refusal = efi_success;
    std::optional<efi_status> size_query_answer;
    std::vector<grant> granted;
};

// Every slot of `map` in map order, found the slow way: each aligned address in range whose
// whole kernel fits in one suitable descriptor.
std::vector<uint64_t> every_slot(const std::vector<descriptor>& map, uint64_t alloc_max,
                                 bool only_mirrored) {
    std::vector<uint64_t> slots;
    for (const descriptor& d : map) {
        // Hot-pluggable memory is out in any case; memory marked efi_memory_sp counts when
        // nosoftreserve is set.
        const bool suitable = d.type == conventional &&
                              (d.attribute & efi_memory_hot_pluggable) == 0 &&
                              ((d.attribute & efi_memory_sp) == 0 || efi_nosoftreserve);
        if (!suitable || (only_mirrored && (d.attribute & efi_memory_more_reliable) == 0))
            continue;
        // alloc_max is the highest byte the kernel may cover, hence the - 1: with 0xffffffff the
        // last slot is 4 GiB - 6 MiB. The 64 GiB bound ends the loop when there is no maximum and
        // lies above the ranges in use here.
        for (uint64_t a = 16 * MiB; a + kernel_size - 1 <= alloc_max && a < 64 * GiB; a += 2 * MiB)
            if (a >= d.start && a + kernel_size <= d.start + d.bytes)
                slots.push_back(a);
    }
    return slots;
}

// The smallest random value whose scaled target is `index` among `total` slots.
uint64_t random_for(uint64_t index, uint64_t total) {
    // The slot is (random * total) >> 32, so this is index * 2^32 / total rounded up. With 3
    // slots, index 1 gives 1431655766: times 3 that is 2^32 + 2 and picks slot 1, while 1431655765
    // gives 2^32 - 1 and slot 0.
    return ((index << 32) + total - 1) / total;
}

// Descriptors of every kind the choice must tell apart.
std::vector<descriptor> mixed_map() {
    // For a 6 MiB kernel in 2 MiB steps from 16 MiB on, the second range gives 4 slots (16 to 22
    // MiB), the unaligned one 2 (172 and 174 MiB), the next 1, and the one crossing 4 GiB 510, or
    // 254 below that limit. The efi_memory_sp range adds 6 with nosoftreserve.
    return {
        {conventional, 0, 640 * 1024},
        {conventional, 8 * MiB, 20 * MiB}, // starts below 16 MiB
        {uint32_t(efi_memory_type::loader_data), 40 * MiB, 64 * MiB},
        {conventional, 110 * MiB, 32 * MiB, efi_memory_hot_pluggable},
        {conventional, 150 * MiB, 16 * MiB, efi_memory_sp},
        {conventional, 170 * MiB + 4096, 11 * MiB},   // an unaligned start
        {conventional, 200 * MiB, kernel_size},       // exactly one slot
        {conventional, 3 * GiB + 512 * MiB, 1 * GiB}, // crosses 4 GiB
        {uint32_t(efi_memory_type::reserved), 5 * GiB, 1 * GiB},
    };
}

TEST_P(random_slot, every_random_value_picks_the_slot_it_scales_to) {
    for (const uint64_t alloc_max : {~uint64_t{0}, uint64_t{0xffffffff}}) {
        for (const bool nosoftreserve : {false, true}) {
            SCOPED_TRACE(alloc_max == 0xffffffff ? "below 4 GiB" : "no limit");
            SCOPED_TRACE(nosoftreserve ? "nosoftreserve" : "soft reservation");
            map = mixed_map();
            efi_nosoftreserve = nosoftreserve;
            const std::vector<uint64_t> slots = every_slot(map, alloc_max, false);
            // More than the 4 slots of the first usable range, so the choice has to carry on
            // across descriptors.
            ASSERT_GT(slots.size(), 4u);
            for (uint64_t i = 0; i < slots.size(); ++i) {
                granted.clear();
                const placed result = place(random_for(i, slots.size()), alloc_max);
                ASSERT_EQ(result.status, efi_success);
                EXPECT_EQ(result.address, slots[i]) << "slot " << i;
                ASSERT_EQ(granted.size(), 1u);
                EXPECT_EQ(granted[0].address, slots[i]);
                EXPECT_EQ(granted[0].bytes, kernel_size);
                EXPECT_EQ(granted[0].type, uint64_t(efi_memory_type::loader_code));
                if (i > 0) {
                    // One less still picks the slot before.
                    EXPECT_EQ(place(random_for(i, slots.size()) - 1, alloc_max).address,
                              slots[i - 1]);
                }
            }
            // The largest 32-bit value scales to total - 1, never to total, so the last slot is
            // reached and not overrun.
            EXPECT_EQ(place(0xffffffff, alloc_max).address, slots.back());
            EXPECT_EQ(place(0x1234567800000000, alloc_max).address, slots.front())
                << "only the low half counts";
        }
    }
}

TEST_P(random_slot, mirrored_memory_is_preferred_when_it_offers_a_slot) {
    struct mirror_case {
        const char* name;
        // 10 MiB at 300 MiB hold three slots (300, 302 and 304 MiB), and ordinary memory is then
        // left out. 4 MiB hold none, so the choice goes back to the whole map.
        uint64_t mirrored_bytes;
        bool only_mirrored;
    } cases[] = {{"a mirrored slot", 10 * MiB, true}, {"mirrored but too small", 4 * MiB, false}};
    for (const mirror_case& c : cases) {
        SCOPED_TRACE(c.name);
        map = mixed_map();
        map.push_back({conventional, 300 * MiB, c.mirrored_bytes, efi_memory_more_reliable});
        const std::vector<uint64_t> slots = every_slot(map, ~uint64_t{0}, c.only_mirrored);
        for (uint64_t i = 0; i < slots.size(); ++i)
            EXPECT_EQ(place(random_for(i, slots.size())).address, slots[i]) << "slot " << i;
    }
}

TEST_P(random_slot, odd_requests_round_to_pages) {
    map = {{conventional, 0, 64 * MiB}};
    // An alignment below a page and alloc_min 0 behave as 4096 and as the alignment.
    placed result = place(0, ~uint64_t{0}, 5000, 16, 0);
    // Random 0 picks the first slot, which lies one alignment above address 0.
    EXPECT_EQ(result.address, 4096u);
    EXPECT_EQ(granted.back().bytes, 8192u);
    result = place(0xffffffff, ~uint64_t{0}, 5000, 16, 0);
    // 5000 bytes round up to two pages, so the last slot starts 8192 bytes below the end of the
    // range.
    EXPECT_EQ(result.address, 64 * MiB - 8192);
}

// The first range is one page too small. In the stride case entries lie 32 bytes apart, less than
// the 40 a descriptor takes, so the map cannot be used. The last range starts 1 MiB below 2^64 and
// claims 1 GiB, so its end would wrap around to a small address.
TEST_P(random_slot, without_a_slot_nothing_is_allocated) {
    struct empty_case {
        const char* name;
        std::vector<descriptor> map;
        uint32_t stride;
        uint64_t alloc_max;
    } cases[] = {
        {"too small everywhere", {{conventional, 16 * MiB, kernel_size - 4096}}, 48, ~uint64_t{0}},
        {"only above the maximum", {{conventional, 5 * GiB, 1 * GiB}}, 48, 0xffffffff},
        {"only hot-pluggable memory",
         {{conventional, 16 * MiB, 1 * GiB, efi_memory_hot_pluggable}},
         48,
         ~uint64_t{0}},
        {"a stride smaller than a descriptor",
         {{conventional, 16 * MiB, 1 * GiB}},
         32,
         ~uint64_t{0}},
        {"a range past the top of the address space",
         {{conventional, 0xfffffffffff00000, 1 * GiB}},
         48,
         ~uint64_t{0}},
    };
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.name);
        map = c.map;
        stride = c.stride;
        const placed result = place(0x80000000, c.alloc_max);
        EXPECT_EQ(result.status, efi_out_of_resources);
        EXPECT_EQ(result.address, 0xdeadu);
        EXPECT_TRUE(granted.empty());
    }
}

TEST_P(random_slot, refusals_are_returned_once_with_the_map_freed) {
    map = mixed_map();
    refusal = efi_not_found;
    placed result = place(0x80000000);
    EXPECT_EQ(result.status, efi_not_found);
    EXPECT_EQ(result.address, 0xdeadu);
    EXPECT_EQ(granted.size(), 1u) << "no second attempt";

    // No map: its status, and nothing to free.
    size_query_answer = efi_success;
    result = place(0);
    EXPECT_EQ(result.status, efi_load_error);
    // The one pool block belongs to the first place() above; the second call fails before it asks
    // for one.
    EXPECT_EQ(fw.calls_of(boot_service::allocate_pool).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(widths, random_slot, sim_uefi::widths, sim_uefi::width_name);

} // namespace
