// The GHCB protocol against the simulated hypervisor: the exit call and its classification of
// the answer, the termination request, establishing and retiring the GHCB page, and an SEV-ES
// guest end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/sim_halt.h"
#include "tests/unit/serial_capture.h"
#include "tests/unit/sev_support.h"

namespace {

using boot::ghcb_field;
using boot::vc_result;

// The encryption bit as a page-table entry carries it. A leaf with it set maps the page as
// private, one without it as shared with the hypervisor.
constexpr uint64_t c_bit = uint64_t{1} << test::encryption_bit;

// The GHCB page in an image at 16 MiB, and the hypervisor behind it.
struct GhcbTest : ::testing::Test {
    // Members are constructed in the order they are declared, so the machine exists before the
    // next member asks the simulated memory for a page.
    test::sev_machine machine;
    boot::boot_parameter_block* page =
        reinterpret_cast<boot::boot_parameter_block*>(sim::physical_memory().map(0x7000, 0x1000));
    boot::vc_context context{};

    // Passes false as the last argument, and the tests then call establish_ghcb themselves. The
    // last test leaves that argument out and finds the GHCB already active after the set-up.
    void set_up_guest(uint64_t status) { test::sev_machine::set_up_guest(status, page, false); }
    // The flags expected of a 4 KiB leaf after the split: those of the 2 MiB leaf it came from,
    // less the large-page bit.
    static constexpr uint64_t small_leaf_flags = boot::large_leaf_flags & ~boot::pte_large;
    // The entry of the 4 KiB page table that maps the GHCB page (after a split of its 2 MiB).
    static uint64_t& directory_entry_over_ghcb() {
        // Walks from the top table by address bits 39 and 30 down to the directory and returns its
        // entry for bits 21 and up. The result is a reference into the live table, so a test can
        // also break the mapping through it.
        uint64_t table = boot::loader_top_table;
        for (unsigned shift : {39u, 30u})
            table = test::simulated_machine::entry(table, (test::ghcb_address >> shift) & 511) &
                    0x000ffffffffff000 & ~c_bit;
        return test::simulated_machine::entry(table, (test::ghcb_address >> 21) & 511);
    }
    static uint64_t ghcb_page_entry() {
        // Holds only once the 2 MiB leaf has been split. Before that the directory entry is itself
        // the leaf, and this would read the mapped memory as if it were a page table.
        const uint64_t table = directory_entry_over_ghcb() & 0x000ffffffffff000 & ~c_bit;
        return test::simulated_machine::entry(table, (test::ghcb_address >> 12) & 511);
    }
    // Empty when the walk finds no mapping, so tests that expect one either assert it first or
    // rely on the set-up before reading the leaf.
    std::optional<test::translation> ghcb_translation() const {
        return test::translate(boot::loader_top_table, test::ghcb_address, false,
                               boot::encryption_mask);
    }
    // An exit through the loader's GHCB page with the answer the hypervisor is scripted to give.
    vc_result exit_answered(uint64_t info_1, uint64_t info_2) {
        // Answers are scripted per exit code, so the call below has to use the same code as the
        // key here.
        sim::hypervisor().scripted_exit_answers[boot::exit_code_rdtsc] = {info_1, info_2};
        return boot::ghcb_exit_call(&boot::loader_ghcb_page, &context, boot::exit_code_rdtsc, 0, 0);
    }
};

// RDTSCP takes no input register, so no field is marked valid before the call, and the hypervisor
// still records no breach.
TEST_F(GhcbTest, TheExitCallSendsTheFieldsTheHypervisorChecks) {
    boot::ghcb_protocol_version = 2;
    // Stale values that the call has to replace: the usage must end as 0 and the version as the
    // agreed 2, not 9.
    boot::loader_ghcb_page.ghcb_usage = 5;
    boot::loader_ghcb_page.protocol_version = 9;
    const vc_result result =
        boot::ghcb_exit_call(&boot::loader_ghcb_page, &context, boot::exit_code_rdtscp, 0x11, 0x22);
    EXPECT_EQ(result, vc_result::success);
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
    EXPECT_EQ(sim::hypervisor().exits, (std::vector<uint64_t>{boot::exit_code_rdtscp}));
    // The MSR is left holding the page's address, which is how the hypervisor finds the GHCB when
    // the guest exits.
    EXPECT_EQ(sim::hypervisor().ghcb_msr, test::ghcb_address);
    const boot::ghcb_page& ghcb = boot::loader_ghcb_page;
    EXPECT_EQ(ghcb.ghcb_usage, 0u);
    EXPECT_EQ(ghcb.protocol_version, 2);
    EXPECT_EQ(ghcb.sw_exit_code, boot::exit_code_rdtscp);
    // The hypervisor's answers carry dirty bits above the 32 that RDTSCP writes.
    EXPECT_EQ(static_cast<uint32_t>(ghcb.rax), 0x80001000u);
    EXPECT_EQ(static_cast<uint32_t>(ghcb.rdx), 0x1234u);
    EXPECT_EQ(static_cast<uint32_t>(ghcb.rcx), 3u);
    // A register in the page counts as an answer when its valid bit is set, so the bit is checked
    // along with the value.
    EXPECT_TRUE(boot::ghcb_is_valid(ghcb, ghcb_field::rcx));
}

TEST_F(GhcbTest, CpuidAndTheTerminationWithDetailGoThroughTheGhcb) {
    boot::ghcb_protocol_version = 2;
    // The trailing 1 is the sub-leaf. It matches the RCX sent below, so an exit that dropped RCX
    // could not be told to return these four values.
    sim::cpu().set_cpuid(0xd, {0x11, 0x22, 0x33, 0x44}, 1);
    boot::ghcb_page& ghcb = boot::loader_ghcb_page;
    ghcb.rax = 0xd;
    ghcb.rcx = 1;
    // CPUID needs both the leaf and the sub-leaf marked valid. With RAX alone the hypervisor
    // refuses the exit, as the first case of the next test shows.
    boot::ghcb_mark_valid(ghcb, ghcb_field::rax);
    boot::ghcb_mark_valid(ghcb, ghcb_field::rcx);
    ASSERT_EQ(boot::ghcb_exit_call(&ghcb, &context, boot::exit_code_cpuid, 0, 0),
              vc_result::success);
    EXPECT_EQ(
        (std::vector<uint32_t>{static_cast<uint32_t>(ghcb.rax), static_cast<uint32_t>(ghcb.rbx),
                               static_cast<uint32_t>(ghcb.rcx), static_cast<uint32_t>(ghcb.rdx)}),
        (std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44}));
    for (const ghcb_field out :
         {ghcb_field::rax, ghcb_field::rbx, ghcb_field::rcx, ghcb_field::rdx})
        EXPECT_TRUE(boot::ghcb_is_valid(ghcb, out));

    // Drops the valid bits of the CPUID exchange, so that the termination exit does not present
    // its registers as input.
    std::memset(ghcb.valid_bitmap, 0, sizeof ghcb.valid_bitmap);
    (void)boot::ghcb_exit_call(&ghcb, &context, boot::exit_code_termination, 0x20, 0xbad);
    // The first information word packs the reason: 0x20 has 0 in its low four bits, the set, and 2
    // in the bits above, the code. The second word, 0xbad, arrives as the detail, which a
    // termination through the MSR cannot carry.
    EXPECT_EQ(sim::hypervisor().termination, (sim::guest_termination{0, 2, 0xbad}));
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
}

// Each case breaks one rule of the protocol. The simulated hypervisor must note exactly one
// breach, and the caller must see an error rather than a success with unusable registers.
TEST_F(GhcbTest, TheHypervisorRefusesWhatARealOneWould) {
    struct refusal {
        const char* name;
        std::function<void(boot::ghcb_page&)> arrange;
        uint64_t exit_code;
    } cases[] = {
        {"CPUID without its sub-leaf",
         [](boot::ghcb_page& g) { boot::ghcb_mark_valid(g, ghcb_field::rax); },
         boot::exit_code_cpuid},
        {"OUT without its data", [](boot::ghcb_page&) {}, boot::exit_code_ioio},
        {"no version agreed", [](boot::ghcb_page&) { boot::ghcb_protocol_version = 0; },
         boot::exit_code_rdtsc},
        {"an SNP guest's unregistered GHCB",
         [](boot::ghcb_page&) { sim::hypervisor().snp_guest = true; }, boot::exit_code_rdtsc},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        // Restored for every case, because one of them sets the version to 0 and would otherwise
        // spoil the next.
        boot::ghcb_protocol_version = 2;
        boot::ghcb_page& ghcb = boot::loader_ghcb_page;
        // Wipes the valid bits of the case before. The CPUID case marks RAX, and if that mark
        // survived, the OUT case would appear to have its data.
        std::memset(&ghcb, 0, sizeof ghcb);
        // Runs after the resets above, which would undo what it arranges.
        c.arrange(ghcb);
        // The first information word matters to the OUT case: 0x3ff0010 is port 0x3ff in the bits
        // from 16 up, 0x10 for a one-byte operand, and bit 0 clear for OUT.
        EXPECT_EQ(boot::ghcb_exit_call(&ghcb, &context, c.exit_code, 0x3ff0010, 0),
                  vc_result::hypervisor_error);
        EXPECT_EQ(sim::hypervisor().breaches.size(), 1u);
    }
}

TEST_F(GhcbTest, TheAnswerIsClassifiedFromExitInformationOneAndTwo) {
    boot::ghcb_protocol_version = 2;
    // A marker no row expects to be written. Finding it afterwards shows that the call left the
    // context field alone.
    constexpr uint64_t untouched = 0xaaaa;
    // The low half of info_1 decides first: 0 is success, 1 means info_2 describes an exception,
    // anything else is an error. In 0x80000b0d bit 31 says valid, bits 8 to 10 hold type 3
    // (exception), bit 11 announces an error code and the low byte is vector 13; the error code, 5
    // in that row, sits in the upper half. Vectors 13 and 6 are forwarded, while 14 and 0 are
    // refused although they are well formed.
    struct answer {
        uint64_t info_1;
        uint64_t info_2;
        vc_result result;
        uint64_t vector;
        uint64_t error_code;
    } cases[] = {
        {0, 0, vc_result::success, untouched, untouched},
        {0x1'00000000, 0, vc_result::success, untouched, untouched}, // only the low half counts
        {2, 0, vc_result::hypervisor_error, untouched, untouched},
        {3, 0x8000030d, vc_result::hypervisor_error, untouched, untouched},
        {0xffffffff, 0, vc_result::hypervisor_error, untouched, untouched},
        {1, 0x8000030d, vc_result::forward_exception, 13, untouched}, // no error code
        {1, 0x00000005'80000b0d, vc_result::forward_exception, 13, 5},
        {1, 0x80000306, vc_result::forward_exception, 6, untouched},
        {0x5'00000001, 0x80000306, vc_result::forward_exception, 6, untouched},
        {1, 0x0000030d, vc_result::hypervisor_error, untouched, untouched}, // not valid
        {1, 0x8000000d, vc_result::hypervisor_error, untouched, untouched}, // an interrupt
        {1, 0x8000020d, vc_result::hypervisor_error, untouched, untouched}, // an NMI
        {1, 0x8000030e, vc_result::hypervisor_error, untouched, untouched}, // #PF
        {1, 0x80000b00, vc_result::hypervisor_error, untouched, untouched}, // #DE
    };
    for (const answer& c : cases) {
        SCOPED_TRACE(std::to_string(c.info_1) + " " + std::to_string(c.info_2));
        // Seeded again for each row, since a forwarded exception leaves its vector, and perhaps
        // its error code, in the shared context.
        context.fault_vector = untouched;
        context.fault_error_code = untouched;
        EXPECT_EQ(exit_answered(c.info_1, c.info_2), c.result);
        EXPECT_EQ(context.fault_vector, c.vector);
        EXPECT_EQ(context.fault_error_code, c.error_code);
    }
}

// The request is 0x100 with the set from bit 12 and the code from bit 16. Set 1 with code 3 gives
// 0x100 + 0x1000 + 0x30000 = 0x31100, and the largest values, 0xf and 0xff, give 0xfff100 without
// running into each other.
TEST_F(GhcbTest, TerminationWritesTheReasonIntoTheMsrAndHalts) {
    struct reason {
        uint32_t set, code;
        uint64_t request;
    } cases[] = {{0, 0, 0x100},   {0, 1, 0x10100}, {0, 2, 0x20100},      {1, 0, 0x1100},
                 {1, 3, 0x31100}, {1, 5, 0x51100}, {0xf, 0xff, 0xfff100}};
    for (const reason& c : cases) {
        sim::reset_hypervisor();
        // The simulated halt is an exception, which lets the test go on after a function that does
        // not return to its caller.
        EXPECT_THROW(boot::ghcb_msr_terminate({c.set, c.code}), sim::halted);
        EXPECT_EQ(sim::hypervisor().msr_requests, (std::vector<uint64_t>{c.request}));
        EXPECT_EQ(sim::hypervisor().termination,
                  (sim::guest_termination{c.set, c.code, std::nullopt}));
    }
}

// The range includes the first and last byte and stops there. An address that still carries the
// encryption bit does not match, so callers have to strip it first.
TEST_F(GhcbTest, IsGhcbPageCoversExactlyThePage) {
    struct probe {
        uint64_t address;
        bool inside;
    } cases[] = {
        {test::ghcb_address, true},           {test::ghcb_address + 0xfff, true},
        {test::ghcb_address + 0x1000, false}, {test::ghcb_address - 1, false},
        {test::ghcb_address | c_bit, false},  {0, false},
    };
    for (const probe& c : cases)
        EXPECT_EQ(boot::is_ghcb_page(c.address), c.inside) << std::hex << c.address;
}

TEST_F(GhcbTest, AnSevEsGuestEstablishesTalksThroughAndRetiresItsGhcb) {
    set_up_guest(test::sev_es);
    ASSERT_EQ(boot::encryption_mask, c_bit);
    // The starting point: the page is mapped private, so the cleared bit found later is the work
    // of establish_ghcb.
    ASSERT_EQ(ghcb_translation()->leaf & c_bit, c_bit);
    // Fills the page with a non-zero pattern, so that the count of 4096 zero bytes below proves it
    // was cleared and was not zero to begin with.
    std::memset(&boot::loader_ghcb_page, 0x5a, sizeof boot::loader_ghcb_page);

    ASSERT_TRUE(boot::establish_ghcb());
    EXPECT_EQ(boot::active_ghcb, &boot::loader_ghcb_page);
    ASSERT_TRUE(ghcb_translation());
    EXPECT_EQ(ghcb_translation()->leaf & c_bit, 0u);
    EXPECT_EQ(ghcb_translation()->physical, test::ghcb_address);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&boot::loader_ghcb_page);
    // Has to come before the first exit, which writes fields into the page.
    EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
    // Not an SNP guest: nothing registered, no page-state change.
    EXPECT_EQ(test::msr_requests_but_cpuid(),
              (std::vector<uint64_t>{boot::msr_sev_information_request}));

    // An OUT and an IN of the UART's scratch register, through the hypervisor.
    uint8_t scratch = 0;
    // Both handlers share one variable, so the IN can return 0xc3 only if the OUT really delivered
    // it.
    sim::ports().writers[0x3ff] = [&](uint32_t value, unsigned) { scratch = uint8_t(value); };
    sim::ports().readers[0x3ff] = [&](unsigned) { return uint32_t{scratch}; };
    // The port goes into the bits from 16 up and bit 4 selects a one-byte operand. As it stands
    // the word 0x3ff0010 asks for an OUT; setting bit 0 below turns it into an IN.
    constexpr uint64_t byte_port_3ff = uint64_t{0x3ff} << 16 | 0x10;
    boot::ghcb_page& ghcb = *boot::active_ghcb;
    ghcb.rax = 0xc3;
    boot::ghcb_mark_valid(ghcb, ghcb_field::rax);
    EXPECT_EQ(boot::ghcb_exit_call(&ghcb, &context, boot::exit_code_ioio, byte_port_3ff, 0),
              vc_result::success);
    // Clears both the valid bits and RAX, so that the value and the mark found after the IN must
    // come from the hypervisor's answer and not from the OUT.
    std::memset(ghcb.valid_bitmap, 0, sizeof ghcb.valid_bitmap);
    ghcb.rax = 0;
    EXPECT_EQ(boot::ghcb_exit_call(&ghcb, &context, boot::exit_code_ioio, byte_port_3ff | 1, 0),
              vc_result::success);
    EXPECT_EQ(ghcb.rax & 0xff, 0xc3u);
    EXPECT_TRUE(boot::ghcb_is_valid(ghcb, ghcb_field::rax));
    EXPECT_EQ(sim::ports().log, (std::vector<sim::port_access>{sim::wrote(0x3ff, 0xc3),
                                                               sim::read_from(0x3ff, 0xc3)}));
    EXPECT_TRUE(sim::hypervisor().breaches.empty());

    // Retired: private again and no longer mapped.
    boot::retire_ghcb();
    EXPECT_FALSE(ghcb_translation());
    // Unmapping clears the present bit and nothing else: the entry keeps the frame, the encryption
    // bit and the other flags. The 4 KiB entry can be read here because establishing the GHCB
    // split the 2 MiB leaf.
    EXPECT_EQ(ghcb_page_entry(),
              test::ghcb_address | c_bit | (small_leaf_flags & ~boot::pte_present));
    // The pointer survives the retirement, so a non-null active_ghcb does not show that the page
    // is still mapped.
    EXPECT_EQ(boot::active_ghcb, &boot::loader_ghcb_page);
}

// The answer must hold both the frame that was sent and the response code. One case is wrong in
// the frame alone, the other in the code alone, and either one ends the guest.
TEST_F(GhcbTest, AnSnpGuestRegistersItsGhcbAndTheRegistrationMustEchoTheFrame) {
    struct registration {
        const char* name;
        std::optional<uint64_t> answer; // none: the hypervisor's own
        bool terminated;
    } cases[] = {
        {"echoed", std::nullopt, false},
        {"another frame", (test::ghcb_address + 0x1000) | boot::msr_registration_response, true},
        {"wrong code", test::ghcb_address | boot::msr_registration_request, true},
    };
    for (const registration& c : cases) {
        SCOPED_TRACE(c.name);
        set_up_guest(test::sev_snp);
        // Forgets the requests made by the set-up, so that entries 0 and 1 below belong to
        // establish_ghcb.
        sim::hypervisor().msr_requests.clear();
        if (c.answer)
            sim::hypervisor().scripted_msr_answers[boot::msr_registration_request] = *c.answer;
        bool established = false;
        // A refused registration ends in the simulated halt. It is caught here and leaves
        // established at false, so the checks below serve both outcomes.
        try {
            established = boot::establish_ghcb();
        } catch (const sim::halted&) {
        }
        // The page is made shared before it is registered.
        ASSERT_GE(sim::hypervisor().msr_requests.size(), 2u);
        // The 2 at bit 52 is the operation that makes a page shared; the rest is the frame and the
        // request code.
        EXPECT_EQ(sim::hypervisor().msr_requests[0],
                  test::ghcb_address | boot::msr_page_state_request | uint64_t{2} << 52);
        EXPECT_EQ(sim::hypervisor().msr_requests[1],
                  test::ghcb_address | boot::msr_registration_request);
        EXPECT_EQ(established, !c.terminated);
        if (c.terminated)
            EXPECT_EQ(sim::hypervisor().termination, (sim::guest_termination{1, 0, std::nullopt}));
        else
            EXPECT_EQ(sim::hypervisor().registered_ghcb, test::ghcb_address);
        // Drops the scripted answer, the page states and the active pointer, so that the next case
        // starts like the first.
        sim::reset_hypervisor();
        sim::reset_rmp();
        boot::active_ghcb = nullptr;
    }
}

TEST_F(GhcbTest, NoPageTablePageLeftForTheGhcbLeavesEverythingAsItWas) {
    set_up_guest(test::sev_snp);
    // Marks the pool as used up. Splitting the 2 MiB leaf needs a page for the new table, so
    // establishing the GHCB has to fail at that step.
    boot::loader_table_pool.used = boot::loader_table_pool.size;
    sim::hypervisor().msr_requests.clear();
    EXPECT_FALSE(boot::establish_ghcb());
    EXPECT_EQ(boot::active_ghcb, nullptr);
    // No request went out: the failure comes before the hypervisor is told of any change, so its
    // view of the page and the guest's still agree.
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
    EXPECT_EQ(ghcb_translation()->leaf & c_bit, c_bit);
}

TEST_F(GhcbTest, RetiringWithoutAGhcbReturnsAtOnceEvenWithoutRdrand) {
    sim::cpu().set_cpuid(0, {1, 0, 0, 0});
    boot::retire_ghcb();
    // With no GHCB active the function returns before any feature check, and so it executes no
    // CPUID at all.
    EXPECT_EQ(sim::cpu().cpuid_calls, 0u);
}

TEST_F(GhcbTest, RetiringStopsWithItsMessageWhenAStepFails) {
    struct failure {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no RDRAND",
         [] {
             sim::cpu().set_cpuid(1, {0, 0, 0, 0});
             // Clears the features already read as well as the CPUID leaf, so that the check
             // cannot pass on an RDRAND bit remembered from the set-up.
             boot::cpu_feature_info = {};
             boot::features_loaded = 0;
         },
         "RDRAND instruction not supported - no trusted source of randomness available\n"},
        {"the page cannot be mapped encrypted",
         [] { boot::loader_table_pool.used = boot::loader_table_pool.size; },
         "Can't map GHCB page encrypted"},
        {"the page cannot be unmapped",
         [] {
             // Once the page is encrypted again, its page table vanishes from the walk.
             sim::cpu().on_cr3_write = [](uint64_t) {
                 // Table loads that happen while the 2 MiB leaf still stands are let through, so
                 // the page can first be split and encrypted. Breaking the walk earlier would fail
                 // the wrong step.
                 if (directory_entry_over_ghcb() & boot::pte_large)
                     return;
                 // Clearing the present bit of the directory entry cuts off the whole page table,
                 // and the unmapping that follows finds no entry to change.
                 directory_entry_over_ghcb() &= ~boot::pte_present;
             };
         },
         "Can't unmap GHCB page"},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        set_up_guest(test::sev_es);
        // Set by hand, without calling establish_ghcb, so the 2 MiB leaf is still whole and the
        // retirement has to split it. The cases with the empty pool and the vanishing table depend
        // on that.
        boot::active_ghcb = &boot::loader_ghcb_page; // established before the split
        c.arrange();
        test::serial_capture serial;
        EXPECT_THROW(boot::retire_ghcb(), sim::halted);
        EXPECT_NE(serial.text().find(c.message), std::string::npos) << serial.text();
        boot::active_ghcb = nullptr;
        // The hook would otherwise stay installed and damage the tables of a guest set up later.
        sim::cpu().on_cr3_write = nullptr;
    }
}

// The loader's own instructions raise #VC: the first one after the loader's tables are proven
// and loaded (the reach check of the command line) sets up the GHCB in those tables, every later
// one is served through it, and it is retired before the kernel; none arrives while another is
// served.
TEST_F(GhcbTest, TheFirstVcOfTheLoaderSetsUpTheGhcbInTheProvenTables) {
    for (const uint64_t status : {test::sev_es, test::sev_snp}) {
        SCOPED_TRACE(status);
        // A machine for each round, beside the fixture's own. The parameter block is therefore
        // mapped again below instead of using the fixture's page.
        test::sev_machine fresh;
        auto* const guest_page = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(0x7000, 0x1000));
        // Copies 14 bytes, the 13 characters and the terminating zero.
        std::memcpy(sim::physical_memory().map(0x3000000, 0x100), "console=ttyS0", 14);
        guest_page->header.command_line_address_low = 0x3000000;
        test::private_memory_view view(c_bit, 0x9000000);
        // Starts empty to tell "no load seen yet" from "a load seen with no GHCB".
        std::optional<bool> ghcb_at_first_load;
        // Wraps the hook already in place: the capture copies it before the assignment replaces
        // it. It is called unconditionally, so one must be installed by now, which is why the view
        // is created first.
        sim::cpu().on_cr3_write = [&, hook = sim::cpu().on_cr3_write](uint64_t cr3) {
            if (!ghcb_at_first_load)
                ghcb_at_first_load = boot::active_ghcb != nullptr;
            hook(cr3);
        };
        test::sev_machine::set_up_guest(status, guest_page);

        // An empty optional does not equal false, so this also proves that a table load took
        // place.
        EXPECT_EQ(ghcb_at_first_load, false);
        ASSERT_GE(view.loads.size(), 3u);
        EXPECT_EQ(view.loads[1], 0x9000000u); // the check went back to the boot loader's
        EXPECT_EQ(boot::active_ghcb, &boot::loader_ghcb_page);
        ASSERT_TRUE(ghcb_translation());
        EXPECT_EQ(ghcb_translation()->leaf & c_bit, 0u);
        const auto& raised = sim::vmm_communication().raised;
        // Checked apart, since all_of holds for an empty list. Both checks come before the
        // printing below, which raises exits of another kind.
        EXPECT_FALSE(raised.empty());
        EXPECT_TRUE(std::all_of(raised.begin(), raised.end(),
                                [](uint64_t code) { return code == boot::exit_code_cpuid; }));
        // Served through the GHCB from the set-up on: the exits the hypervisor saw.
        EXPECT_FALSE(sim::hypervisor().exits.empty());

        // What the loader prints goes through the GHCB, and the retirement is the last use.
        test::serial_capture serial;
        boot::print_warning("through the GHCB");
        EXPECT_NE(serial.text().find("through the GHCB"), std::string::npos);
        // Retires the GHCB as well as giving up the handlers, hence the missing translation right
        // after it.
        boot::release_boot_idt();
        EXPECT_FALSE(ghcb_translation());
        // The page has to be private again on both sides, in the hypervisor's record and as
        // validated memory in the RMP, before the kernel can use it as ordinary memory.
        EXPECT_EQ(sim::hypervisor().page_state(test::ghcb_address), sim::rmp_state::private_page);
        EXPECT_TRUE(sim::rmp().is_validated(test::ghcb_address));
        // A depth of 1 means that no #VC arrived while another was being served, which matters
        // because they all share one GHCB page.
        EXPECT_EQ(sim::vmm_communication().deepest, 1u);
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
        EXPECT_FALSE(sim::hypervisor().termination);
        // Printing now would raise #VC into the empty table the kernel gets.
        EXPECT_THROW(boot::print_warning("after the retirement"), sim::vc_not_served);
    }
}

} // namespace
