// The paging-depth choice, the low-memory bound and the trampoline's place, and both directions
// of the switch with the trampoline copy, the temporary table and the borrowed low memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/page_table_support.h"

namespace {

constexpr uint64_t boot_page_address = 0x10000000;
constexpr uint64_t command_line_at = 0x20000000;
constexpr uint64_t low_memory_size = 0xa0000;
constexpr uint64_t cr4_five_level = 1u << 12;

struct PagingSwitchTest : ::testing::Test {
    test::simulated_machine machine;
    boot::boot_parameter_block* page = reinterpret_cast<boot::boot_parameter_block*>(
        sim::physical_memory().map(boot_page_address, 0x1000));
    uint8_t* low_memory = sim::physical_memory().map(0, low_memory_size);

    void set_command_line(const char* text) {
        std::memcpy(sim::physical_memory().map(command_line_at, 0x100), text, std::strlen(text));
        page->header.command_line_address_low = static_cast<uint32_t>(command_line_at);
    }
    static void set_processor(uint32_t max_leaf, bool la57) {
        sim::cpu().set_cpuid(0, {max_leaf, 0, 0, 0});
        sim::cpu().set_cpuid(7, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }
    void set_bios_data(uint16_t base_kib, uint16_t ebda_segment) {
        std::memcpy(low_memory + 0x413, &base_kib, 2);
        std::memcpy(low_memory + 0x40e, &ebda_segment, 2);
    }
    void add_memory(uint64_t base, uint64_t size, boot::memory_kind kind) {
        page->memory_map[page->memory_map_count++] = {base, size, static_cast<uint32_t>(kind)};
    }
    void set_signature(const char* signature) {
        std::memcpy(page->efi.firmware_loader_signature, signature, 4);
    }
};

struct ChoiceCase {
    const char* name;
    const char* command_line; // null: the boot page has none
    uint32_t max_leaf;
    bool la57;
    bool five_level;
};

class DepthChoice : public PagingSwitchTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(DepthChoice, SetsThePagingGlobalsAndSwitchesNothingWhenTheDepthIsKept) {
    const ChoiceCase& c = GetParam();
    if (c.command_line)
        set_command_line(c.command_line);
    set_processor(c.max_leaf, c.la57);
    if (c.five_level)
        sim::cpu().cr4 |= cr4_five_level;
    const std::vector<uint8_t> before(low_memory, low_memory + low_memory_size);

    boot::select_paging_depth(page, test::image_top_page);

    EXPECT_EQ(boot::active_boot_parameters, page);
    EXPECT_EQ(boot::five_level_paging_active, c.five_level ? 1u : 0u);
    EXPECT_EQ(boot::top_level_shift, c.five_level ? 48u : 39u);
    EXPECT_EQ(boot::level4_entries, c.five_level ? 512u : 1u);
    EXPECT_TRUE(sim::paging_control().trampoline_calls.empty());
    EXPECT_EQ(std::vector<uint8_t>(low_memory, low_memory + low_memory_size), before);
}

INSTANTIATE_TEST_SUITE_P(
    Options, DepthChoice,
    ::testing::Values(ChoiceCase{"FiveLevelProcessor", "console=ttyS0", 7, true, true},
                      ChoiceCase{"No5lvlOption", "quiet no5lvl", 7, true, false},
                      ChoiceCase{"NoCommandLine", nullptr, 0xd, true, false},
                      ChoiceCase{"NoLeaf7", "", 6, true, false},
                      ChoiceCase{"NoLa57", "", 0xd, false, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(PagingSwitchTest, LowMemoryBound) {
    struct {
        const char* signature;
        uint16_t base_kib, ebda_segment;
        uint64_t bound;
    } const cases[] = {
        {"EL64", 0x200, 0x7000, 0x9f000}, // UEFI: the BIOS data area does not count
        {"EL32", 0x200, 0x7000, 0x9f000},
        {"", 639, 0, 0x9f000},      // 0x9fc00 is clamped
        {"", 639, 0x9000, 0x90000}, // the EBDA below the base memory's end
        {"", 100, 0, 0x9f000},      // base memory below 128 KiB is not believed
        {"", 512, 0x9000, 0x80000}, // an EBDA above the base memory's end
        {"", 512, 0x1000, 0x80000}, // an EBDA below 128 KiB
        {"", 0x1ff, 0, 0x7f000},    // rounded down to 4 KiB
        {"", 639, 0x8fe8, 0x8f000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signature) + " " + std::to_string(c.base_kib));
        set_signature(c.signature[0] ? c.signature : "\0\0\0\0");
        set_bios_data(c.base_kib, c.ebda_segment);
        EXPECT_EQ(boot::low_memory_bound(*page), c.bound);
    }
}

TEST_F(PagingSwitchTest, TrampolinePlaceComesFromTheHighestUsableEntryBelowTheBound) {
    using boot::memory_kind;
    struct entry {
        uint64_t base, size;
        memory_kind kind;
    };
    struct {
        const char* name;
        std::vector<entry> map;
        uint64_t bound, place;
    } const cases[] = {
        {"NoMap", {}, 0x9f000, 0x9d000},
        {"TypicalBios",
         {{0, 0x9fc00, memory_kind::usable},
          {0x9fc00, 0x400, memory_kind::reserved},
          {0x100000, 0x7ee0000, memory_kind::usable}},
         0x9f000,
         0x9d000},
        {"EndBelowTheBound", {{0x1000, 0x5800, memory_kind::usable}}, 0x9f000, 0x4000},
        {"TooSmallEntryDefersToTheOneBelow",
         {{0, 0x90000, memory_kind::usable}, {0x98000, 0x1000, memory_kind::usable}},
         0x9f000,
         0x8e000},
        {"OnlyReserved", {{0, 0x9fc00, memory_kind::reserved}}, 0x90000, 0x8e000},
        {"SizeThatWraps", {{0x1000, ~uint64_t{0}, memory_kind::usable}}, 0x90000, 0x8e000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->memory_map_count = 0;
        for (const entry& e : c.map)
            add_memory(e.base, e.size, e.kind);
        EXPECT_EQ(boot::find_trampoline_base(*page, c.bound), c.place);
    }
}

TEST_F(PagingSwitchTest, MemoryMapCountAbove128ReadsOnlyTheTable) {
    page->memory_map[127] = {0x10000, 0x20000, 1};
    // What an entry 130 would be if the count were believed: bytes past the table.
    const boot::memory_map_entry beyond{0x50000, 0x10000, 1};
    std::memcpy(reinterpret_cast<uint8_t*>(page->memory_map) + 130 * sizeof beyond, &beyond,
                sizeof beyond);
    page->memory_map_count = 200;
    EXPECT_EQ(boot::find_trampoline_base(*page, 0x9f000), 0x2e000u);
}

// A switch from the depth the processor runs in, under a BIOS with its usual low memory.
struct SwitchTest : PagingSwitchTest {
    static constexpr uint64_t place = 0x9d000;
    static constexpr uint64_t c_bit = uint64_t{1} << 47;
    std::vector<uint8_t> low_memory_before;
    std::vector<uint8_t> table_at_switch;
    std::vector<uint8_t> code_at_switch;

    SwitchTest() {
        for (uint64_t i = 0; i < low_memory_size; ++i)
            low_memory[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        set_bios_data(639, 0);
        add_memory(0, 0x9fc00, boot::memory_kind::usable);
        add_memory(0x100000, 0x7ee0000, boot::memory_kind::usable);
        set_processor(0xd, true);
        boot::encryption_mask = c_bit;
        low_memory_before.assign(low_memory, low_memory + low_memory_size);
        sim::paging_control().on_trampoline = [this](const sim::trampoline_call& call) {
            EXPECT_EQ(call.entry, place + 0x1000);
            EXPECT_EQ(call.top_table, place);
            table_at_switch.assign(low_memory + place, low_memory + place + 0x1000);
            code_at_switch.assign(low_memory + place + 0x1000, low_memory + place + 0x2000);
        };
    }

    void switch_depth() {
        boot::select_paging_depth(page, test::image_top_page);
        ASSERT_EQ(sim::paging_control().trampoline_calls.size(), 1u);
        EXPECT_EQ(boot::trampoline_base, place);
        EXPECT_EQ(sim::cpu().cr3, test::image_top_page);
        EXPECT_EQ(std::vector<uint8_t>(paging_top_page, paging_top_page + 0x1000), table_at_switch);
        EXPECT_EQ(std::vector<uint8_t>(low_memory, low_memory + low_memory_size),
                  low_memory_before);
    }
};

TEST_F(SwitchTest, FourToFiveLevelsPutsTheCurrentTableUnderANewTop) {
    set_command_line("console=ttyS0,115200");
    sim::cpu().cr3 = 0x3000000 | c_bit | 0x18;

    switch_depth();

    EXPECT_NE(sim::cpu().cr4 & cr4_five_level, 0u);
    EXPECT_EQ(boot::five_level_paging_active, 1u);
    std::vector<uint8_t> table(0x1000, 0);
    const uint64_t entry = 0x3000000 | 0x67;
    std::memcpy(table.data(), &entry, 8);
    EXPECT_EQ(table_at_switch, table);

    // The copy of the trampoline, with its far jump aimed at the copy's 64-bit landing.
    std::vector<uint8_t> code(0x1000, 0);
    std::memcpy(code.data(), boot::paging_switch_trampoline, boot::paging_switch_trampoline_size);
    ASSERT_EQ(boot::trampoline_relocation_offset, 0x60);
    ASSERT_EQ(code[0x5f], 0xea); // the far jump's opcode precedes its offset operand
    const uint32_t target = static_cast<uint32_t>(place + 0x1000 + 0x1d);
    std::memcpy(code.data() + 0x60, &target, 4);
    EXPECT_EQ(code_at_switch, code);
}

TEST_F(SwitchTest, FiveToFourLevelsMakesTheFirstFourthLevelTableTheTop) {
    set_command_line("no5lvl");
    sim::cpu().cr4 |= cr4_five_level;
    const uint64_t top = test::simulated_machine::page(0x4000000);
    const uint64_t level4 = test::simulated_machine::page(0x3000000);
    // The entry carries the encryption bit, which is no part of the table's address.
    test::simulated_machine::entry(top, 0) = level4 | c_bit | 0x67;
    for (unsigned i = 0; i < 4; ++i)
        test::simulated_machine::entry(level4, i * 100) = (0x5000000 + i * 0x1000) | 0x63;
    sim::cpu().cr3 = top | c_bit;

    switch_depth();

    EXPECT_EQ(sim::cpu().cr4 & cr4_five_level, 0u);
    EXPECT_EQ(boot::five_level_paging_active, 0u);
    EXPECT_EQ(boot::top_level_shift, 39u);
    const auto& level4_bytes = sim::physical_memory().ranges.at(level4);
    EXPECT_EQ(table_at_switch, level4_bytes);
}

} // namespace
