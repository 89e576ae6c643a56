// The stub's paging switch: when the trampoline area is prepared (and how it is laid out below
// 4 GiB), and the top-level table, descriptor table and interrupt state it switches with, in
// both directions.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <vector>

#include "boot/memory/confidential_support.h"
#include "boot/memory/paging_switch.h"
#include "efistub/entries/stub_entry.h"
#include "efistub/options/stub_options.h"
#include "efistub/placement/range_protection.h"
#include "efistub/placement/stub_paging.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_descriptors.h"
#include "tests/sim/sim_paging_control.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;

using boot::cr4_five_level;
constexpr uint64_t interrupt_flag = 1u << 9;

// Host pages at a chosen side of 4 GiB.
class pages {
  public:
    pages(size_t count, bool below_4gib)
        : size(count * 4096),
          base(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | (below_4gib ? MAP_32BIT : 0), -1, 0)) {
        if (base == MAP_FAILED)
            throw std::runtime_error("no pages");
    }
    ~pages() { munmap(base, size); }
    pages(const pages&) = delete;
    pages& operator=(const pages&) = delete;
    [[nodiscard]] uint64_t address(size_t page = 0) const {
        return reinterpret_cast<uintptr_t>(base) + page * 4096;
    }
    [[nodiscard]] uint64_t* table(size_t page = 0) const {
        return reinterpret_cast<uint64_t*>(address(page));
    }

  private:
    size_t size;
    void* base;
};

void give_five_level_cpu(bool max_leaf_above_6, bool la57) {
    sim::cpu().set_cpuid(0, {max_leaf_above_6 ? 7u : 6u, 0, 0, 0});
    sim::cpu().set_cpuid(7, {0, 0, la57 ? 1u << 16 : 0u, 0});
}

class stub_paging : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        sim::reset_cpu();
        sim::reset_paging_control();
        sim::reset_descriptors();
        trampoline_copy = 0;
        efi_no5lvl = 0;
        boot::encryption_mask = 0;
    }
    void TearDown() override {
        trampoline_copy = 0;
        efi_no5lvl = 0;
        boot::encryption_mask = 0;
        efi_memory_attribute_protocol = 0;
    }

    // AllocatePages answers with `area` (the x64 simulation's memory lies above 4 GiB); the
    // highest address it was allowed is kept in asked_limit.
    void allocate_from(const pages& area) {
        fw.script_call(boot_service::allocate_pages, [this, &area](const sim_uefi::call& c) {
            std::memcpy(&asked_limit, reinterpret_cast<const void*>(c.arguments[3]), 8);
            const uint64_t address = area.address();
            std::memcpy(reinterpret_cast<void*>(c.arguments[3]), &address, 8);
            return std::optional<efi_status>(efi_success);
        });
    }

    void fresh_firmware() { wide() ? fw.use_x64() : fw.use_ia32(); }

    uint64_t asked_limit = 0;

    efi_status prepare() {
        efi_status status = ~efi_status{0};
        fw.run([&] { status = efi_setup_5level_paging(); });
        return status;
    }
};

TEST_P(stub_paging, the_area_is_prepared_only_for_64bit_firmware_with_5level_paging) {
    const struct {
        bool leaf_above_6;
        bool la57;
        bool prepared;
    } cases[] = {
        {true, true, true},
        {false, true, false}, // leaf 7 is not there to read
        {true, false, false},
    };
    for (const auto& c : cases) {
        fresh_firmware();
        trampoline_copy = 0;
        give_five_level_cpu(c.leaf_above_6, c.la57);
        pages area(2, true);
        allocate_from(area);
        EXPECT_EQ(prepare(), efi_success);
        const bool expected = c.prepared && wide();
        EXPECT_EQ(fw.calls_of(boot_service::allocate_pages).size(), expected ? 1u : 0u);
        EXPECT_EQ(trampoline_copy, expected ? area.address() : 0u);
    }
}

// 32-bit firmware never prepares or allocates the area.
using stub_paging_x64 = sim_uefi::at_width<stub_paging, true>;

TEST_F(stub_paging_x64, the_trampoline_is_copied_below_4gib_and_relocated) {
    give_five_level_cpu(true, true);
    pages area(2, true);
    allocate_from(area);
    ASSERT_EQ(prepare(), efi_success);

    const auto allocations = fw.calls_of(boot_service::allocate_pages);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].arguments[0], uint64_t(efi_allocate_type::max_address));
    EXPECT_EQ(allocations[0].arguments[2], 2u);
    EXPECT_LE(asked_limit, 0xffffffffu);

    const auto* code = reinterpret_cast<const uint8_t*>(area.address());
    EXPECT_EQ(std::memcmp(code, boot::paging_switch_trampoline, 0x60), 0);
    uint32_t target = 0;
    std::memcpy(&target, code + 0x60, 4);
    EXPECT_EQ(target, uint32_t(area.address()) + 0x1d);
    EXPECT_EQ(std::memcmp(code + 0x64, boot::paging_switch_trampoline + 0x64, 2), 0);
    for (size_t i = 0x66; i < 0x1000; ++i)
        ASSERT_EQ(code[i], 0x90) << "byte 0x" << std::hex << i;
}

// The code page, not the table page, is made executable; a refusal leaves the area in use.
TEST_F(stub_paging_x64, the_trampoline_page_is_made_executable) {
    for (const efi_status answer : {efi_success, efi_access_denied}) {
        SCOPED_TRACE(answer == efi_success ? "granted" : "refused");
        fresh_firmware();
        trampoline_copy = 0;
        give_five_level_cpu(true, true);
        pages area(2, true);
        allocate_from(area);
        const auto answers = [answer](const std::vector<uint64_t>&) { return answer; };
        efi_memory_attribute_protocol = fw.new_function_record(
            "MemoryAttribute.", {{"GetMemoryAttributes", "pqqp", nullptr},
                                 {"SetMemoryAttributes", "pqqq", answers},
                                 {"ClearMemoryAttributes", "pqqq", answers}});
        EXPECT_EQ(prepare(), efi_success);
        EXPECT_EQ(trampoline_copy, area.address());
        const auto set = fw.calls_of(fw.routine_named("MemoryAttribute.SetMemoryAttributes"));
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].arguments[1], area.address());
        EXPECT_EQ(set[0].arguments[2], 0x1000u);
    }
}

TEST_F(stub_paging_x64, a_failed_allocation_is_returned) {
    give_five_level_cpu(true, true);
    fw.fail_call(boot_service::allocate_pages, efi_out_of_resources);
    EXPECT_EQ(prepare(), efi_out_of_resources);
    EXPECT_EQ(trampoline_copy, 0u);
}

TEST_P(stub_paging, a_switch_happens_only_when_the_depth_differs_and_the_area_is_ready) {
    pages area(2, true);
    pages top(1, true);
    const struct {
        bool five_levels_now;
        bool no5lvl;
        bool prepared;
        bool switched;
    } cases[] = {
        {false, false, true, true}, {true, true, true, true},     {false, true, true, false},
        {true, false, true, false}, {false, false, false, false}, {true, true, false, false},
    };
    for (const auto& c : cases) {
        sim::reset_paging_control();
        sim::cpu().cr4 = c.five_levels_now ? cr4_five_level : 0;
        sim::cpu().cr3 = top.address();
        efi_no5lvl = c.no5lvl ? 1 : 0;
        trampoline_copy = c.prepared ? area.address() : 0;
        switch_paging_levels();
        EXPECT_EQ(sim::paging_control().trampoline_calls.size(), c.switched ? 1u : 0u)
            << "five levels now " << c.five_levels_now << ", no5lvl " << c.no5lvl << ", prepared "
            << c.prepared;
    }
}

TEST_P(stub_paging, up_to_five_levels_over_the_current_table) {
    pages area(2, true);
    pages top(1, false);
    std::memset(area.table(1), 0xcc, 4096);
    const uint64_t c_bit = 1ull << 47;
    boot::encryption_mask = c_bit;
    sim::cpu().cr3 = top.address() | c_bit | 0x18; // PWT/PCD bits are not part of the address
    sim::cpu().rflags = 0x202;
    trampoline_copy = area.address();
    switch_paging_levels();

    ASSERT_EQ(sim::paging_control().trampoline_calls.size(), 1u);
    const sim::trampoline_call call = sim::paging_control().trampoline_calls[0];
    EXPECT_EQ(call.entry, area.address());
    EXPECT_EQ(call.top_table, area.address(1));
    EXPECT_EQ(area.table(1)[0], top.address() | 0x67);
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(area.table(1)[i], 0u) << "entry " << i;
    EXPECT_NE(sim::cpu().cr4 & cr4_five_level, 0u);
}

TEST_P(stub_paging, down_to_four_levels_uses_the_lower_table_below_4gib_in_place) {
    for (const bool lower_below_4gib : {true, false}) {
        SCOPED_TRACE(lower_below_4gib ? "lower table below 4 GiB" : "lower table above 4 GiB");
        sim::reset_paging_control();
        pages area(2, true);
        pages top(1, false);
        pages lower(1, lower_below_4gib);
        for (int i = 0; i < 512; ++i)
            lower.table()[i] = 0x1000ull * i | 0x63;
        const uint64_t c_bit = 1ull << 51;
        boot::encryption_mask = c_bit;
        top.table()[0] = lower.address() | c_bit | 0x67;
        sim::cpu().cr3 = top.address() | c_bit;
        sim::cpu().cr4 = cr4_five_level;
        efi_no5lvl = 1;
        trampoline_copy = area.address();
        switch_paging_levels();

        ASSERT_EQ(sim::paging_control().trampoline_calls.size(), 1u);
        const uint64_t new_table = sim::paging_control().trampoline_calls[0].top_table;
        if (lower_below_4gib) {
            EXPECT_EQ(new_table, lower.address());
        } else {
            EXPECT_EQ(new_table, area.address(1));
            EXPECT_EQ(std::memcmp(area.table(1), lower.table(), 4096), 0);
        }
        EXPECT_EQ(sim::cpu().cr4 & cr4_five_level, 0u);
    }
}

TEST_P(stub_paging, the_switch_loads_its_own_descriptors_with_interrupts_off) {
    pages area(2, true);
    pages top(1, true);
    sim::cpu().cr3 = top.address();
    sim::cpu().rflags = 0x246;
    trampoline_copy = area.address();
    switch_paging_levels();

    ASSERT_EQ(sim::descriptors().gdt_loads.size(), 1u);
    const arch::table_descriptor gdt = sim::descriptors().gdt_loads[0];
    EXPECT_EQ(gdt.limit, 0x17);
    EXPECT_EQ(gdt.base, reinterpret_cast<uintptr_t>(stub_paging_gdt));
    const uint8_t expected[24] = {0, 0,    0,    0, 0,    0,    0, 0, 0xff, 0xff, 0,    0,
                                  0, 0x9b, 0xcf, 0, 0xff, 0xff, 0, 0, 0,    0x9b, 0xaf, 0};
    EXPECT_EQ(std::memcmp(stub_paging_gdt, expected, sizeof expected), 0);
    ASSERT_EQ(sim::descriptors().flags_at_gdt_load.size(), 1u);
    EXPECT_EQ(sim::descriptors().flags_at_gdt_load[0] & interrupt_flag, 0u)
        << "an interrupt between LGDT and the kernel would meet the firmware's gates";
    EXPECT_EQ(sim::cpu().rflags, 0x046u);
}

INSTANTIATE_TEST_SUITE_P(widths, stub_paging, sim_uefi::widths, sim_uefi::width_name);

} // namespace
