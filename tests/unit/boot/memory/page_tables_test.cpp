// Identity page tables: the general builder against a processor-style walk, the loader's set-up
// on both protocol roads, on-demand mapping and the flag changes of single 4 KiB pages.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sim/sim_halt.h"
#include "tests/unit/page_table_support.h"
#include "tests/unit/serial_capture.h"

namespace {

using boot::kernel_ident_mapping_init;
using test::translate;

constexpr uint64_t MiB2 = 0x200000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint64_t pool_base = 0x200000;
constexpr uint64_t pool_pages = 16;

// kernel_ident_mapping_init with a pool of its own and a top table at 1 MiB.
struct IdentityMapTest : ::testing::Test {
    test::simulated_machine machine;
    boot::table_page_pool pool{pool_base, pool_pages * 0x1000, 0};
    boot::identity_map_info info{
        boot::pool_alloc_table_page, &pool, boot::large_leaf_flags, 0, false, 0};
    uint64_t top = test::simulated_machine::page(0x100000);
    bool five_level = false;

    IdentityMapTest() { sim::physical_memory().map(pool_base, pool_pages * 0x1000); }

    void use_five_levels() {
        five_level = true;
        test::set_paging_depth(true);
    }
    int map(uint64_t start, uint64_t end) {
        return kernel_ident_mapping_init(info, top, start, end);
    }
    std::optional<test::translation> at(uint64_t address) {
        return translate(top, address, five_level);
    }
    uint64_t pages_used() const { return pool.used / 0x1000; }
};

struct BoundaryCase {
    const char* name;
    bool five_level;
    uint64_t start, end;
    uint64_t pages; // tables the mapping needs
};

class MappingAcrossBoundaries : public IdentityMapTest,
                                public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(MappingAcrossBoundaries, MapsExactlyThe2MPagesOfTheRange) {
    const BoundaryCase& c = GetParam();
    if (c.five_level)
        use_five_levels();
    ASSERT_EQ(map(c.start, c.end), 0);
    EXPECT_EQ(pages_used(), c.pages);
    const uint64_t first = c.start & ~(MiB2 - 1);
    for (uint64_t a = first; a < c.end; a += MiB2) {
        const auto t = at(a + 0x1234);
        ASSERT_TRUE(t) << std::hex << a;
        EXPECT_EQ(*t, (test::translation{a + 0x1234, MiB2, a | boot::large_leaf_flags}));
    }
    if (first != 0) {
        EXPECT_FALSE(at(first - 1));
    }
    EXPECT_FALSE(at(((c.end - 1) | (MiB2 - 1)) + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MappingAcrossBoundaries,
    ::testing::Values(
        BoundaryCase{"Within2MPage", false, 0x601234, 0x605678, 2},
        BoundaryCase{"Across1GBoundary", false, GiB - MiB2, GiB + MiB2, 3},
        BoundaryCase{"Across512GBoundaryFourLevel", false, 512 * GiB - MiB2, 512 * GiB + MiB2, 4},
        BoundaryCase{"Across512GBoundaryFiveLevel", true, 512 * GiB - MiB2, 512 * GiB + MiB2, 5},
        BoundaryCase{"Across256TBoundaryFiveLevel", true, (uint64_t{1} << 48) - MiB2,
                     (uint64_t{1} << 48) + MiB2, 6}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityMapTest, Across512GBoundaryUsesTwoTopLevelEntries) {
    ASSERT_EQ(map(512 * GiB - MiB2, 512 * GiB + MiB2), 0);
    EXPECT_EQ(test::simulated_machine::entry(top, 0) & 0xfff, boot::table_entry_flags);
    EXPECT_EQ(test::simulated_machine::entry(top, 1) & 0xfff, boot::table_entry_flags);
}

TEST_F(IdentityMapTest, MappingAgainWritesNothingAndTakesNoPage) {
    ASSERT_EQ(map(0x1000000, 0x1c22000), 0);
    const auto before = test::memory_snapshot::take();
    const uint64_t used = pool.used;
    ASSERT_EQ(map(0x1000000, 0x1c22000), 0);
    ASSERT_EQ(map(0x1400000, 0x1400001), 0);
    EXPECT_EQ(pool.used, used);
    EXPECT_TRUE(test::memory_snapshot::take() == before);
}

TEST_F(IdentityMapTest, EntriesAlreadyThereAreLeftWhateverTheyHold) {
    ASSERT_EQ(map(0, 3 * MiB2), 0);
    const uint64_t directory =
        test::simulated_machine::entry(test::simulated_machine::entry(top, 0) & ~0xfffull, 0) &
        ~0xfffull;
    uint64_t& split = test::simulated_machine::entry(directory, 1); // as a split leaves it
    split = 0x300000 | boot::table_entry_flags;
    test::simulated_machine::entry(directory, 2) = 0x123000 | boot::pte_global; // not present
    test::simulated_machine::entry(directory, 0) = 0 | boot::pte_present | boot::pte_large;
    const auto before = test::memory_snapshot::take();
    ASSERT_EQ(map(0, 3 * MiB2), 0);
    EXPECT_TRUE(test::memory_snapshot::take() == before);
}

TEST_F(IdentityMapTest, EmptyRangeMapsNothing) {
    const auto before = test::memory_snapshot::take();
    ASSERT_EQ(map(0x400000, 0x400000), 0);
    ASSERT_EQ(map(0x400000, 0x200000), 0);
    EXPECT_EQ(pool.used, 0u);
    EXPECT_TRUE(test::memory_snapshot::take() == before);
}

TEST_F(IdentityMapTest, DefaultTableFlagsCarryTheEncryptionBitAndAreStoredBack) {
    boot::encryption_mask = uint64_t{1} << 47;
    ASSERT_EQ(map(0, MiB2), 0);
    EXPECT_EQ(info.table_flags, boot::encryption_mask | boot::table_entry_flags);
    EXPECT_EQ(test::simulated_machine::entry(top, 0),
              pool_base | boot::encryption_mask | boot::table_entry_flags);
}

TEST_F(IdentityMapTest, GigabytePagesWhereAlignedAndOffsetLeavesHoldPhysicalAddresses) {
    info.use_1g_pages = true;
    info.address_offset = 4 * GiB;
    ASSERT_EQ(map(GiB, 2 * GiB + MiB2), 0);
    // One third-level table, and a directory only for the 2 MiB past the aligned gigabyte.
    EXPECT_EQ(pages_used(), 2u);
    EXPECT_EQ(at(5 * GiB + 0x1234),
              (test::translation{GiB + 0x1234, GiB, GiB | boot::large_leaf_flags}));
    EXPECT_EQ(at(6 * GiB + 0x10)->physical, 2 * GiB + 0x10);
    EXPECT_EQ(at(6 * GiB)->page_size, MiB2);
}

TEST_F(IdentityMapTest, ExhaustedPoolGivesOutOfPagesAndLinksNoUnfinishedTable) {
    pool.size = 0x1000; // room for the third-level table, none for its directory
    EXPECT_EQ(map(0, MiB2), boot::page_table_out_of_pages);
    EXPECT_EQ(pool.used, pool.size);
    EXPECT_EQ(test::simulated_machine::entry(top, 0), 0u);
}

// The loader's own tables, built by setup_loader_identity_map on a boot page at 0x7000.
struct LoaderTablesTest : ::testing::Test {
    test::simulated_machine machine;
    boot::boot_parameter_block* page =
        reinterpret_cast<boot::boot_parameter_block*>(sim::physical_memory().map(0x7000, 0x1000));
    bool five_level = false;

    // A boot loader's top-level table somewhere outside the image.
    void enter_with_boot_loader_tables() {
        sim::cpu().cr3 = test::simulated_machine::page(0x9000000) | 0x18;
    }

    // The 32-bit head's early tables at the start of page_table_area, mapping 4 GiB, with
    // `encryption_bit` in the high half of every entry.
    void enter_with_early_tables(uint64_t encryption_bit = 0) {
        const uint64_t area = test::image_page_table_area;
        auto entry = [](uint64_t table, unsigned i) -> uint64_t& {
            return test::simulated_machine::entry(table, i);
        };
        entry(area, 0) = (area + 0x1000) | 7 | encryption_bit;
        for (unsigned i = 0; i < 4; ++i)
            entry(area + 0x1000, i) = (area + 0x2000 + i * 0x1000) | 7 | encryption_bit;
        for (unsigned i = 0; i < 2048; ++i)
            entry(area + 0x2000, i) = i * MiB2 | 0x183 | encryption_bit;
        sim::cpu().cr3 = area;
    }

    // Five levels on top of whatever CR3 holds now, as the paging switch leaves it.
    void switch_to_five_levels() {
        five_level = true;
        test::set_paging_depth(true);
        test::simulated_machine::entry(test::image_top_page, 0) = sim::cpu().cr3 | 0x67;
        sim::cpu().cr3 = test::image_top_page;
    }

    std::optional<test::translation> at(uint64_t address) {
        return translate(boot::loader_top_table, address, five_level, boot::encryption_mask);
    }
    void expect_identity(uint64_t address) {
        const auto t = at(address);
        ASSERT_TRUE(t) << std::hex << address;
        EXPECT_EQ(t->physical, address) << std::hex << address;
    }
    uint64_t add_setup_record(uint64_t address, uint32_t length, uint64_t next) {
        auto* record = sim::physical_memory().map(address, 16 + length);
        std::memcpy(record, &next, 8);
        std::memcpy(record + 12, &length, 4);
        return address;
    }
};

TEST_F(LoaderTablesTest, BootLoaderTablesAreReplacedByAFreshTreeCoveringEverythingHandedOver) {
    enter_with_boot_loader_tables();
    sim::physical_memory().map(0x3000000, 0x100);
    page->header.command_line_address_low = 0x3000000;
    page->header.setup_record_list = add_setup_record(
        0x5000000, 0x10, add_setup_record(0x140000000, 0x300000, 0)); // the second above 4 GiB
    const auto boot_loader_tables = sim::physical_memory().ranges.at(0x9000000);

    boot::setup_loader_identity_map(page);

    EXPECT_EQ(boot::loader_top_table, test::image_page_table_area);
    EXPECT_EQ(sim::cpu().cr3, boot::loader_top_table);
    EXPECT_EQ(boot::loader_table_pool.base, test::image_page_table_area);
    EXPECT_EQ(boot::loader_table_pool.size, 0x20000u);
    EXPECT_EQ(boot::active_boot_parameters, page);
    for (uint64_t a : {test::image_base, test::image_end - 1, uint64_t{0x7000}, uint64_t{0x3000000},
                       uint64_t{0x5000010}, uint64_t{0x140000000 + 0x30000f}})
        expect_identity(a);
    EXPECT_FALSE(at(test::image_end + MiB2));
    EXPECT_EQ(at(0x7000)->leaf, boot::large_leaf_flags); // 0..2 MiB
    EXPECT_EQ(sim::physical_memory().ranges.at(0x9000000), boot_loader_tables);
}

TEST_F(LoaderTablesTest, FiveLevelTreeOverBootLoaderTablesIsFreshToo) {
    enter_with_boot_loader_tables();
    switch_to_five_levels();
    boot::setup_loader_identity_map(page);
    EXPECT_EQ(boot::loader_top_table, test::image_page_table_area);
    expect_identity(test::image_base);
    // No command line: the first 2 MiB stand in for it.
    expect_identity(0);
}

class EarlyTablesTest : public LoaderTablesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlyTablesTest, StayLiveAndThePoolStartsAtTheSeventhPage) {
    enter_with_early_tables();
    if (GetParam())
        switch_to_five_levels();
    const uint64_t top = sim::cpu().cr3;
    std::vector<uint8_t> early(page_table_area, page_table_area + 0x6000);
    std::memset(page_table_area + 0x6000, 0xcc, sizeof page_table_area - 0x6000);
    page->header.setup_record_list = add_setup_record(0x140000000, 0x20, 0);

    boot::setup_loader_identity_map(page);

    EXPECT_EQ(boot::loader_top_table, top);
    EXPECT_EQ(boot::loader_table_pool.base, test::image_page_table_area + 0x6000);
    EXPECT_EQ(boot::loader_table_pool.size, 0x1a000u);
    // The record above 4 GiB took one directory from the pool, linked into the early third-level
    // table; nothing else of the early tables changed, and the rest of the pool is zero.
    EXPECT_EQ(boot::loader_table_pool.used, 0x1000u);
    const uint64_t directory = (test::image_page_table_area + 0x6000) | boot::table_entry_flags;
    std::memcpy(&early[0x1000 + 5 * 8], &directory, 8);
    EXPECT_TRUE(std::equal(early.begin(), early.end(), page_table_area));
    expect_identity(0x140000010);
    EXPECT_TRUE(std::all_of(page_table_area + 0x7000, page_table_area + sizeof page_table_area,
                            [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Depths, EarlyTablesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FiveLevel" : "FourLevel"; });

// The head proved its early tables before it loaded them, for the bit it put into them; kept,
// they stand only for that bit, and nothing can prove them again once they are in use.
TEST_F(LoaderTablesTest, UnderSevTheEarlyTablesAreKeptOnlyWithTheBitTheHeadProved) {
    constexpr uint64_t bit51 = uint64_t{1} << 51;
    struct head {
        const char* name;
        uint64_t encryption_bit;
        bool kept;
    } cases[] = {
        {"the bit detection found", bit51, true},
        {"no bit: the head refused the position", 0, false},
        {"another bit", uint64_t{1} << 47, false},
    };
    for (const head& c : cases) {
        SCOPED_TRACE(c.name);
        test::simulated_machine fresh;
        // The fresh machine dropped the fixture's memory, the boot page with it.
        page = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(0x7000, 0x1000));
        boot::sev_status_bits = 1;
        boot::encryption_mask = bit51;
        sim::cpu().rdrand_answers = {5};
        enter_with_early_tables(c.encryption_bit);
        std::vector<uint64_t> loads;
        sim::cpu().on_cr3_write = [&](uint64_t cr3) { loads.push_back(cr3); };
        bool returned = true;
        try {
            boot::setup_loader_identity_map(page);
        } catch (const sim::halted&) {
            returned = false;
        }
        EXPECT_EQ(returned, c.kept);
        EXPECT_EQ(loads, c.kept ? std::vector<uint64_t>{test::image_page_table_area}
                                : std::vector<uint64_t>{});
    }
}

TEST_F(LoaderTablesTest, ExhaustedPoolIsFatal) {
    enter_with_boot_loader_tables();
    boot::setup_loader_identity_map(page);
    boot::loader_table_pool.used = boot::loader_table_pool.size;
    test::serial_capture serial;
    EXPECT_THROW(boot::map_identity_range(0x4000000000, 0x4000000001), sim::halted);
    EXPECT_EQ(serial.text(),
              "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

// change_page_flags on the loader's tables.
struct PageFlagsTest : LoaderTablesTest {
    static constexpr uint64_t address = 0x1234000; // inside the image's first 2 MiB page

    PageFlagsTest() {
        sim::physical_memory().map(address & ~(MiB2 - 1), MiB2);
        enter_with_boot_loader_tables();
        boot::setup_loader_identity_map(page);
        sim::cpu().cr3 = 0; // to see the reload
    }
};

TEST_F(PageFlagsTest, SplitGives512SmallPagesOfWhichOnlyOneChanges) {
    const uint64_t used = boot::loader_table_pool.used;
    ASSERT_EQ(boot::clear_page_present(address + 0x10), 0);
    EXPECT_EQ(boot::loader_table_pool.used, used + 0x1000);
    EXPECT_EQ(sim::cpu().cr3, boot::loader_top_table);
    const uint64_t base = address & ~(MiB2 - 1);
    constexpr uint64_t small_leaf = boot::large_leaf_flags & ~boot::pte_large;
    for (uint64_t a = base; a < base + MiB2; a += 0x1000) {
        if (a == address) {
            EXPECT_FALSE(at(a));
            continue;
        }
        ASSERT_EQ(at(a), (test::translation{a, 0x1000, a | small_leaf})) << std::hex << a;
    }
    // Another page of the same 2 MiB takes no further page.
    ASSERT_EQ(boot::change_page_flags(base + 0x5000, 0, boot::pte_writable), 0);
    EXPECT_EQ(boot::loader_table_pool.used, used + 0x1000);
    EXPECT_EQ(at(base + 0x5000)->leaf, (base + 0x5000) | (small_leaf & ~boot::pte_writable));
    // Clearing presence is no change of encryption: nothing is flushed.
    EXPECT_EQ(sim::paging_control().fences, 0u);
    EXPECT_TRUE(sim::paging_control().flushed_lines.empty());
}

TEST_F(PageFlagsTest, WithoutEncryptionDecryptAndEncryptOnlySplitAndReload) {
    ASSERT_EQ(boot::map_page_decrypted(address), 0);
    ASSERT_EQ(boot::map_page_encrypted(address), 0);
    EXPECT_EQ(at(address)->leaf, address | (boot::large_leaf_flags & ~boot::pte_large));
    EXPECT_EQ(sim::cpu().cr3, boot::loader_top_table);
    EXPECT_TRUE(sim::paging_control().flushed_lines.empty());
}

TEST_F(PageFlagsTest, NoPageLeftForTheSplitChangesNothing) {
    boot::loader_table_pool.used = boot::loader_table_pool.size;
    const auto before = test::memory_snapshot::take();
    EXPECT_EQ(boot::clear_page_present(address), boot::page_table_out_of_pages);
    EXPECT_TRUE(test::memory_snapshot::take() == before);
}

TEST_F(PageFlagsTest, AddressBeyondTheFirstTopLevelEntryIsChangedWhereItIsMapped) {
    constexpr uint64_t far = 600 * GiB + 0x3000;
    sim::physical_memory().map(far, 0x1000);
    boot::map_identity_range(far, far + 1);
    const auto first_entry = test::simulated_machine::entry(boot::loader_top_table, 0);
    ASSERT_EQ(boot::clear_page_present(far), 0);
    EXPECT_FALSE(at(far));
    EXPECT_TRUE(at(far + 0x1000));
    EXPECT_EQ(test::simulated_machine::entry(boot::loader_top_table, 0), first_entry);
    expect_identity(address);
}

TEST_F(PageFlagsTest, UnwalkableAddressesFailWithoutWritingAnything) {
    // A page of memory the tables do not map, and a 1 GiB page that must not be read as a table.
    constexpr uint64_t unmapped = 700 * GiB;
    sim::physical_memory().map(unmapped, 0x1000);
    const uint64_t third_level =
        test::simulated_machine::entry(boot::loader_top_table, 0) & ~0xfffull;
    test::simulated_machine::entry(third_level, 3) = 3 * GiB | boot::large_leaf_flags;
    sim::physical_memory().map(3 * GiB + 0x5000, 0x1000);
    const auto before = test::memory_snapshot::take();
    EXPECT_EQ(boot::clear_page_present(unmapped), boot::page_table_not_mapped);
    EXPECT_EQ(boot::clear_page_present(3 * GiB + 0x5000), boot::page_table_not_mapped);
    EXPECT_TRUE(test::memory_snapshot::take() == before);
}

struct EncryptedPageFlagsTest : LoaderTablesTest {
    static constexpr uint64_t c_bit = uint64_t{1} << 47;
    static constexpr uint64_t address = 0x1234000;

    EncryptedPageFlagsTest() {
        sim::physical_memory().map(address & ~(MiB2 - 1), MiB2);
        boot::encryption_mask = c_bit;
        enter_with_boot_loader_tables();
        boot::setup_loader_identity_map(page);
    }
    uint64_t leaf() { return at(address)->leaf; }
};

TEST_F(EncryptedPageFlagsTest, DecryptFlushesThePageOnceAndOnlyWhenTheBitChanges) {
    EXPECT_EQ(boot::physical_address_mask, 0x000fffffffffffff & ~c_bit);
    EXPECT_EQ(boot::loader_map_info.leaf_flags, c_bit | boot::large_leaf_flags);
    ASSERT_EQ(boot::map_page_decrypted(address + 0x80), 0);
    EXPECT_EQ(leaf() & c_bit, 0u);
    EXPECT_EQ(sim::paging_control().fences, 1u);
    std::vector<uint64_t> lines;
    for (uint64_t line = address; line < address + 0x1000; line += 64)
        lines.push_back(line);
    EXPECT_EQ(sim::paging_control().flushed_lines, lines);

    // Already decrypted: no flush, no conversion.
    ASSERT_EQ(boot::map_page_decrypted(address), 0);
    EXPECT_EQ(sim::paging_control().fences, 1u);

    ASSERT_EQ(boot::map_page_encrypted(address), 0);
    EXPECT_EQ(leaf() & c_bit, c_bit);
    EXPECT_EQ(sim::paging_control().fences, 2u);
    EXPECT_EQ(at(address + 0x1000)->leaf & c_bit, c_bit);
}

} // namespace
