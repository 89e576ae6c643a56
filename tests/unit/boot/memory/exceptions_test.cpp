// The loader's interrupt table (gate encoding, the two stages, the release) and the page-fault
// handler's decisions with the report it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "boot/memory/exceptions.h"
#include "tests/sim/sim_halt.h"
#include "tests/unit/page_table_support.h"
#include "tests/unit/serial_capture.h"

namespace {

using boot::loader_idt;

struct BootIdtTest : ::testing::Test {
    test::simulated_machine machine;
    BootIdtTest() { loader_idt = {{0x1ff, 0}, {}}; }

    static uint64_t handler(unsigned vector) {
        return boot::gate_handler(loader_idt.gates[vector]);
    }
    static uint64_t address_of(void (*entry)()) { return reinterpret_cast<uint64_t>(entry); }
    static bool gate_is_empty(unsigned vector) {
        static const boot::idt_gate empty{};
        return std::memcmp(&loader_idt.gates[vector], &empty, sizeof empty) == 0;
    }
    // The gates other than `served` lead to the report of an unexpected exception.
    static void expect_others_reported(std::initializer_list<unsigned> served) {
        const uint64_t entries = address_of(boot::unexpected_exception_entries);
        for (unsigned v = 0; v < boot::loader_idt_gates; ++v) {
            if (std::find(served.begin(), served.end(), v) == served.end()) {
                EXPECT_EQ(handler(v), entries + v * boot::unexpected_exception_entry_size) << v;
                EXPECT_EQ(loader_idt.gates[v].type_attributes, boot::trap_gate_present) << v;
            }
        }
    }
    static void expect_loaded_table() {
        ASSERT_FALSE(sim::descriptors().idt_loads.empty());
        const arch::table_descriptor loaded = sim::descriptors().idt_loads.back();
        EXPECT_EQ(loaded.limit, 0x1ff);
        EXPECT_EQ(loaded.base, reinterpret_cast<uint64_t>(&loader_idt.gates));
    }
};

TEST_F(BootIdtTest, GateSplitsTheHandlerAroundSelectorAndType) {
    boot::set_idt_gate(5, 0x123456789abcdef0);
    const uint8_t expected[16] = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a,
                                  0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&loader_idt.gates[5], expected, 16), 0);
    EXPECT_EQ(handler(5), 0x123456789abcdef0u);

    boot::set_idt_gate(6, 0);
    const uint8_t present_at_zero[16] = {0, 0, 0x10, 0, 0, 0x8f};
    EXPECT_EQ(std::memcmp(&loader_idt.gates[6], present_at_zero, 16), 0);
}

TEST_F(BootIdtTest, EarlyStageGivesEveryVectorAGate) {
    boot::load_early_idt();
    EXPECT_EQ(handler(2), address_of(boot::nmi_entry));
    EXPECT_EQ(handler(13), address_of(boot::general_protection_entry));
    EXPECT_EQ(handler(14), address_of(boot::early_page_fault_entry));
    EXPECT_EQ(handler(29), address_of(boot::early_vc_entry));
    expect_others_reported({2, 13, 14, 29});
    expect_loaded_table();
}

TEST_F(BootIdtTest, BootStageReplacesTheEarlyVcGate) {
    struct {
        uint64_t sev_status;
        uint64_t vc_handler;
    } const cases[] = {{0, 0}, {0x1, 0}, {0x3, address_of(boot::vc_entry)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sev_status);
        boot::sev_status_bits = c.sev_status;
        boot::load_early_idt();
        boot::load_boot_idt();
        EXPECT_EQ(handler(14), address_of(boot::page_fault_entry));
        EXPECT_EQ(handler(13), address_of(boot::general_protection_entry));
        EXPECT_EQ(handler(2), address_of(boot::nmi_entry));
        EXPECT_EQ(handler(29), c.vc_handler);
        EXPECT_EQ(loader_idt.gates[29].type_attributes, boot::trap_gate_present);
        expect_others_reported({2, 13, 14, 29});
        expect_loaded_table();
    }
}

TEST_F(BootIdtTest, ReleaseLeavesTheKernelAnEmptyTable) {
    boot::load_early_idt();
    boot::load_boot_idt();
    boot::release_boot_idt();
    const arch::table_descriptor loaded = sim::descriptors().idt_loads.back();
    EXPECT_EQ(loaded.limit, 0);
    EXPECT_EQ(loaded.base, 0u);
}

// The page-fault handler on the loader's live tables.
struct PageFaultTest : ::testing::Test {
    test::simulated_machine machine;
    test::serial_capture serial;
    boot::exception_frame frame{};

    boot::boot_parameter_block* page;

    PageFaultTest() {
        boot::fault_report_begun = false;
        page = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(0x7000, 0x1000));
        sim::cpu().cr3 = test::simulated_machine::page(0x9000000);
        boot::setup_loader_identity_map(page);
        frame.rip = reinterpret_cast<uint64_t>(_head) + 0x1234;
    }
    // Runs the handler; returns what it printed ("" when it mapped and returned).
    std::string fault(uint64_t address, uint64_t error_code) {
        sim::paging_control().cr2 = address;
        frame.error_code = error_code;
        try {
            boot::handle_boot_page_fault(&frame, error_code);
        } catch (const sim::halted&) {
        }
        return serial.text();
    }
    std::optional<test::translation> at(uint64_t address) {
        return test::translate(boot::loader_top_table, address, false);
    }
    // Runs a handler that may stop; returns what was printed.
    template <typename Handler> std::string run(Handler handler) {
        try {
            handler();
        } catch (const sim::halted&) {
        }
        return serial.text();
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
        const uint64_t base = c.address & ~uint64_t{0x1fffff};
        EXPECT_EQ(at(c.address)->physical, c.address);
        EXPECT_EQ(at(base)->physical, base);
        EXPECT_EQ(at(base + 0x1fffff)->physical, base + 0x1fffff);
        EXPECT_FALSE(at(base + 0x200000));
    } else {
        EXPECT_EQ(printed.rfind("Unexpected page-fault:\n", 0), 0u) << printed;
        EXPECT_FALSE(at(c.address));
    }
}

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
    EXPECT_EQ(fault(0xdeadbeef000, 0x3), "Unexpected page-fault:\n"
                                         "Error Code: 0000000000000003\n"
                                         "CR2: 0x00000deadbeef000\n"
                                         "RIP relative to _head: 0x0000000000001234\n"
                                         "\n\nStopping.\n\n\n -- System halted");
}

// Before the loader's tables are in CR3 a mapping could not take effect, and the access would
// fault for ever: the fault is reported instead.
TEST_F(PageFaultTest, FaultWhileLoaderTablesAreNotLiveIsReportedNotLooped) {
    sim::cpu().cr3 = 0x9000000;
    EXPECT_EQ(fault(0x140001234, 0x0).rfind("Unexpected page-fault:\n", 0), 0u);
    EXPECT_FALSE(at(0x140001234));
}

// A probe read of memory that no mapping can serve resumes at the probe's failure exit, in both
// stages and for general-protection faults; a fault anywhere else is still reported.
TEST_F(PageFaultTest, ProbeReadResumesWhereNoMappingHelps) {
    constexpr uint64_t probe_load = 0x5000, probe_resume = 0x5010;
    sim::physical_memory().probe_site = {probe_load, probe_resume};
    const struct {
        const char* name;
        void (*handler)(boot::exception_frame*, uint64_t);
        uint64_t address;
    } cases[] = {
        {"beyond the identity map", boot::handle_boot_page_fault, 0xffffffffffe01000},
        {"before the copy", boot::handle_early_page_fault, 0x1000000000},
        {"non-canonical", boot::handle_general_protection, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::paging_control().cr2 = c.address;
        frame.rip = probe_load;
        EXPECT_EQ(run([&] { c.handler(&frame, 0); }), "");
        EXPECT_EQ(frame.rip, probe_resume);
    }
    frame.rip = probe_load + 1;
    EXPECT_EQ(
        run([&] { boot::handle_early_page_fault(&frame, 0); }).rfind("Unexpected page-fault:\n", 0),
        0u);
}

TEST_F(PageFaultTest, UnexpectedExceptionNamesItsVector) {
    sim::paging_control().cr2 = 0;
    EXPECT_EQ(run([&] { boot::report_unexpected_exception(13, 0x18, frame.rip); }),
              "Unexpected exception 13:\n"
              "Error Code: 0000000000000018\n"
              "CR2: 0x0000000000000000\n"
              "RIP relative to _head: 0x0000000000001234\n"
              "\n\nStopping.\n\n\n -- System halted");
}

// Before the console is started (a fault before the main flow) the report brings the serial
// console up from the command line; a fault inside a report halts without a second one.
TEST_F(PageFaultTest, FaultBeforeTheConsoleStartsIsReportedOnTheSerialConsole) {
    char* line = reinterpret_cast<char*>(sim::physical_memory().map(0x8000, 0x100));
    std::strcpy(line, "earlyprintk=serial,ttyS0");
    page->header.command_line_address_low = 0x8000;
    boot::active_boot_parameters = page;
    boot::console_started = false;
    boot::console_state.early_serial_port = 0; // what the uninitialised data may hold
    boot::console_state.text_columns = 80;
    boot::console_state.text_rows = 25;
    EXPECT_EQ(run([&] {
                  boot::report_unexpected_exception(6, 0, frame.rip);
              }).rfind("Unexpected exception 06:\n", 0),
              0u);
    EXPECT_EQ(boot::console_state.text_columns, 0);

    const size_t printed = serial.text().size();
    EXPECT_EQ(run([&] { boot::report_unexpected_exception(14, 0, frame.rip); }).size(), printed);
}

} // namespace
