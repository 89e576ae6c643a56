// The loader's interrupt table (gate encoding, the two stages, the release) and the page-fault
// handler's decisions with the report it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "exceptions.h"
#include "page_table_support.h"
#include "serial_capture.h"
#include "sim/sim_halt.h"

namespace {

using boot::loader_idt;

// loader_idt is a global that outlives a test, so the constructor empties the gates and resets the
// descriptor each time. The limit 0x1ff is a size less one: 512 bytes, room for 32 gates of 16
// bytes. The base starts at 0, so expect_loaded_table can tell that loading filled it in.
struct BootIdtTest : ::testing::Test {
    test::simulated_machine machine;
    BootIdtTest() { loader_idt = {{0x1ff, 0}, {}}; }

    static uint64_t handler(unsigned vector) {
        return boot::gate_handler(loader_idt.gates[vector]);
    }
    static uint64_t address_of(void (*entry)()) { return reinterpret_cast<uint64_t>(entry); }
    static bool gate_is_empty(unsigned vector) {
        // Whole gates are compared, so one with handler 0 but a present type does not count as
        // empty.
        static const boot::idt_gate empty{};
        return std::memcmp(&loader_idt.gates[vector], &empty, sizeof empty) == 0;
    }
    // The gates other than `used` are all empty.
    static void expect_only(std::initializer_list<unsigned> used) {
        for (unsigned v = 0; v < boot::loader_idt_gates; ++v) {
            if (std::find(used.begin(), used.end(), v) == used.end()) {
                EXPECT_TRUE(gate_is_empty(v)) << v;
            }
        }
    }
    static void expect_loaded_table() {
        // ASSERT returns from this helper alone and keeps back() off an empty list; the newest
        // load is the one that counts.
        ASSERT_FALSE(sim::descriptors().idt_loads.empty());
        const arch::table_descriptor loaded = sim::descriptors().idt_loads.back();
        EXPECT_EQ(loaded.limit, 0x1ff);
        EXPECT_EQ(loaded.base, reinterpret_cast<uint64_t>(&loader_idt.gates));
    }
};

// The handler address is stored in three pieces, each low byte first: 0xdef0, then 0x9abc behind
// the selector 0x0010 and the type byte 0x8f, then 0x12345678. The last four bytes stay zero.
TEST_F(BootIdtTest, GateSplitsTheHandlerAroundSelectorAndType) {
    boot::set_idt_gate(5, 0x123456789abcdef0);
    const uint8_t expected[16] = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a,
                                  0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&loader_idt.gates[5], expected, 16), 0);
    EXPECT_EQ(handler(5), 0x123456789abcdef0u);

    // A handler of 0 still gives a present gate, unlike an empty one. The boot stage leaves vector
    // 29 in that state when it installs no handler there.
    boot::set_idt_gate(6, 0);
    const uint8_t present_at_zero[16] = {0, 0, 0x10, 0, 0, 0x8f};
    EXPECT_EQ(std::memcmp(&loader_idt.gates[6], present_at_zero, 16), 0);
}

// Vector 29 is the VMM communication exception, #VC, which AMD SEV-ES guests receive.
TEST_F(BootIdtTest, EarlyStageServesOnlyTheVcException) {
    boot::load_early_idt();
    EXPECT_EQ(handler(29), address_of(boot::early_vc_entry));
    expect_only({29});
    expect_loaded_table();
}

TEST_F(BootIdtTest, BootStageReplacesTheEarlyVcGate) {
    struct {
        uint64_t sev_status;
        uint64_t vc_handler;
    } const cases[] = {{0, 0}, {0x1, 0}, {0x3, address_of(boot::vc_entry)}};
    // Of the three status values only 0x3 has bit 1, the SEV-ES bit, set, and only that one gets a
    // #VC handler.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sev_status);
        boot::sev_status_bits = c.sev_status;
        // Loading the early table first puts early_vc_entry in gate 29, so an expected 0 shows
        // that the boot stage overwrote the gate.
        boot::load_early_idt();
        boot::load_boot_idt();
        EXPECT_EQ(handler(14), address_of(boot::page_fault_entry));
        EXPECT_EQ(handler(2), address_of(boot::nmi_entry));
        EXPECT_EQ(handler(29), c.vc_handler);
        EXPECT_EQ(loader_idt.gates[29].type_attributes, boot::trap_gate_present);
        expect_only({2, 14, 29});
        expect_loaded_table();
    }
}

TEST_F(BootIdtTest, ReleaseLeavesTheKernelAnEmptyTable) {
    boot::load_early_idt();
    boot::load_boot_idt();
    boot::release_boot_idt();
    const arch::table_descriptor loaded = sim::descriptors().idt_loads.back();
    // A limit of 0 leaves no room for even one gate, so the loader's handlers can no longer be
    // reached through the table.
    EXPECT_EQ(loaded.limit, 0);
    EXPECT_EQ(loaded.base, 0u);
}

// The page-fault handler on the loader's live tables.
struct PageFaultTest : ::testing::Test {
    test::simulated_machine machine;
    test::serial_capture serial;
    boot::exception_frame frame{};

    PageFaultTest() {
        auto* page = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(0x7000, 0x1000));
        sim::cpu().cr3 = test::simulated_machine::page(0x9000000);
        boot::setup_loader_identity_map(page);
        // The offset 0x1234 is what the report test expects to see printed relative to _head.
        frame.rip = reinterpret_cast<uint64_t>(_head) + 0x1234;
    }
    // Runs the handler; returns what it printed ("" when it mapped and returned).
    std::string fault(uint64_t address, uint64_t error_code) {
        sim::paging_control().cr2 = address;
        // The handler gets the error code twice, in the frame and as an argument, and both must
        // agree.
        frame.error_code = error_code;
        // A report ends in a halt, which the simulation throws as sim::halted; catching it lets
        // the test examine the text.
        try {
            boot::handle_boot_page_fault(&frame, error_code);
        } catch (const sim::halted&) {
        }
        return serial.text();
    }
    std::optional<test::translation> at(uint64_t address) {
        // Walks loader_top_table itself, not what CR3 holds, so it also works while the loader's
        // tables are not live. The result is empty when the address is unmapped.
        return test::translate(boot::loader_top_table, address, false);
    }
};

struct FaultCase {
    const char* name;
    uint64_t address;
    uint64_t error_code;
    bool mapped;
};

class FaultDecision : public PageFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultDecision, MapsMissingMemoryAndReportsEverythingElse) {
    const FaultCase& c = GetParam();
    const std::string printed = fault(c.address, c.error_code);
    if (c.mapped) {
        EXPECT_EQ(printed, "");
        // A fault maps a whole 2 MiB region: 0x140001234 rounds down to 0x140000000, so
        // 0x1401fffff must be mapped too and 0x140200000 must not.
        const uint64_t base = c.address & ~uint64_t{0x1fffff};
        EXPECT_EQ(at(c.address)->physical, c.address);
        EXPECT_EQ(at(base)->physical, base);
        EXPECT_EQ(at(base + 0x1fffff)->physical, base + 0x1fffff);
        EXPECT_FALSE(at(base + 0x200000));
    } else {
        // rfind limited to position 0 is a prefix test; the rest of the report has its own test.
        EXPECT_EQ(printed.rfind("Unexpected page-fault:\n", 0), 0u) << printed;
        EXPECT_FALSE(at(c.address));
    }
}

// In the error code bit 0 means a present page, bit 1 a write, bit 2 user mode, bit 3 a reserved
// bit and bit 4 an instruction fetch. Write or fetch alone still leads to a mapping. The refused
// codes reuse the first row's address, so the code decides; the last row has code 0 and is refused
// for its address.
INSTANTIATE_TEST_SUITE_P(
    ErrorCodes, FaultDecision,
    ::testing::Values(FaultCase{"ReadOfUnmappedMemory", 0x140001234, 0x0, true},
                      FaultCase{"WriteToUnmappedMemory", 0x7fff0000, 0x2, true},
                      FaultCase{"FetchFromUnmappedMemory", 0x80200000, 0x10, true},
                      FaultCase{"WriteToReadOnlyPage", 0x140001234, 0x3, false},
                      FaultCase{"UserAccess", 0x140001234, 0x4, false},
                      FaultCase{"ReservedBitSet", 0x140001234, 0x8, false},
                      FaultCase{"AddressNoIdentityMapReaches", 0xffffffffffe01000, 0x0, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(PageFaultTest, ReportShowsTheFullAddressAndRipRelativeToHead) {
    // Error code 0x3 forces the report. The address needs more than 32 bits, so losing its upper
    // half would show in the CR2 line.
    EXPECT_EQ(fault(0xdeadbeef000, 0x3), "Unexpected page-fault:\n"
                                         "Error Code: 0000000000000003\n"
                                         "CR2: 0x00000deadbeef000\n"
                                         "RIP relative to _head: 0x0000000000001234\n"
                                         "\n\nStopping.\n\n\n -- System halted");
}

// Before the loader's tables are in CR3 a mapping could not take effect, and the access would
// fault for ever: the fault is reported instead.
TEST_F(PageFaultTest, FaultWhileLoaderTablesAreNotLiveIsReportedNotLooped) {
    // The address and error code are those of a case that gets mapped, so CR3 alone makes the
    // difference.
    sim::cpu().cr3 = 0x9000000;
    EXPECT_EQ(fault(0x140001234, 0x0).rfind("Unexpected page-fault:\n", 0), 0u);
    EXPECT_FALSE(at(0x140001234));
}

} // namespace
