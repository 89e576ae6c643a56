// The least forms of the main flow's later steps that the kernel already relies on: the E820
// table made of the final memory map, the exit from boot services around it, and the choice of
// the kernel's slot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_params.h"
#include "efistub/firmware_call.h"
#include "efistub/interim_stub_forms.h"
#include "efistub/stub_options.h"
#include "sim/sim_uefi.h"
#include "sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;
using boot::memory_kind;

constexpr uint64_t MiB = 1 << 20;
// A published descriptor takes 40 bytes, so eight zero bytes follow each one here. Code that
// stepped by sizeof(efi_memory_descriptor) instead of descriptor_size would read the second region
// from the wrong place.
constexpr uint32_t stride = 48; // wider than the published descriptor, as OVMF reports it

// A region as the cases write it: pages counts 4 KiB units, so 0x10 pages cover 0x10000 bytes. The
// attribute defaults to zero and is spelled out where a case depends on it.
struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
};

// A memory-map record holding `regions` as descriptors `stride` bytes apart.
std::vector<uint8_t> map_record(const std::vector<region>& regions) {
    // The vector owns the header and the descriptors behind it, all zeroed at first. A caller that
    // casts data() to a record must keep the vector alive for as long as it uses the cast.
    std::vector<uint8_t> record(sizeof(efi_memory_map_record) + regions.size() * stride);
    auto* map = reinterpret_cast<efi_memory_map_record*>(record.data());
    // Both sizes count the descriptors alone, without the record header, and are equal because the
    // buffer has no slack.
    map->map_size = map->buffer_size = regions.size() * stride;
    map->descriptor_size = stride;
    map->descriptor_version = 1;
    for (size_t i = 0; i < regions.size(); ++i) {
        const efi_memory_descriptor d{regions[i].type, regions[i].start, 0, regions[i].pages,
                                      regions[i].attribute};
        // Copies sizeof d bytes to a multiple of stride, which leaves the padding up to the next
        // descriptor zero.
        std::memcpy(map->descriptors + i * stride, &d, sizeof d);
    }
    return record;
}

// A plain copy of a table entry. The defaulted comparison is what lets EXPECT_EQ compare whole
// vectors of expected and converted entries.
struct e820 {
    uint64_t base;
    uint64_t size;
    uint32_t kind;
    bool operator==(const e820&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of e820.
// Without it a failed comparison would print raw bytes instead of the three hexadecimal fields.
void PrintTo(const e820& e, std::ostream* out) {
    *out << std::hex << "{0x" << e.base << ", 0x" << e.size << ", 0x" << e.kind << "}";
}

// Runs the conversion on a fresh page and copies the result out for comparison. The extension is
// null with room for zero entries, so a case has to fit in the page's own table.
std::vector<e820> converted(const std::vector<region>& regions) {
    std::vector<uint8_t> record = map_record(regions);
    boot::boot_parameter_block page{};
    const int64_t written = efi_map_to_e820(
        &page, *reinterpret_cast<efi_memory_map_record*>(record.data()), nullptr, 0);
    // A negative result marks a failed conversion. The expectation does not stop the function, but
    // the loop below then runs zero times and the caller gets an empty vector.
    EXPECT_GE(written, 0);
    std::vector<e820> entries;
    for (int64_t i = 0; i < written; ++i)
        entries.push_back({page.memory_map[i].region_base, page.memory_map[i].region_size,
                           page.memory_map[i].region_kind});
    return entries;
}

constexpr uint32_t usable = uint32_t(memory_kind::usable);
constexpr uint32_t reserved = uint32_t(memory_kind::reserved);
constexpr uint32_t soft_reserved = uint32_t(memory_kind::soft_reserved);

TEST(stub_e820, each_memory_type_has_its_kind) {
    // Indexed by the UEFI memory type: type 8 gives kind 5, type 9 gives 3, type 10 gives 4 and
    // type 14 gives 7. The order of the array is therefore part of the test.
    const uint32_t kinds[] = {reserved, usable,   usable,   usable,   usable,
                              reserved, reserved, usable,   5,        3,
                              4,        reserved, reserved, reserved, 7};
    for (uint32_t type = 0; type < 15; ++type)
        EXPECT_EQ(converted({{type, 0x100000, 1}}),
                  (std::vector<e820>{{0x100000, 0x1000, kinds[type]}}))
            << "memory type " << type;
    // Type 15 is the first one past the array. It yields no entry at all, rather than a reserved
    // one.
    EXPECT_EQ(converted({{15, 0x100000, 1}}), std::vector<e820>{});
}

// Merging depends on the converted kind, not on the memory type, and on the ranges touching:
// 0x100000 plus 0x10 pages ends at 0x110000, so a successor there joins, while one at 0x111000
// stays apart. A skipped unknown type does not break a run. An empty descriptor vanishes into a
// neighbour of its kind but still makes an entry of size 0 when the kind differs.
TEST(stub_e820, neighbours_of_one_kind_merge) {
    struct merge_case {
        const char* name;
        std::vector<region> regions;
        std::vector<e820> entries;
    } cases[] = {
        {"conventional and boot-services data",
         {{7, 0x100000, 0x10}, {4, 0x110000, 0x10}},
         {{0x100000, 0x20000, usable}}},
        {"usable and ACPI reclaim",
         {{7, 0x100000, 0x10}, {9, 0x110000, 0x10}},
         {{0x100000, 0x10000, usable}, {0x110000, 0x10000, 3}}},
        {"usable with a gap",
         {{7, 0x100000, 0x10}, {7, 0x111000, 0x10}},
         {{0x100000, 0x10000, usable}, {0x111000, 0x10000, usable}}},
        {"an unknown type between two neighbours",
         {{7, 0x100000, 0x10}, {0x70000000, 0x200000, 1}, {7, 0x110000, 0x10}},
         {{0x100000, 0x20000, usable}}},
        {"a descriptor of no pages",
         {{7, 0x100000, 0x10}, {7, 0x110000, 0}, {9, 0x110000, 0}},
         {{0x100000, 0x10000, usable}, {0x110000, 0, 3}}},
        {"specific-purpose memory",
         {{7, 0x100000, 0x10, efi_memory_sp}, {7, 0x110000, 0x10}},
         {{0x100000, 0x10000, soft_reserved}, {0x110000, 0x10000, usable}}},
    };
    for (const merge_case& c : cases)
        EXPECT_EQ(converted(c.regions), c.entries) << c.name;

    // This option is a global that the conversion reads. Set, it makes the specific-purpose
    // attribute irrelevant, so the two ranges of cases[5] merge into 0x20000 usable bytes. It must
    // go back to 0, or later tests in the same process would see it, and a row inserted above that
    // case would shift the index.
    efi_nosoftreserve = 1;
    EXPECT_EQ(converted(cases[5].regions), (std::vector<e820>{{0x100000, 0x20000, usable}}));
    efi_nosoftreserve = 0;
}

TEST(stub_e820, entries_beyond_the_page_go_to_the_extension) {
    std::vector<region> regions;
    // One page every 0x2000 bytes leaves a one-page gap, so the 130 regions stay 130 entries: 128
    // fill the page and two are left for the extension.
    for (uint64_t i = 0; i < 130; ++i)
        regions.push_back({7, 0x100000 + i * 0x2000, 1});
    std::vector<uint8_t> record = map_record(regions);
    const auto& map = *reinterpret_cast<efi_memory_map_record*>(record.data());
    boot::boot_parameter_block page{};
    // Holds the record header and exactly two entries, the same number that is passed as the
    // capacity below. The two have to agree, since the conversion can bound its writes only by the
    // count it is given.
    std::vector<uint8_t> extension(sizeof(boot::setup_record) + 2 * sizeof(boot::memory_map_entry));
    auto* ext = reinterpret_cast<boot::setup_record*>(extension.data());

    // The result counts entries in both places together, not just those in the page.
    EXPECT_EQ(efi_map_to_e820(&page, map, ext, 2), 130);
    const auto* beyond = reinterpret_cast<const boot::memory_map_entry*>(ext->payload);
    EXPECT_EQ(page.memory_map[127].region_base, 0x100000 + 127 * 0x2000u);
    EXPECT_EQ(beyond[0].region_base, 0x100000 + 128 * 0x2000u);
    EXPECT_EQ(beyond[1].region_base, 0x100000 + 129 * 0x2000u);
    // No room for the last one: the conversion fails rather than write past the extension.
    EXPECT_EQ(efi_map_to_e820(&page, map, ext, 1), -1);
}

// Runs exit_boot against the simulated firmware, once for each width the suites are instantiated
// with. The random-slot tests derive from it and reuse its set-up.
class stub_exit_boot : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        // The base set-up has to come first, because the allocation below already uses fw.
        both_widths::SetUp();
        page_address = fw.allocate_firmware_memory(sizeof(boot::boot_parameter_block), 4096);
    }
    boot::boot_parameter_block& page() {
        // Simulated firmware addresses can be dereferenced directly by the test, which is why a
        // cast is enough here and for the setup records below.
        return *reinterpret_cast<boot::boot_parameter_block*>(page_address);
    }
    // Regions outside the arena, one page each with a gap, so none merges.
    void add_separate_regions(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i)
            fw.memory().add_region({0x100000 + i * 0x2000, 1, 0, 0});
    }
    efi_status exit() {
        // Starts as all ones, so a run that ends before the assignment cannot be taken for
        // efi_success.
        efi_status status = ~efi_status{0};
        fw.run([&] { status = exit_boot(fw.image_handle(), &page()); });
        return status;
    }

    uint64_t page_address = 0;
};

TEST_P(stub_exit_boot, a_long_map_continues_in_a_record_behind_the_boot_loaders) {
    // A record a boot loader supplied stays first.
    const uint64_t supplied = fw.allocate_firmware_memory(sizeof(boot::setup_record));
    page().header.setup_record_list = supplied;
    // 140 separate regions overflow the 128 entries of the page by at least 12, which is where the
    // lower bound on the extension's length comes from. The arena may add more.
    add_separate_regions(140);

    ASSERT_EQ(exit(), efi_success);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(page().memory_map_count, 128);
    const auto* first = reinterpret_cast<const boot::setup_record*>(supplied);
    ASSERT_NE(first->next, 0u);
    const auto* extension = reinterpret_cast<const boot::setup_record*>(first->next);
    EXPECT_EQ(extension->kind, uint32_t(boot::setup_record_kind::memory_map_extension));
    EXPECT_EQ(extension->next, 0u);
    ASSERT_GE(extension->length, 12 * sizeof(boot::memory_map_entry));
    // The length covers the payload without the record header, and has to be a whole number of
    // entries for a reader to divide it.
    EXPECT_EQ(extension->length % sizeof(boot::memory_map_entry), 0u);
    const auto* beyond = reinterpret_cast<const boot::memory_map_entry*>(extension->payload);
    EXPECT_EQ(beyond[0].region_base, 0x100000 + 128 * 0x2000u);
    EXPECT_EQ(page().alternative_memory_kib, 0x8000u);
}

// The record's next points to itself, so a search for the end of the list would not finish.
// Leaving boot services still succeeds, with the table cut at 128 entries and the loop unchanged.
TEST_P(stub_exit_boot, a_boot_loaders_list_that_never_ends_is_left_as_it_is) {
    const uint64_t looped = fw.allocate_firmware_memory(sizeof(boot::setup_record));
    reinterpret_cast<boot::setup_record*>(looped)->next = looped;
    page().header.setup_record_list = looped;
    add_separate_regions(140);
    ASSERT_EQ(exit(), efi_success);
    EXPECT_EQ(page().memory_map_count, 128);
    EXPECT_EQ(reinterpret_cast<const boot::setup_record*>(looped)->next, looped);
}

TEST_P(stub_exit_boot, a_short_map_needs_no_extension) {
    ASSERT_EQ(exit(), efi_success);
    EXPECT_LT(page().memory_map_count, 128);
    EXPECT_EQ(page().header.setup_record_list, 0u);
    const auto& info = page().efi;
    // The address is stored as two 32-bit halves. The high one is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    const uint64_t map = uint64_t{info.efi_memory_map_high} << 32 | info.efi_memory_map_low;
    EXPECT_EQ(info.efi_memory_map_size % fw.descriptor_size, 0u);
    // The map the kernel is told of is the one ExitBootServices accepted.
    const auto* first = reinterpret_cast<const efi_memory_descriptor*>(map);
    // Compares the first descriptor with the first converted entry, which ties the map recorded in
    // the page to the one the table was made from.
    EXPECT_EQ(first->physical_start, page().memory_map[0].region_base);
}

INSTANTIATE_TEST_SUITE_P(widths, stub_exit_boot, sim_uefi::widths, sim_uefi::width_name);

class stub_random_slot : public stub_exit_boot {};

TEST_P(stub_random_slot, the_random_value_picks_among_every_fitting_slot) {
    // The low 32 bits of the random value scale the slot count: index = slots * low >> 32. With 5
    // slots, 0x80000000 gives 2, and 0xffffffff gives 4, the last, so no value can run past the
    // end.
    const uint64_t size = 4 * MiB;
    // Which of the slots, counted from the lowest, each value picks.
    struct slot_case {
        uint64_t random;
        double position; // 0 the first, 1 the last
    } cases[] = {
        {0, 0},
        {0xffffffff, 1},
        {0x80000000, 0.5},
        {0x1234500000000, 0}, // only the low half counts
    };
    for (const slot_case& c : cases) {
        // GoogleTest has already run the set-up once. Repeating it per case keeps the previous
        // case's allocation from shrinking the free range or spoiling the count of allocations at
        // the end.
        SetUp();
        // The arena is one conventional range; the slot's own map record takes its top page.
        const uint64_t first =
            (std::max(fw.memory().arena_start(), 16 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1);
        // The highest start that still leaves room for size below the reserved top page, rounded
        // down to 2 MiB. The lowest start is rounded up instead: an arena from 0x1234000 would
        // begin its slots at 0x1400000.
        const uint64_t last = (fw.memory().arena_end() - 4096 - size) & ~(2 * MiB - 1);
        const uint64_t slots = (last - first) / (2 * MiB) + 1;
        // Rounds half up to match the scaling above. For position 0.5, 4 slots give 0.5 * 3 + 0.5
        // = 2 and 5 slots give 2.5, cut to 2.
        const auto index = static_cast<uint64_t>(c.position * static_cast<double>(slots - 1) + 0.5);
        uint64_t address = 0;
        efi_status status = ~efi_status{0};
        fw.run([&] {
            status = allocate_at_random_slot(size, 2 * MiB, &address, c.random,
                                             efi_memory_type::loader_code, 16 * MiB, ~uint64_t{0});
        });
        ASSERT_EQ(status, efi_success) << std::hex << c.random;
        EXPECT_EQ(address, first + ((slots * (c.random & 0xffffffff)) >> 32) * 2 * MiB)
            << std::hex << "random 0x" << c.random;
        EXPECT_EQ(address, first + index * 2 * MiB) << std::hex << "random 0x" << c.random;
        // The lookup by address throws if nothing was allocated there, so this also proves that
        // the returned address is a real allocation of 1024 pages.
        EXPECT_EQ(fw.memory().allocations().at(address).pages, size / 4096);
        EXPECT_EQ(fw.memory().allocations().size(), 1u) << "the map record is freed";
    }
}

TEST_P(stub_random_slot, no_slot_below_the_maximum_allocates_nothing) {
    uint64_t address = 0x1234;
    efi_status status = 0;
    // Less than 2 MiB of the arena lies under this limit, so a block of 4 MiB cannot fit at any
    // alignment.
    const uint64_t below_arena = fw.memory().arena_start() + 2 * MiB - 1;
    fw.run([&] {
        status = allocate_at_random_slot(4 * MiB, 2 * MiB, &address, 0,
                                         efi_memory_type::loader_code, 16 * MiB, below_arena);
    });
    EXPECT_EQ(status, efi_out_of_resources);
    // On failure the caller's address must keep its old value; 0x1234 is a marker that no aligned
    // slot could equal.
    EXPECT_EQ(address, 0x1234u);
    // Reports each leftover with its address instead of only a wrong count. This also covers the
    // temporary map record, which has to be freed on the failing path too.
    for (const auto& [where, taken] : fw.memory().allocations())
        EXPECT_TRUE(false) << "left allocated at 0x" << std::hex << where;
}

INSTANTIATE_TEST_SUITE_P(widths, stub_random_slot, sim_uefi::widths, sim_uefi::width_name);

} // namespace
