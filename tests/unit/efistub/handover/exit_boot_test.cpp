// The memory-map record, the exit from boot services with its one retry, and the E820 table made
// of the final map, on both forms of the simulated firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "boot/core/boot_params.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/e820_conversion.h"
#include "efistub/handover/exit_boot.h"
#include "efistub/options/stub_options.h"
#include "efistub/services/memory_map.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_transcript.h"

namespace {

using namespace efistub;
using boot::memory_kind;

constexpr uint32_t stride = 48; // wider than the published descriptor, as OVMF reports it
constexpr uint32_t usable = uint32_t(memory_kind::usable);
constexpr uint32_t reserved = uint32_t(memory_kind::reserved);
constexpr uint32_t acpi_reclaimable = uint32_t(memory_kind::acpi_reclaimable);
constexpr uint32_t soft_reserved = uint32_t(memory_kind::soft_reserved);

// The attribute defaults to 0, so the cases name it only where it changes the outcome.
struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
};

struct e820 {
    uint64_t base;
    uint64_t size;
    uint32_t kind;
    bool operator==(const e820&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints entries in hex when a comparison
// fails.
void PrintTo(const e820& e, std::ostream* out) {
    *out << std::hex << "{0x" << e.base << ", 0x" << e.size << ", 0x" << e.kind << "}";
}

// A boot page whose efi_boot_information names `regions` as a map of `descriptor_size`-byte
// descriptors, and an extension record with room for `extension_entries`.
struct conversion {
    // The boot page stores the address of this object's own descriptor buffer, so a copy of the
    // object would still point at the original's buffer. With no extension entries the extension
    // is a bare header, which leaves no room for entries.
    explicit conversion(const std::vector<region>& regions, uint64_t extension_entries = 0,
                        uint32_t descriptor_size = stride)
        : descriptors(regions.size() * descriptor_size + 64),
          extension(sizeof(boot::setup_record) +
                    extension_entries * sizeof(boot::memory_map_entry)) {
        for (size_t i = 0; i < regions.size(); ++i) {
            const efi_memory_descriptor d{regions[i].type, regions[i].start, 0, regions[i].pages,
                                          regions[i].attribute};
            // Copies no more than one stride, so strides of 24 or 0 do not spill into the next
            // descriptor or past the buffer.
            std::memcpy(descriptors.data() + i * descriptor_size, &d,
                        std::min<size_t>(sizeof d, descriptor_size));
        }
        const auto address = reinterpret_cast<uintptr_t>(descriptors.data());
        // The boot page has only 32-bit fields for the map's address, so it is split into a low
        // and a high half.
        page.efi.efi_memory_map_low = static_cast<uint32_t>(address);
        page.efi.efi_memory_map_high = static_cast<uint32_t>(address >> 32);
        page.efi.efi_memory_map_size = static_cast<uint32_t>(regions.size() * descriptor_size);
        page.efi.efi_descriptor_size = descriptor_size;
    }

    efi_status run() {
        // Preset to an impossible count, so that a conversion that never sets it cannot pass for
        // one that made no entries.
        written = ~uint64_t{0};
        return efi_map_to_e820(&page, reinterpret_cast<boot::setup_record*>(extension.data()),
                               extension.size(), &written);
    }

    // The entries made: the page's table, then the extension's.
    std::vector<e820> entries() const {
        std::vector<e820> out;
        // Entries in the extension start right behind its header.
        const auto* beyond = reinterpret_cast<const boot::memory_map_entry*>(
            extension.data() + sizeof(boot::setup_record));
        // Goes by the count the conversion reported, so run has to come first. Entry 127 is the
        // last in the page's table and entry 128 is the first in the extension.
        for (uint64_t i = 0; i < written; ++i) {
            const boot::memory_map_entry& e = i < boot::memory_map_capacity
                                                  ? page.memory_map[i]
                                                  : beyond[i - boot::memory_map_capacity];
            out.push_back({e.region_base, e.region_size, e.region_kind});
        }
        return out;
    }

    std::vector<uint8_t> descriptors;
    std::vector<uint8_t> extension;
    boot::boot_parameter_block page{};
    uint64_t written = 0;
};

// For maps that fit the page's table: there is no extension room here, so more than 128 entries
// would fail the check.
std::vector<e820> converted(const std::vector<region>& regions) {
    conversion c(regions);
    EXPECT_EQ(c.run(), efi_success);
    return c.entries();
}

TEST(e820_conversion, each_memory_type_has_its_kind) {
    // Indexed by memory type. Type 8 gives kind 5, type 10 gives kind 4 and type 14 gives kind 7;
    // these have no named constant above.
    const uint32_t kinds[] = {reserved, usable,   usable,   usable,   usable,
                              reserved, reserved, usable,   5,        acpi_reclaimable,
                              4,        reserved, reserved, reserved, 7};
    for (uint32_t type = 0; type < 15; ++type)
        EXPECT_EQ(converted({{type, 0x100000, 1}}),
                  (std::vector<e820>{{0x100000, 0x1000, kinds[type]}}))
            << "memory type " << type;
    // 15 is the first type past the table. Descriptors of unknown types are dropped and do not
    // become reserved entries.
    for (uint32_t type : {15u, 0x70000000u, 0xffffffffu})
        EXPECT_EQ(converted({{type, 0x100000, 1}}), std::vector<e820>{}) << "memory type " << type;
}

TEST(e820_conversion, neighbours_of_one_kind_merge) {
    // A descriptor joins the last entry made when it has the same kind and starts exactly where
    // that entry ends; 0x100000 + 0x10 pages ends at 0x110000. A dropped descriptor in between
    // does not break the run, but earlier entries are not searched, so a map out of address order
    // stays split. A descriptor of no pages extends a neighbour by nothing or makes an entry of
    // size 0.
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
         {{0x100000, 0x10000, usable}, {0x110000, 0x10000, acpi_reclaimable}}},
        {"usable with a gap",
         {{7, 0x100000, 0x10}, {7, 0x111000, 0x10}},
         {{0x100000, 0x10000, usable}, {0x111000, 0x10000, usable}}},
        {"out of address order",
         {{7, 0x110000, 0x10}, {7, 0x100000, 0x10}},
         {{0x110000, 0x10000, usable}, {0x100000, 0x10000, usable}}},
        {"an unknown type between two neighbours",
         {{7, 0x100000, 0x10}, {0x70000000, 0x200000, 1}, {7, 0x110000, 0x10}},
         {{0x100000, 0x20000, usable}}},
        {"descriptors of no pages",
         {{7, 0x100000, 0x10}, {7, 0x110000, 0}, {9, 0x110000, 0}},
         {{0x100000, 0x10000, usable}, {0x110000, 0, acpi_reclaimable}}},
        {"specific-purpose memory",
         {{7, 0x100000, 0x10, efi_memory_sp}, {7, 0x110000, 0x10}},
         {{0x100000, 0x10000, soft_reserved}, {0x110000, 0x10000, usable}}},
    };
    for (const merge_case& c : cases)
        EXPECT_EQ(converted(c.regions), c.entries) << c.name;

    // Reuses the specific-purpose case by its index, so that case has to stay at position 6. With
    // the option set the memory counts as usable and joins its neighbour: 0x10000 + 0x10000 =
    // 0x20000.
    efi_nosoftreserve = 1;
    EXPECT_EQ(converted(cases[6].regions), (std::vector<e820>{{0x100000, 0x20000, usable}}));
    // The option is a global and would leak into later tests. The check before it is an EXPECT, so
    // this line is reached even when it fails.
    efi_nosoftreserve = 0;
}

// Descriptors one page each with a gap between them, so none merges.
std::vector<region> separate_regions(uint64_t count, uint32_t type = 7) {
    std::vector<region> regions;
    // Pages of 0x1000 at a spacing of 0x2000 leave a gap of 0x1000 behind each one, which is what
    // stops them from merging.
    for (uint64_t i = 0; i < count; ++i)
        regions.push_back({type, 0x100000 + i * 0x2000, 1});
    return regions;
}

TEST(e820_conversion, entries_beyond_the_page_go_to_the_extension) {
    // 130 entries are 128 in the page and 2 in the extension, which has room for exactly those 2.
    conversion c(separate_regions(130), 2);
    EXPECT_EQ(c.run(), efi_success);
    EXPECT_EQ(c.written, 130u);
    const std::vector<e820> entries = c.entries();
    EXPECT_EQ(entries[127].base, 0x100000 + 127 * 0x2000u);
    EXPECT_EQ(entries[128].base, 0x100000 + 128 * 0x2000u);
    EXPECT_EQ(entries[129].base, 0x100000 + 129 * 0x2000u);

    // Exactly 128 entries need nothing of the extension.
    conversion full(separate_regions(128));
    EXPECT_EQ(full.run(), efi_success);
    EXPECT_EQ(full.written, 128u);

    // Room is needed for entries, not descriptors: two past the page that merge take one.
    std::vector<region> joined = separate_regions(130);
    // Starts where the 130th region ends and is usable too, so 131 descriptors make 130 entries. A
    // check that counted descriptors would ask for 3 extension entries and fail.
    joined.push_back({4, 0x100000 + 129 * 0x2000 + 0x1000, 1});
    conversion room_for_entries(joined, 2);
    EXPECT_EQ(room_for_entries.run(), efi_success);
    EXPECT_EQ(room_for_entries.written, 130u);
    EXPECT_EQ(room_for_entries.entries().back(), (e820{0x100000 + 129 * 0x2000u, 0x2000, usable}));

    // The descriptor after the 128th entry still extends it.
    std::vector<region> regions = separate_regions(128);
    // Three pages behind the last entry that fits the page: 0x1000 + 0x3000 = 0x4000. There is no
    // extension room at all, so the merge has to be tried before room for a new entry is looked
    // for.
    regions.push_back({4, 0x100000 + 127 * 0x2000 + 0x1000, 3});
    conversion merged(regions);
    EXPECT_EQ(merged.run(), efi_success);
    EXPECT_EQ(merged.written, 128u);
    EXPECT_EQ(merged.entries().back(), (e820{0x100000 + 127 * 0x2000u, 0x4000, usable}));
}

// The first case needs 3 entries beyond the page with room for 2, the second needs 1 with room for
// none.
TEST(e820_conversion, entries_that_do_not_fit_fail_before_writing_past_the_extension) {
    struct room_case {
        const char* name;
        uint64_t descriptors;
        uint64_t extension_entries;
    } cases[] = {{"one short", 131, 2}, {"no extension room at all", 129, 0}};
    for (const room_case& r : cases) {
        conversion c(separate_regions(r.descriptors), r.extension_entries);
        EXPECT_EQ(c.run(), efi_buffer_too_small) << r.name;
        // The reported count is the page's 128 in both cases, even where two more entries would
        // have fitted the extension.
        EXPECT_EQ(c.written, 128u) << r.name;
    }
    conversion none(separate_regions(129));
    uint64_t written = 0;
    // With no extension there is a null pointer and a size of 0, so the 129th entry has to be
    // refused before the pointer is used.
    EXPECT_EQ(efi_map_to_e820(&none.page, nullptr, 0, &written), efi_buffer_too_small);
}

TEST(e820_conversion, a_map_the_walk_cannot_trust_ends_it) {
    // A bad descriptor ends the walk with success and keeps the entries made so far. A stride
    // under 40 bytes is refused before anything is read, and 0 would never advance. 2^52 pages are
    // 2^64 bytes, which wraps to 0, and 0xfffffffffff00000 + 0x100000 wraps as well. The page at
    // 0xffffffffffffe000 ends at 0xfffffffffffff000, which still fits.
    struct walk_case {
        const char* name;
        std::vector<region> regions;
        uint32_t descriptor_size;
        std::vector<e820> entries;
    } cases[] = {
        {"a stride below the descriptor's size", {{7, 0x100000, 1}, {7, 0x200000, 1}}, 24, {}},
        {"a stride of 0", {{7, 0x100000, 1}}, 0, {}},
        {"pages beyond 64 bits of bytes",
         {{7, 0x100000, 1}, {7, 0x200000, uint64_t{1} << 52}, {7, 0x300000, 1}},
         stride,
         {{0x100000, 0x1000, usable}}},
        {"a range past the top of the address space",
         {{9, 0x100000, 1}, {7, 0xfffffffffff00000, 0x100}},
         stride,
         {{0x100000, 0x1000, acpi_reclaimable}}},
        {"the last page of the address space",
         {{7, 0xffffffffffffe000, 1}},
         stride,
         {{0xffffffffffffe000, 0x1000, usable}}},
    };
    for (const walk_case& w : cases) {
        conversion c(w.regions, 0, w.descriptor_size);
        EXPECT_EQ(c.run(), efi_success) << w.name;
        EXPECT_EQ(c.entries(), w.entries) << w.name;
    }

    // A size that ends inside a descriptor: the part is not read.
    conversion partial({{7, 0x100000, 1}, {9, 0x200000, 1}});
    // 48 + 40 - 1 = 87 bytes: the second descriptor lacks its last byte, so only the first one may
    // be converted.
    partial.page.efi.efi_memory_map_size = stride + sizeof(efi_memory_descriptor) - 1;
    EXPECT_EQ(partial.run(), efi_success);
    EXPECT_EQ(partial.entries(), (std::vector<e820>{{0x100000, 0x1000, usable}}));
}

// Pool memory that comes back filled with 0xff, as reused memory may: a field the firmware
// writes only 4 bytes of would show its stale high half.
void poison_pool(sim_uefi::firmware& fw) {
    fw.set_handler(
        fw.routine_of(boot_service::allocate_pool), [&fw](const std::vector<uint64_t>& a) {
            uint64_t address = 0;
            // The handler gets the raw call arguments: the memory type, the size and the place for
            // the address. It still allocates through the simulated memory, so the allocation
            // stays on the books.
            const efi_status status = fw.memory().allocate_pool(uint32_t(a[0]), a[1], address);
            if (status == efi_success) {
                std::memset(reinterpret_cast<void*>(address), 0xff, a[1]);
                // Written at the firmware's own width, 4 or 8 bytes, as the real answer would be.
                fw.write_uintn(a[2], address);
            }
            return status;
        });
}

// Firmware that answers the size query with the size alone, leaving the stride unwritten.
void withhold_stride_on_size_queries(sim_uefi::firmware& fw) {
    fw.script_call(boot_service::get_memory_map,
                   [&fw](const sim_uefi::call& c) -> std::optional<efi_status> {
                       // Worked out at each call, because the map may have grown since the last
                       // one.
                       const uint64_t needed = fw.memory().memory_map().size() * fw.descriptor_size;
                       // A buffer that is large enough gets the firmware's normal answer, stride
                       // included; only the size query is cut short.
                       if (fw.read_uintn(c.arguments[0]) >= needed)
                           return std::nullopt;
                       fw.write_uintn(c.arguments[0], needed);
                       return efi_buffer_too_small;
                   });
}

class memory_map_record : public sim_uefi::both_widths {
  protected:
    efi_status get(efi_memory_map_record** record, bool install) {
        // Starts as a value that is not success, so a run that never assigns it cannot pass for
        // one.
        efi_status status = ~efi_status{0};
        fw.run([&] { status = get_efi_memory_map_record(record, install); });
        return status;
    }
    void check_record(bool install, uint64_t spare_stride);
};

TEST_P(memory_map_record, holds_the_map_with_room_to_grow) {
    for (const bool install : {true, false}) {
        for (const bool stride_reported : {true, false}) {
            SCOPED_TRACE(install ? "installed" : "not installed");
            SCOPED_TRACE(stride_reported ? "stride reported" : "no stride with the size");
            // GoogleTest calls SetUp once per test, so each combination calls it again. Otherwise
            // the handler and script of one pass would still act in the next.
            SetUp();
            poison_pool(fw);
            if (!stride_reported)
                withhold_stride_on_size_queries(fw);
            // When the firmware reports no stride with the size, the spare room is counted in the
            // published 40-byte descriptors.
            check_record(install, stride_reported ? fw.descriptor_size : 40);
        }
    }
}

void memory_map_record::check_record(bool install, uint64_t spare_stride) {
    // Taken before the call, because allocating the record can itself split the map into more
    // descriptors; the record is sized from the map as it was.
    const size_t before = fw.memory().memory_map().size();
    efi_memory_map_record* record = nullptr;
    ASSERT_EQ(get(&record, install), efi_success);
    const auto address = reinterpret_cast<uintptr_t>(record);
    // at() throws when the record does not begin an allocation, so this lookup is a check as well.
    const sim_uefi::allocation& taken = fw.memory().allocations().at(address);
    EXPECT_EQ(taken.type,
              uint32_t(install ? efi_memory_type::acpi_reclaim : efi_memory_type::loader_data));
    // The size that the query reported plus room for 8 more descriptors. With a stride of 48 the
    // spare part is 8 * 48 = 384 bytes, or 8 * 40 = 320 when the stride was not reported.
    EXPECT_EQ(record->buffer_size, before * fw.descriptor_size + 8 * spare_stride);
    // 40 is the record's fixed part, which lies in front of the descriptors.
    EXPECT_EQ(taken.pool_size, 40 + record->buffer_size);
    // On 32-bit firmware the UINTNs arrive as 4 bytes: the high halves read as 0.
    EXPECT_EQ(record->descriptor_size, fw.descriptor_size);
    EXPECT_EQ(record->map_key, fw.map_key());
    EXPECT_EQ(record->descriptor_version, 1u);
    EXPECT_EQ(record->map_size % fw.descriptor_size, 0u);
    // Still the fill pattern from the poisoned pool, which shows that the stage leaves this field
    // alone.
    EXPECT_EQ(record->reserved, 0xffffffffu) << "never written";
    EXPECT_EQ(fw.configuration_table(memory_map_table_guid),
              install ? std::optional<uint64_t>(address) : std::nullopt);
    const auto* first = reinterpret_cast<const efi_memory_descriptor*>(record->descriptors);
    EXPECT_EQ(first->physical_start, fw.memory().memory_map()[0].start);
}

// The cases follow the order of the calls: size query, pool, table, map. The later the failure,
// the more there is to undo, and in the last case both the installed table and the allocated
// record have to go.
TEST_P(memory_map_record, a_failure_leaves_no_record_and_no_table) {
    struct failure_case {
        const char* name;
        std::function<void(sim_uefi::firmware&)> arrange;
        efi_status status;
    } cases[] = {
        {"a size query that needs no buffer",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::get_memory_map, efi_success); },
         efi_load_error},
        {"a size query that fails",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::get_memory_map, efi_device_error); },
         efi_load_error},
        {"no pool",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::allocate_pool, efi_out_of_resources);
         },
         efi_out_of_resources},
        {"the table refused",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::install_configuration_table, efi_out_of_resources);
         },
         efi_out_of_resources},
        {"the map itself fails",
         [](sim_uefi::firmware& f) {
             // The 2 picks the second GetMemoryMap, the one that fills the record; the first is
             // the size query.
             f.fail_call(boot_service::get_memory_map, efi_buffer_too_small, 2);
         },
         efi_buffer_too_small},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(fw);
        efi_memory_map_record* record = nullptr;
        EXPECT_EQ(get(&record, true), c.status);
        EXPECT_EQ(record, nullptr);
        // Nothing allocated on the way may remain, and the caller's pointer must not have been set
        // to a freed record.
        EXPECT_EQ(fw.memory().pool_blocks(), 0u);
        EXPECT_FALSE(fw.configuration_table(memory_map_table_guid).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(widths, memory_map_record, sim_uefi::widths, sim_uefi::width_name);

class exit_boot_stage : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        // A global option that one test below changes; it is cleared before and after each test so
        // that no other test depends on the order.
        efi_disable_early_pci_dma = 0;
        // Every SetUp makes a new block, so a reference obtained from page() before a repeated
        // SetUp no longer names the current one.
        page_address = fw.allocate_firmware_memory(sizeof(boot::boot_parameter_block), 4096);
    }
    void TearDown() override { efi_disable_early_pci_dma = 0; }

    boot::boot_parameter_block& page() {
        return *reinterpret_cast<boot::boot_parameter_block*>(page_address);
    }
    // Adds separate regions outside the arena until the map has `count` descriptors.
    void grow_map_to(uint64_t count) {
        // Read once before the loop, since adding regions changes the size. A map that already has
        // count descriptors or more is left as it is.
        const uint64_t have = fw.memory().memory_map().size();
        // Reserved pages with a gap between them, so each one is a descriptor and an E820 entry of
        // its own.
        for (uint64_t i = 0; have + i < count; ++i)
            fw.memory().add_region({0x100000 + i * 0x2000, 1, 0, 0});
    }
    efi_status exit() {
        efi_status status = ~efi_status{0};
        // A halt in the stage leaves by an exception that passes through run, which is what the
        // halting tests look for.
        fw.run([&] { status = exit_boot(fw.image_handle(), &page()); });
        return status;
    }
    // The pool allocations of loader data: the extension record.
    std::vector<sim_uefi::allocation> extensions() {
        std::vector<sim_uefi::allocation> found;
        // The memory-map record is pool memory too, but of the ACPI-reclaimable type, so it is not
        // counted here.
        for (const auto& [address, taken] : fw.memory().allocations())
            if (taken.pool && taken.type == uint32_t(efi_memory_type::loader_data))
                found.push_back(taken);
        return found;
    }
    uint64_t page_address = 0;
};

TEST_P(exit_boot_stage, describes_the_final_map_and_leaves_boot_services) {
    ASSERT_EQ(exit(), efi_success);
    EXPECT_TRUE(fw.boot_services_exited());
    // The first GetMemoryMap sizes the E820 room and the second sizes the record. The table is
    // installed before the third one, so that the installation cannot change the map after its key
    // was read. A map this short needs no pool for an extension.
    EXPECT_EQ(sim_uefi::call_names(fw),
              (std::vector<std::string>{"GetMemoryMap", "GetMemoryMap", "AllocatePool",
                                        "InstallConfigurationTable", "GetMemoryMap",
                                        "ExitBootServices"}));
    const boot::efi_boot_information& info = page().efi;
    // The signature is four characters without a terminator, so the length has to be given.
    EXPECT_EQ(std::string(info.firmware_loader_signature, 4), wide() ? "EL64" : "EL32");
    EXPECT_EQ(uint64_t{info.firmware_system_table_high} << 32 | info.firmware_system_table_low,
              fw.system_table());
    const auto record = fw.configuration_table(memory_map_table_guid);
    ASSERT_TRUE(record.has_value());
    const auto& map = *reinterpret_cast<const efi_memory_map_record*>(*record);
    // The kernel is pointed at the descriptors inside the record, behind its 40-byte fixed part.
    EXPECT_EQ(uint64_t{info.efi_memory_map_high} << 32 | info.efi_memory_map_low, *record + 40);
    EXPECT_EQ(info.efi_memory_map_size, map.map_size);
    EXPECT_EQ(info.efi_descriptor_size, fw.descriptor_size);
    EXPECT_EQ(info.efi_descriptor_version, 1u);
    // The key handed to ExitBootServices has to be the one read with the recorded map, or the
    // firmware refuses the exit.
    EXPECT_EQ(map.map_key, fw.calls_of(boot_service::exit_boot_services)[0].arguments[1]);
    EXPECT_EQ(page().alternative_memory_kib, 0x8000u);
    // The arena, split by the record in ACPI-reclaimable memory.
    bool record_reclaimable = false;
    // Looks for the entry that contains the record. It has to be ACPI-reclaimable, so that the
    // kernel does not take that memory for free.
    for (unsigned i = 0; i < page().memory_map_count; ++i) {
        const boot::memory_map_entry& e = page().memory_map[i];
        if (e.region_base <= *record && *record < e.region_base + e.region_size)
            record_reclaimable = e.region_kind == acpi_reclaimable;
    }
    EXPECT_TRUE(record_reclaimable);
    EXPECT_EQ(page().header.setup_record_list, 0u);
    EXPECT_TRUE(extensions().empty());
}

TEST_P(exit_boot_stage, the_extension_has_room_for_every_descriptor_the_final_map_can_have) {
    // The final map can grow by 8 before the record reads it and 8 more within the record.
    struct room_case {
        uint64_t descriptors;
        uint64_t extension_bytes; // 0: none allocated
    } cases[] = {{112, 0}, {113, 36}, {120, 8 * 20 + 16}, {121, 9 * 20 + 16}, {140, 28 * 20 + 16}};
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.descriptors);
        SetUp();
        grow_map_to(c.descriptors);
        ASSERT_EQ(exit(), efi_success);
        const auto found = extensions();
        if (c.extension_bytes == 0) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].pool_size, c.extension_bytes);
        }
    }

    // A size query without the stride counts the published descriptor's 40 bytes: 100 descriptors
    // of 48 bytes read as 120, and 16 more.
    SetUp();
    // 100 * 48 = 4800 bytes, divided by 40 gives 120. The count errs on the high side, so the room
    // is never too small for this reason: 120 + 16 - 128 = 8 entries, 176 bytes with the header.
    grow_map_to(100);
    withhold_stride_on_size_queries(fw);
    ASSERT_EQ(exit(), efi_success);
    const auto found = extensions();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pool_size, (120 + 16 - 128) * 20 + 16u);
}

TEST_P(exit_boot_stage, a_long_map_continues_in_a_record_behind_the_boot_loaders) {
    // A record a boot loader supplied stays first.
    const uint64_t supplied = fw.allocate_firmware_memory(sizeof(boot::setup_record));
    // The head of the list must keep naming this record; the extension may only be hung on its
    // end.
    page().header.setup_record_list = supplied;
    grow_map_to(140);

    ASSERT_EQ(exit(), efi_success);
    // The page's own table is full, and its count does not include the entries in the extension.
    EXPECT_EQ(page().memory_map_count, 128);
    const auto* first = reinterpret_cast<const boot::setup_record*>(supplied);
    ASSERT_NE(first->next, 0u);
    const auto* extension = reinterpret_cast<const boot::setup_record*>(first->next);
    EXPECT_EQ(extension->kind, uint32_t(boot::setup_record_kind::memory_map_extension));
    EXPECT_EQ(extension->next, 0u);
    // The length covers the payload without the header. The lower bound is 140 - 128 = 12 entries;
    // the arena may add more, because the stage's own allocations split it.
    ASSERT_GE(extension->length, 12 * sizeof(boot::memory_map_entry));
    EXPECT_EQ(extension->length % sizeof(boot::memory_map_entry), 0u);
    const auto* beyond = reinterpret_cast<const boot::memory_map_entry*>(extension->payload);
    // The extension carries on where the page stopped: 128 * 0x2000 = 0x100000, so its first entry
    // lies at 0x200000.
    EXPECT_EQ(beyond[0].region_base, 0x100000 + 128 * 0x2000u);
}

TEST_P(exit_boot_stage, exactly_128_entries_link_no_extension) {
    // How many entries the arena itself gives beside the separate regions, found by a first run.
    grow_map_to(130);
    // This run measures, and the second one checks. If 130 descriptors give 128 + over entries,
    // then 130 - over descriptors give exactly 128.
    ASSERT_EQ(exit(), efi_success);
    ASSERT_NE(page().header.setup_record_list, 0u);
    const auto* extension =
        reinterpret_cast<const boot::setup_record*>(page().header.setup_record_list);
    // Dividing the payload length by the entry size gives the number of entries beyond the page.
    const uint64_t over = extension->length / sizeof(boot::memory_map_entry);

    SetUp();
    grow_map_to(130 - over);
    ASSERT_EQ(exit(), efi_success);
    EXPECT_EQ(page().memory_map_count, 128);
    EXPECT_EQ(page().header.setup_record_list, 0u);
    // The room is set aside by descriptor count plus growth before the final map is known. That it
    // turned out unnecessary shows only later, so the record stays allocated but is not linked.
    EXPECT_EQ(extensions().size(), 1u) << "allocated all the same";
}

// After the exit nothing can be printed: the extension is linked all the same, in place of the
// link that leads back into the list.
TEST_P(exit_boot_stage, a_boot_loaders_list_that_never_ends_gets_the_extension_behind_it) {
    const uint64_t looped = fw.allocate_firmware_memory(sizeof(boot::setup_record));
    // A record that names itself as the next one is the shortest endless list; a plain walk to the
    // end would never return.
    reinterpret_cast<boot::setup_record*>(looped)->next = looped;
    page().header.setup_record_list = looped;
    grow_map_to(140);
    ASSERT_EQ(exit(), efi_success);
    EXPECT_EQ(page().memory_map_count, 128);
    const uint64_t behind = reinterpret_cast<const boot::setup_record*>(looped)->next;
    // The self-link must be gone before the record behind it is looked at.
    ASSERT_NE(behind, looped);
    const auto* extension = reinterpret_cast<const boot::setup_record*>(behind);
    EXPECT_EQ(extension->kind, uint32_t(boot::setup_record_kind::memory_map_extension));
    EXPECT_EQ(extension->next, 0u);
}

// The calls after the first ExitBootServices.
std::vector<std::string> calls_after_the_first_exit(const sim_uefi::firmware& fw) {
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& call : fw.calls()) {
        // Tested before the flag is set, so the first ExitBootServices is left out of the result
        // and a second one is included.
        if (seen)
            after.push_back(call.name);
        seen = seen || call.name == "ExitBootServices";
    }
    return after;
}

// Reserved regions outside the arena, one page each at `base` + i × `spacing`, that merge with
// nothing.
void add_separate_regions(sim_uefi::firmware& fw, uint64_t count, uint64_t base,
                          uint64_t spacing = 0x2000) {
    // One page each, so any spacing above 0x1000 leaves a gap that prevents a merge.
    for (uint64_t i = 0; i < count; ++i)
        fw.memory().add_region({base + i * spacing, 1, 0, 0});
}

// Memory-mapped I/O right behind each of `count` such regions spaced 0x3000 apart: descriptors of
// their own that join their neighbours' E820 entries, and leave the gap to the next one.
void add_mergeable_regions(sim_uefi::firmware& fw, uint64_t count, uint64_t base) {
    // With a base of 0x100000 the reserved page ends at 0x101000, the I/O page runs from there to
    // 0x102000, and the next pair starts at 0x103000. Both types convert to reserved, so a pair
    // makes one entry of 0x2000 bytes from two descriptors.
    for (uint64_t i = 0; i < count; ++i)
        fw.memory().add_region(
            {base + i * 0x3000 + 0x1000, 1, uint32_t(efi_memory_type::memory_mapped_io), 0});
}

// Runs `grow` at the nth GetMemoryMap, before the firmware answers it.
void grow_map_at(sim_uefi::firmware& fw, uint32_t nth, std::function<void()> grow) {
    // Ordinals count from 1. Returning no status lets the firmware answer by itself, and it then
    // reports the map as grown. The function is captured by value because the script runs long
    // after this call has returned.
    fw.script_call(boot_service::get_memory_map,
                   [nth, grow](const sim_uefi::call& c) -> std::optional<efi_status> {
                       if (c.ordinal == nth)
                           grow();
                       return std::nullopt;
                   });
}

bool e820_has_region_at(const boot::boot_parameter_block& page, uint64_t base) {
    // Searches the page's own table only, which is enough for the short maps it is used on.
    for (unsigned i = 0; i < page.memory_map_count; ++i)
        if (page.memory_map[i].region_base == base)
            return true;
    return false;
}

TEST_P(exit_boot_stage, a_changed_map_is_read_once_more) {
    // Far above the other regions, so finding an entry here can only mean that the grown map was
    // converted.
    constexpr uint64_t grown_base = 0x200000000000;
    struct retry_case {
        const char* name;
        std::function<void(sim_uefi::firmware&)> arrange;
        bool map_grew;
    } cases[] = {
        {"the key changes behind the stub's back",
         [](sim_uefi::firmware& f) {
             f.script_call(boot_service::exit_boot_services,
                           [&f](const sim_uefi::call& c) -> std::optional<efi_status> {
                               // The key changes before the firmware checks it, so the firmware
                               // itself refuses the first attempt as stale and the second attempt
                               // meets a steady key.
                               if (c.ordinal == 1)
                                   f.change_map_key();
                               return std::nullopt;
                           });
         },
         false},
        {"one INVALID_PARAMETER",
         [](sim_uefi::firmware& f) {
             // The 1 limits the failure to the first call; the second attempt is answered
             // normally.
             f.fail_call(boot_service::exit_boot_services, efi_invalid_parameter, 1);
         },
         false},
        // What the kernel is told must come from the map read again, not the first one.
        {"a stale key, and the map grew",
         [](sim_uefi::firmware& f) {
             f.script_call(boot_service::exit_boot_services,
                           [&f](const sim_uefi::call& c) -> std::optional<efi_status> {
                               if (c.ordinal == 1) {
                                   // Three more descriptors stay within the 8 spare ones in the
                                   // record, so the second read fits without a new allocation.
                                   add_separate_regions(f, 3, grown_base);
                                   f.change_map_key();
                               }
                               return std::nullopt;
                           });
         },
         true},
    };
    for (const retry_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(fw);
        ASSERT_EQ(exit(), efi_success);
        const auto exits = fw.calls_of(boot_service::exit_boot_services);
        // One failed attempt and one that succeeds; the checks below tie everything handed over to
        // the second.
        ASSERT_EQ(exits.size(), 2u);
        EXPECT_TRUE(fw.boot_services_exited());
        // After the first exit attempt: only GetMemoryMap and ExitBootServices; the record
        // stays installed, and the kernel is told of the map the last attempt used.
        EXPECT_EQ(calls_after_the_first_exit(fw),
                  (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
        const auto record = fw.configuration_table(memory_map_table_guid);
        ASSERT_TRUE(record.has_value());
        const auto& map = *reinterpret_cast<const efi_memory_map_record*>(*record);
        // The record, the last exit call and the firmware have to agree on one key, or the record
        // would describe an older map.
        EXPECT_EQ(map.map_key, exits.back().arguments[1]);
        EXPECT_EQ(map.map_key, fw.map_key());
        EXPECT_EQ(map.map_size, fw.memory().memory_map().size() * fw.descriptor_size);
        EXPECT_EQ(page().efi.efi_memory_map_size, map.map_size);
        EXPECT_GT(page().memory_map_count, 0u);
        // Looks for the last of the three added regions, at 0x200000004000, which is there only if
        // the whole second map was converted.
        EXPECT_EQ(e820_has_region_at(page(), grown_base + 2 * 0x2000), c.map_grew);
    }
}

TEST_P(exit_boot_stage, a_failure_after_the_first_exit_attempt_halts_without_the_firmware) {
    struct failure_case {
        const char* name;
        std::function<void(sim_uefi::firmware&)> arrange;
        // The calls allowed after the first attempt. There is at most one more map read and one
        // more exit, and never a call that frees or allocates.
        std::vector<std::string> after_first_exit;
    } cases[] = {
        {"the key changes before each attempt",
         [](sim_uefi::firmware& f) {
             f.script_call(boot_service::exit_boot_services,
                           [&f](const sim_uefi::call&) -> std::optional<efi_status> {
                               // Without a test for the ordinal the key changes at both attempts,
                               // so the retry fails as well and there is no third.
                               f.change_map_key();
                               return std::nullopt;
                           });
         },
         {"GetMemoryMap", "ExitBootServices"}},
        {"two INVALID_PARAMETER",
         [](sim_uefi::firmware& f) {
             // Here the 0 makes every call fail, where a positive number picks a single one.
             f.fail_call(boot_service::exit_boot_services, efi_invalid_parameter, 0);
         },
         {"GetMemoryMap", "ExitBootServices"}},
        {"another failure is not retried",
         [](sim_uefi::firmware& f) {
             // Only a stale key can be cured by reading the map again, so any other status ends
             // the stage without a further call.
             f.fail_call(boot_service::exit_boot_services, efi_device_error, 1);
         },
         {}},
        {"the refreshed map no longer fits the record",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::exit_boot_services, efi_invalid_parameter, 1);
             // The fourth GetMemoryMap is the retry's: two size queries and the final read come
             // before it. Thirty more descriptors exceed the 8 spare ones, and the record cannot
             // be enlarged any more.
             grow_map_at(f, 4, [&f] { add_separate_regions(f, 30, 0x100000000000); });
         },
         {"GetMemoryMap"}},
        // Growth after the size query sizes the record beyond the room for E820 entries; the
        // map read again then fills the record with entries that do not fit.
        {"the retry's map makes more entries than there is room for",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::exit_boot_services, efi_invalid_parameter, 1);
             // The E820 room was fixed by the first query at 120 + 16 = 136 entries. Growing by 12
             // before the second query makes the record's room about 132 + 8 = 140 descriptors, so
             // the record can hold a map that the entries cannot.
             grow_map_at(f, 2, [&f] { add_separate_regions(f, 12, 0x200000000000); });
             f.script_call(boot_service::get_memory_map,
                           [&f](const sim_uefi::call& c) -> std::optional<efi_status> {
                               if (c.ordinal != 4)
                                   return std::nullopt;
                               // The size the caller passes in is the record's buffer size; it is
                               // read at the firmware's width.
                               const uint64_t room = f.read_uintn(c.arguments[0]);
                               // Adds regions until the map just fills the buffer. The firmware
                               // then answers with success, and only the count of entries can stop
                               // the stage.
                               for (uint64_t i = 0;
                                    f.memory().memory_map().size() * f.descriptor_size < room; ++i)
                                   add_separate_regions(f, 1, 0x100000000000 + i * 0x2000);
                               return std::nullopt;
                           });
         },
         {"GetMemoryMap"}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        grow_map_to(120);
        c.arrange(fw);
        // After a first exit attempt there is no way back to the caller, so the stage halts; the
        // simulation turns the halt into this exception.
        EXPECT_THROW(exit(), sim::halted);
        EXPECT_FALSE(fw.boot_services_exited());
        EXPECT_EQ(calls_after_the_first_exit(fw), c.after_first_exit);
        // No forbidden service was called on the way to the halt.
        EXPECT_TRUE(fw.guard_violations().empty());
        // Installed once, it stays: nothing may be freed or withdrawn any more.
        EXPECT_TRUE(fw.configuration_table(memory_map_table_guid).has_value());
        EXPECT_EQ(page().memory_map_count, 0u);
    }
}

TEST_P(exit_boot_stage, a_map_that_grows_by_mergeable_descriptors_before_its_final_read_boots) {
    // Disconnecting drivers splits memory into more descriptors between the size query and the
    // final read than the room reserved for growth; what counts is the entries they make.
    constexpr uint64_t base = 0x100000;
    // 110 + 16 = 126 fits the page's table without an extension, while 140 needs one, so the
    // growth is tried against both layouts.
    for (const uint64_t descriptors : {110, 140}) {
        SCOPED_TRACE(descriptors);
        SetUp();
        // The descriptors that the map already has count towards the total. There have to be at
        // least 30 of these regions, so that each I/O region added later has one to join.
        const uint64_t reserved_regions = descriptors - fw.memory().memory_map().size();
        add_separate_regions(fw, reserved_regions, base, 0x3000);
        // A first run without growth gives the counts to compare with. They are copied out,
        // because the next SetUp replaces the page.
        ASSERT_EQ(exit(), efi_success);
        const uint8_t unchanged_count = page().memory_map_count;
        const uint32_t unchanged_extension =
            page().header.setup_record_list == 0
                ? 0
                : reinterpret_cast<const boot::setup_record*>(page().header.setup_record_list)
                      ->length;

        SetUp();
        add_separate_regions(fw, reserved_regions, base, 0x3000);
        // The second GetMemoryMap is the record's size query, made after the E820 room was fixed.
        // Thirty new descriptors exceed the 16 allowed for, but the record is sized with them and
        // they add no entries.
        grow_map_at(fw, 2, [this] { add_mergeable_regions(fw, 30, base); });
        ASSERT_EQ(exit(), efi_success);
        EXPECT_TRUE(fw.boot_services_exited());
        // The same number of entries as without the growth, although the map has 30 more
        // descriptors.
        EXPECT_EQ(page().memory_map_count, unchanged_count);
        // A reserved region and the memory-mapped I/O behind it: one entry.
        EXPECT_EQ(page().memory_map[0].region_base, 0x100000u);
        EXPECT_EQ(page().memory_map[0].region_size, 0x2000u);
        EXPECT_EQ(page().memory_map[0].region_kind, reserved);
        const uint32_t extension =
            page().header.setup_record_list == 0
                ? 0
                : reinterpret_cast<const boot::setup_record*>(page().header.setup_record_list)
                      ->length;
        EXPECT_EQ(extension, unchanged_extension);
    }
}

TEST_P(exit_boot_stage, failures_before_the_exit_are_returned) {
    // Until the first exit attempt the firmware is intact, so a failure can still be returned,
    // with everything withdrawn first.
    struct failure_case {
        const char* name;
        std::function<void(sim_uefi::firmware&)> arrange;
        efi_status status;
    } cases[] = {
        {"a size query that needs no buffer",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::get_memory_map, efi_success); },
         efi_unsupported},
        {"a size query that fails",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::get_memory_map, efi_device_error); },
         efi_device_error},
        {"no pool for the extension",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::allocate_pool, efi_out_of_resources);
         },
         efi_out_of_resources},
        {"no record of the map",
         [](sim_uefi::firmware& f) {
             // The second GetMemoryMap is the record's size query; the stage's own succeeded
             // before it.
             f.fail_call(boot_service::get_memory_map, efi_device_error, 2);
         },
         efi_load_error},
        // The map grew past the extension's room after it was sized: the record is withdrawn
        // before any exit is tried.
        {"a final map longer than the room for it",
         [](sim_uefi::firmware& f) {
             f.script_call(
                 boot_service::get_memory_map,
                 [&f](const sim_uefi::call& c) -> std::optional<efi_status> {
                     // 110 + 16 = 126 descriptors needed no extension, so there is room for the
                     // page's 128 entries. Thirty separate regions bring the map to about 140
                     // entries.
                     if (c.ordinal == 2)
                         for (uint64_t i = 0; i < 30; ++i)
                             f.memory().add_region({0x100000000000 + i * 0x2000, 1, 0, 0});
                     return std::nullopt;
                 });
         },
         efi_buffer_too_small},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        grow_map_to(110);
        c.arrange(fw);
        EXPECT_EQ(exit(), c.status);
        EXPECT_TRUE(fw.calls_of(boot_service::exit_boot_services).empty());
        // In the last case the table had already been installed, so its absence shows that it was
        // taken back.
        EXPECT_FALSE(fw.configuration_table(memory_map_table_guid).has_value());
        // The boot page must not be left half filled: the memory size and the table are written
        // only when the exit goes through.
        EXPECT_EQ(page().alternative_memory_kib, 0u);
        EXPECT_EQ(page().memory_map_count, 0u);
    }
}

TEST_P(exit_boot_stage, bus_mastering_stops_before_the_final_map_when_asked) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        SetUp();
        // Set after SetUp, which clears the option.
        efi_disable_early_pci_dma = asked ? 1 : 0;
        ASSERT_EQ(exit(), efi_success);
        const std::vector<std::string> names = sim_uefi::call_names(fw);
        const auto locate = std::find(names.begin(), names.end(), "LocateHandle");
        // The call is there exactly when it was asked for. This has to be an ASSERT, because the
        // range below is formed from the position found.
        ASSERT_EQ(locate != names.end(), asked);
        if (asked) {
            // No PCI handles here: the shutdown ends at once, and the record follows.
            EXPECT_EQ(std::vector<std::string>(locate, locate + 3),
                      (std::vector<std::string>{"LocateHandle", "GetMemoryMap", "AllocatePool"}));
        }
    }
}

// By now boot services are gone, so the stage can neither report the failure nor return; the only
// thing left is to halt without calling the firmware.
TEST_P(exit_boot_stage, a_conversion_that_fails_after_the_exit_halts_without_the_firmware) {
    // The firmware rewrites the map it handed out once the exit has succeeded: 200 separate
    // descriptors no longer fit the room the stage made.
    const uint64_t longer = fw.allocate_firmware_memory(200 * uint64_t{fw.descriptor_size});
    // 200 pages with gaps make 200 entries, more than the page's 128 and whatever extension a map
    // this short gets.
    for (uint64_t i = 0; i < 200; ++i) {
        const efi_memory_descriptor d{7, 0x100000 + i * 0x2000, 0, 1, 0};
        // Spaced by the firmware's stride, not by the size of the structure, because the
        // conversion steps by the stride.
        std::memcpy(reinterpret_cast<void*>(longer + i * fw.descriptor_size), &d, sizeof d);
    }
    fw.script_call(boot_service::exit_boot_services,
                   [this, longer](const sim_uefi::call&) -> std::optional<efi_status> {
                       // Changes what the boot page says about the map while the exit is being
                       // made. This takes effect because the stage fills in these fields before
                       // the call and the conversion reads them after it.
                       page().efi.efi_memory_map_low = static_cast<uint32_t>(longer);
                       page().efi.efi_memory_map_high = static_cast<uint32_t>(longer >> 32);
                       page().efi.efi_memory_map_size = 200 * fw.descriptor_size;
                       return std::nullopt;
                   });
    EXPECT_THROW(exit(), sim::halted);
    EXPECT_TRUE(fw.boot_services_exited());
    // The exit is the last call recorded, so the failing conversion did not turn to the firmware.
    EXPECT_EQ(fw.calls().back().name, "ExitBootServices");
    EXPECT_TRUE(fw.guard_violations().empty());
}

// Shows that the guard does notice a forbidden call, which gives the checks for an empty violation
// list elsewhere their meaning.
TEST_P(exit_boot_stage, the_guard_catches_a_call_after_the_exit) {
    ASSERT_EQ(exit(), efi_success);
    // Announces the violation before it is made, since this test causes it on purpose.
    fw.expect_guard_violations(true);
    fw.run([&] {
        uint64_t buffer = 0;
        // The guarded firmware answers the call with a status and notes the service's name, so the
        // test can go on and look at the list.
        EXPECT_EQ(call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                    uint64_t{16}, efi_out{&buffer}),
                  efi_unsupported);
    });
    EXPECT_EQ(fw.guard_violations(), std::vector<std::string>{"AllocatePool"});
}

INSTANTIATE_TEST_SUITE_P(widths, exit_boot_stage, sim_uefi::widths, sim_uefi::width_name);

} // namespace
