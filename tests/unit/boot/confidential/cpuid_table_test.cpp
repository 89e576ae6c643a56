// The SNP CPUID service against the simulated processor and hypervisor: finding the
// confidential-computing blob, loading its CPUID table, CPUID through the MSR protocol and the
// GHCB, and answers from the table with their corrections.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "boot/confidential/cpuid_table.h"
#include "tests/sim/sim_halt.h"
#include "tests/unit/sev_support.h"

namespace {

using boot::cpuid_page_entry;
using boot::cpuid_query;
using sim::guest_termination;
using test::put;
using test::terminated_by;

constexpr uint64_t blob_address = 0x50000;
constexpr uint64_t cpuid_page_address = 0x51000;
constexpr uint64_t records_address = 0x60000;
constexpr uint64_t system_table_address = 0x70000;
constexpr uint64_t config_tables_address = 0x71000;
constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;

// An entry for a leaf without an XCR0/XSS condition.
cpuid_page_entry entry(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx = 0,
                       uint32_t ecx = 0, uint32_t edx = 0) {
    return {leaf, subleaf, 1, 0, eax, ebx, ecx, edx, 0};
}

struct SnpCpuidTest : ::testing::Test {
    test::sev_machine machine;
    boot::boot_parameter_block* page =
        reinterpret_cast<boot::boot_parameter_block*>(sim::physical_memory().map(0x7000, 0x1000));
    boot::vc_context context{};

    // A blob at blob_address naming a CPUID page at cpuid_page_address that holds `entries`.
    static void blob_with_table(const std::vector<cpuid_page_entry>& entries,
                                uint32_t magic = boot::confidential_blob_magic) {
        test::plant_blob(blob_address, cpuid_page_address, 0x1000, entries, magic);
    }
    // The table loaded straight into the loader's copy.
    static void load(const std::vector<cpuid_page_entry>& entries) {
        blob_with_table(entries);
        boot::load_cpuid_table(blob_address);
    }
    // A chain of setup records at records_address, each with its u32 payload (or none).
    void records(std::initializer_list<std::pair<uint32_t, std::optional<uint32_t>>> list) {
        uint64_t address = records_address;
        page->header.setup_record_list = address;
        size_t left = list.size();
        for (const auto& [kind, payload] : list) {
            const uint32_t length = payload ? 4 : 0;
            sim::physical_memory().map(address, 16 + length);
            const uint64_t next = --left ? address + 0x100 : 0;
            put(address, next);
            put(address + 8, kind);
            put(address + 12, length);
            if (payload)
                put(address + 16, *payload);
            address = next;
        }
    }
    // 64-bit firmware whose configuration table holds `vendor_table` under `guid`.
    void firmware_table(const efistub::efi_guid& guid, uint64_t vendor_table) {
        std::memcpy(page->efi.firmware_loader_signature, "EL64", 4);
        page->efi.firmware_system_table_low = static_cast<uint32_t>(system_table_address);
        sim::physical_memory().map(system_table_address, 0x78);
        put(system_table_address + 0x68, uint64_t{1});
        put(system_table_address + 0x70, config_tables_address);
        sim::physical_memory().map(config_tables_address, 24);
        put(config_tables_address, guid);
        put(config_tables_address + 16, vendor_table);
    }

    int from_table(cpuid_query& query, bool through_ghcb = true) {
        return boot::cpuid_from_table(through_ghcb ? &boot::loader_ghcb_page : nullptr,
                                      through_ghcb ? &context : nullptr, &query);
    }
    // Leaf-0xD answers for sub-leaf `subleaf` from the loaded table.
    int extended_state(uint32_t subleaf, uint32_t& ebx) {
        cpuid_query query{0xd, subleaf, 0, 0, 0, 0};
        const int result = from_table(query);
        ebx = query.ebx;
        return result;
    }
};

TEST_F(SnpCpuidTest, TheBlobComesFromTheFirmwareTableOrTheFirstLinkRecord) {
    constexpr uint32_t link =
        static_cast<uint32_t>(boot::setup_record_kind::confidential_blob_link);
    constexpr uint32_t other = static_cast<uint32_t>(boot::setup_record_kind::pci_rom);
    blob_with_table({entry(0, 0, 0xd)});
    sim::physical_memory().map(0x58000, 4);
    put(uint64_t{0x58000}, boot::confidential_blob_magic);

    // The firmware's configuration table wins over a record.
    firmware_table(boot::confidential_blob_guid, blob_address);
    records({{link, 0x58000}});
    EXPECT_EQ(boot::locate_confidential_blob(page), blob_address);

    // Without the GUID in the firmware's table, the records decide.
    firmware_table(efistub::efi_guid{1, 2, 3, {0, 4, 0, 0, 0, 0, 0, 5}}, blob_address);
    struct record_case {
        const char* name;
        std::initializer_list<std::pair<uint32_t, std::optional<uint32_t>>> list;
        uint64_t blob;
    } cases[] = {
        {"a link behind another record", {{other, 7}, {link, 0x58000}}, 0x58000},
        {"a first link of 0 hides a later one", {{link, 0}, {link, 0x58000}}, 0},
        {"a link too short for its address", {{link, std::nullopt}, {link, 0x58000}}, 0},
        {"no link", {{other, 0x58000}}, 0},
    };
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.name);
        records(c.list);
        EXPECT_EQ(boot::locate_confidential_blob(page), c.blob);
    }
    page->header.setup_record_list = 0;
    EXPECT_EQ(boot::locate_confidential_blob(page), 0u);
    EXPECT_FALSE(sim::hypervisor().termination.has_value());
}

// A blob the processor cannot reach is passed over as if none were named there: the firmware's
// table gives way to the records, and a record's blob out of reach names none. Nothing is mapped
// at those addresses, so a read of one would fail the test.
TEST_F(SnpCpuidTest, ABlobOutOfReachCountsAsNone) {
    constexpr uint32_t link =
        static_cast<uint32_t>(boot::setup_record_kind::confidential_blob_link);
    blob_with_table({entry(0, 0, 0xd)});
    firmware_table(boot::confidential_blob_guid, uint64_t{1} << 40);
    records({{link, static_cast<uint32_t>(blob_address)}});
    EXPECT_EQ(boot::locate_confidential_blob(page), blob_address);

    // A processor of 32 physical-address bits cannot reach a blob that ends above 4 GiB.
    sim::cpu().set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    sim::cpu().set_cpuid(0x80000008, {32, 0, 0, 0});
    records({{link, 0xffffffe0}});
    EXPECT_EQ(boot::locate_confidential_blob(page), 0u);
    EXPECT_FALSE(sim::hypervisor().termination.has_value());
}

// The firmware may place the blob above 4 GiB: the loader keeps all of its address, and the boot
// page's 32-bit field, which cannot hold it, says 0 (the kernel then finds the blob itself).
TEST_F(SnpCpuidTest, ABlobAbove4GiBIsUsedWhereItLiesAndNotTruncatedForTheKernel) {
    constexpr uint64_t high_blob = 0x123400000, high_cpuid_page = 0x123401000;
    std::vector<cpuid_page_entry> table = test::sev_cpuid_table();
    table[1].eax = 0x80000021;
    test::plant_blob(high_blob, high_cpuid_page, 0x1000, table);
    firmware_table(boot::confidential_blob_guid, high_blob);
    test::sev_machine::set_up_guest(test::sev_snp, page);

    EXPECT_EQ(page->confidential_blob_address, 0u);
    EXPECT_EQ(boot::confidential_blob_location, high_blob);
    EXPECT_EQ(boot::cpuid_max_extended_leaf, 0x80000021u);
    for (const uint64_t mapped : {high_blob, high_cpuid_page + 0xfff}) {
        const auto walk =
            test::translate(boot::loader_top_table, mapped, false, boot::encryption_mask);
        ASSERT_TRUE(walk) << std::hex << mapped;
        EXPECT_EQ(walk->physical, mapped);
    }
    EXPECT_FALSE(sim::hypervisor().termination.has_value());
}

TEST_F(SnpCpuidTest, ABlobWithoutItsMagicEndsTheGuest) {
    blob_with_table({entry(0, 0, 0xd)}, 0x45444d40);
    records({{static_cast<uint32_t>(boot::setup_record_kind::confidential_blob_link),
              static_cast<uint32_t>(blob_address)}});
    EXPECT_EQ(terminated_by([&] { (void)boot::locate_confidential_blob(page); }),
              (guest_termination{0, 2, std::nullopt}));
}

TEST_F(SnpCpuidTest, AnInvalidTableEndsTheGuestAndIsNotCopied) {
    struct invalid_case {
        const char* name;
        uint64_t blob;
        uint64_t page_address;
        uint32_t length;
        uint32_t count;
    } cases[] = {
        {"no blob", 0, cpuid_page_address, 0x1000, 1},
        {"no CPUID page", blob_address, 0, 0x1000, 1},
        {"a page shorter than 4 KiB", blob_address, cpuid_page_address, 0xfff, 1},
        {"no entries", blob_address, cpuid_page_address, 0x1000, 0},
        {"more entries than the page holds", blob_address, cpuid_page_address, 0x1000, 65},
        // Nothing is mapped there: a read would fail the test.
        {"a page beyond the processor's reach", blob_address, uint64_t{1} << 40, 0x1000, 1},
        {"a page that wraps past the top", blob_address, ~uint64_t{0xfff}, 0x2000, 1},
    };
    for (const invalid_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        blob_with_table({entry(0, 0, 0xd)});
        put(blob_address + 0x18, c.page_address);
        put(blob_address + 0x20, c.length);
        put(cpuid_page_address, c.count);
        EXPECT_EQ(terminated_by([&] { boot::load_cpuid_table(c.blob); }),
                  (guest_termination{1, 4, std::nullopt}));
        EXPECT_EQ(boot::cpuid_page_copy.count, 0u);
    }
}

TEST_F(SnpCpuidTest, LoadingCopiesTheTableAndNotesItsMaximumLeaves) {
    boot::cpuid_max_hypervisor_leaf = 0x40000010; // no entry for it: kept
    load({entry(0, 0, 0xd), entry(0x80000000, 0, 0x80000021), entry(0, 0, 0x10),
          entry(1, 0, 0xa00f11)});
    EXPECT_EQ(boot::cpuid_page_copy.count, 4u);
    EXPECT_EQ(boot::cpuid_page_copy.entries[3].eax, 0xa00f11u);
    EXPECT_EQ(boot::cpuid_max_standard_leaf, 0x10u); // the later entry
    EXPECT_EQ(boot::cpuid_max_extended_leaf, 0x80000021u);
    EXPECT_EQ(boot::cpuid_max_hypervisor_leaf, 0x40000010u);
    EXPECT_FALSE(sim::hypervisor().termination.has_value());
}

TEST_F(SnpCpuidTest, TheMsrProtocolAsksForEachRegisterInTurn) {
    sim::cpu().set_cpuid(7, {0x11, 0x22, 0x33, 0x44});
    cpuid_query query{7, 0, 0, 0, 0, 0};
    ASSERT_EQ(boot::cpuid_via_msr_protocol(&query), 0);
    EXPECT_EQ(query.eax, 0x11u);
    EXPECT_EQ(query.ebx, 0x22u);
    EXPECT_EQ(query.ecx, 0x33u);
    EXPECT_EQ(query.edx, 0x44u);
    EXPECT_EQ(sim::hypervisor().msr_requests,
              (std::vector<uint64_t>{0x7'00000004, 0x7'40000004, 0x7'80000004, 0x7'c0000004}));

    // A sub-leaf the protocol cannot carry is refused without asking.
    sim::hypervisor().msr_requests.clear();
    query = {7, 1, 0, 0, 0, 0};
    EXPECT_EQ(boot::cpuid_via_msr_protocol(&query), -22);
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
    // A leaf without sub-leaves ignores it.
    query = {0x80000008, 3, 0, 0, 0, 0};
    EXPECT_EQ(boot::cpuid_via_msr_protocol(&query), 0);
}

TEST_F(SnpCpuidTest, AWrongMsrAnswerStopsAtTheRegisterItCameFor) {
    sim::cpu().set_cpuid(1, {0x11, 0x22, 0x33, 0x44});
    // Only the code is checked: other bits of a proper answer pass.
    sim::hypervisor().scripted_msr_answers[boot::msr_cpuid_request] = 0x55'00000005 | 0xf000;
    cpuid_query query{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(boot::cpuid_via_msr_protocol(&query), 0);
    EXPECT_EQ(query.edx, 0x55u);

    sim::hypervisor().scripted_msr_answers[boot::msr_cpuid_request] = 0x55'00000006;
    query = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(boot::cpuid_via_msr_protocol(&query), -5);
    EXPECT_EQ(query.eax, 0u);
}

TEST_F(SnpCpuidTest, TheGhcbExitCarriesLeafSubleafAndXcr0) {
    boot::ghcb_protocol_version = 2;
    sim::cpu().set_cpuid(0xd, {0x1, 0x2, 0x3, 0x4}, 1);
    for (const bool osxsave : {false, true}) {
        SCOPED_TRACE(osxsave);
        sim::cpu().cr4 = osxsave ? cr4_osxsave : 0;
        sim::cpu().xcr0 = 0x207;
        std::memset(boot::loader_ghcb_page.valid_bitmap, 0, 16);
        cpuid_query query{0xd, 1, 0, 0, 0, 0};
        ASSERT_EQ(boot::cpuid_via_ghcb(&boot::loader_ghcb_page, &context, &query), 0);
        EXPECT_EQ(query.eax, 1u);
        EXPECT_EQ(query.ebx, 2u);
        EXPECT_EQ(query.ecx, 3u);
        EXPECT_EQ(query.edx, 4u);
        EXPECT_EQ(boot::loader_ghcb_page.xcr0, osxsave ? 0x207u : 1u);
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
    }
    EXPECT_EQ(sim::hypervisor().exits, (std::vector<uint64_t>(2, boot::exit_code_cpuid)));
}

TEST_F(SnpCpuidTest, AGhcbAnswerWithoutItsRegistersOrWithAnErrorFails) {
    boot::ghcb_protocol_version = 2;
    cpuid_query query{1, 0, 0, 0, 0, 0};
    sim::hypervisor().omit_output_valid_bits = true;
    EXPECT_EQ(boot::cpuid_via_ghcb(&boot::loader_ghcb_page, &context, &query), 2);
    sim::hypervisor().omit_output_valid_bits = false;
    sim::hypervisor().scripted_exit_answers[boot::exit_code_cpuid] = {1, 0x8000030d};
    EXPECT_EQ(boot::cpuid_via_ghcb(&boot::loader_ghcb_page, &context, &query), 4);
    // Without a GHCB, the MSR protocol's answer.
    query = {4, 1, 0, 0, 0, 0};
    EXPECT_EQ(boot::cpuid_via_ghcb(nullptr, &context, &query), -22);
}

TEST_F(SnpCpuidTest, WithoutATableNothingIsAnswered) {
    cpuid_query query{0, 0, 0, 0, 0, 0};
    EXPECT_EQ(from_table(query), -95);
}

TEST_F(SnpCpuidTest, EntriesMatchByLeafAndWhereItCountsBySubleaf) {
    load({entry(0, 0, 0x10), entry(2, 0, 0xa), entry(4, 0, 0xb), entry(4, 1, 0xc), entry(4, 1, 0xd),
          entry(0x80000000, 0, 0x80000021), entry(0x80000021, 0, 0xe)});
    struct match_case {
        uint32_t leaf;
        uint32_t subleaf;
        uint32_t eax;
    } cases[] = {
        {2, 5, 0xa},                     // no sub-leaves: any sub-leaf matches
        {4, 0, 0xb},        {4, 1, 0xc}, // the first of two entries
        {4, 2, 0},                       // in range, no entry: zeros
        {0x20, 0, 0},                    // beyond the standard maximum
        {0x80000008, 0, 0}, {0x80000021, 0, 0xe},
        {0x80000022, 0, 0}, {0x40000000, 0, 0}, // no hypervisor leaves
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.leaf);
        cpuid_query query{c.leaf, c.subleaf, 1, 1, 1, 1};
        EXPECT_EQ(from_table(query), 0);
        EXPECT_EQ(query.eax, c.eax);
    }
    // None of these leaves needed the hypervisor.
    EXPECT_TRUE(sim::hypervisor().exits.empty());
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
}

TEST_F(SnpCpuidTest, ProcessorDependentBitsAreCorrected) {
    boot::ghcb_protocol_version = 2;
    sim::cpu().set_cpuid(1, {0, 0x05000000, 0, 1u << 9});
    sim::cpu().set_cpuid(0xb, {0, 0, 0, 0x17});
    sim::cpu().set_cpuid(0xb, {0, 0, 0, 0x99}, 1);
    sim::cpu().set_cpuid(0x8000001e, {0x42, 0x1234, 0x5678, 0xff});
    load({entry(0, 0, 0xd),
          entry(1, 0, 0xa00f11, 0x00aa0800, 0x80000000 | (1u << 27), 0x178bfbff & ~(1u << 9)),
          entry(7, 0, 0, 0, 0x10, 0), entry(7, 1, 0, 0, 0, 0), entry(0xb, 1, 1, 2, 3, 4),
          entry(0x80000000, 0, 0x80000021), entry(0x8000001e, 0, 7, 0xab00, 0xcd00, 9)});

    struct correction_case {
        const char* name;
        uint64_t cr4;
        uint32_t leaf;
        uint32_t subleaf;
        cpuid_query expected;
    } cases[] = {
        {"leaf 1 with OSXSAVE",
         cr4_osxsave,
         1,
         0,
         {1, 0, 0xa00f11, 0x05aa0800, 0x80000000 | (1u << 27), 0x178bfbff}},
        {"leaf 1 keeps the table's OSXSAVE bit",
         0,
         1,
         0,
         {1, 0, 0xa00f11, 0x05aa0800, 0x80000000 | (1u << 27), 0x178bfbff}},
        {"leaf 7 without protection keys", 0, 7, 0, {7, 0, 0, 0, 0, 0}},
        {"leaf 7 sub-leaf 1 with protection keys", cr4_pke, 7, 1, {7, 1, 0, 0, 0x10, 0}},
        {"leaf 0xb takes sub-leaf 0's x2APIC id", 0, 0xb, 1, {0xb, 1, 1, 2, 3, 0x17}},
        {"leaf 0x8000001e", 0, 0x8000001e, 0, {0x8000001e, 0, 0x42, 0xab34, 0xcd78, 9}},
    };
    for (const correction_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::cpu().cr4 = c.cr4;
        std::memset(boot::loader_ghcb_page.valid_bitmap, 0, 16);
        cpuid_query query{c.leaf, c.subleaf, 0, 0, 0, 0};
        ASSERT_EQ(from_table(query), 0);
        EXPECT_EQ(query.eax, c.expected.eax);
        EXPECT_EQ(query.ebx, c.expected.ebx);
        EXPECT_EQ(query.ecx, c.expected.ecx);
        EXPECT_EQ(query.edx, c.expected.edx);
    }
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
    // Without a GHCB the same corrections go through the MSR protocol.
    sim::cpu().cr4 = 0;
    cpuid_query query{0x8000001e, 0, 0, 0, 0, 0};
    ASSERT_EQ(from_table(query, false), 0);
    EXPECT_EQ(query.eax, 0x42u);
    EXPECT_EQ(sim::hypervisor().msr_requests.size(), 4u);
}

TEST_F(SnpCpuidTest, AHypervisorFailingACorrectionEndsTheGuest) {
    load({entry(0, 0, 0xd), entry(1, 0, 1), entry(0xb, 0, 1)});
    boot::ghcb_protocol_version = 2;
    sim::hypervisor().scripted_exit_answers[boot::exit_code_cpuid] = {2, 0};
    cpuid_query query{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(terminated_by([&] { (void)from_table(query); }),
              (guest_termination{1, 5, std::nullopt}));

    sim::reset_hypervisor();
    sim::hypervisor().scripted_msr_answers[boot::msr_cpuid_request] = 0;
    query = {0xb, 0, 0, 0, 0, 0};
    EXPECT_EQ(terminated_by([&] { (void)from_table(query, false); }),
              (guest_termination{1, 5, std::nullopt}));
}

// Leaf 0xD entries: sub-leaf 0 for XCR0 x87|SSE, sub-leaf 1 with the form bits in EAX, and the
// components' sizes (EAX) and standard offsets (EBX), with ECX bit 1 asking for 64-byte
// alignment in the compacted form.
cpuid_page_entry extended_state_entry(uint32_t subleaf, uint32_t eax, uint32_t ebx,
                                      uint32_t ecx = 0, uint64_t xcr0_in = 3) {
    return {0xd, subleaf, xcr0_in, 0, eax, ebx, ecx, 0, 0};
}
constexpr uint32_t xsavec = 1u << 1, xsaves = 1u << 3;

TEST_F(SnpCpuidTest, TheXsaveSizeCoversTheEnabledFeatures) {
    sim::cpu().cr4 = cr4_osxsave;
    struct size_case {
        const char* name;
        uint64_t xcr0;
        uint64_t xss;
        uint32_t subleaf_1_eax;
        std::vector<cpuid_page_entry> components;
        int result_0;
        uint32_t size_0;
        int result_1;
        uint32_t size_1;
    } cases[] = {
        {"AVX", 7, 0, xsavec, {extended_state_entry(2, 256, 576)}, 0, 832, 0, 832},
        {"a duplicate counts once",
         7,
         0,
         xsavec,
         {extended_state_entry(2, 256, 576), extended_state_entry(2, 512, 1024)},
         0,
         832,
         0,
         832},
        {"an enabled feature missing from the table",
         0x207,
         0,
         xsavec,
         {extended_state_entry(2, 256, 576)},
         -22,
         0,
         -22,
         0},
        {"neither compacted form", 7, 0, 0, {extended_state_entry(2, 256, 576)}, 0, 832, -22, 0},
        // Compacted: AVX to 832, PKRU to 840, the tile configuration aligned to 896 then 960;
        // standard: the tile configuration ends last, at 2816.
        {"alignment in the compacted form, entries out of order",
         0x20207,
         0,
         xsavec,
         {extended_state_entry(17, 64, 2752, 2), extended_state_entry(9, 8, 2688),
          extended_state_entry(2, 256, 576)},
         0,
         2816,
         0,
         960},
        // XSAVES adds the supervisor state of IA32_XSS (here CET user state, 16 bytes).
        {"XSAVES with supervisor state",
         7,
         0x800,
         xsaves,
         {extended_state_entry(2, 256, 576), extended_state_entry(11, 16, 0)},
         0,
         832,
         0,
         848},
        {"XSAVEC ignores IA32_XSS",
         7,
         0x800,
         xsavec,
         {extended_state_entry(2, 256, 576)},
         0,
         832,
         0,
         832},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::sev_machine::reset_cpuid_table();
        sim::cpu().xcr0 = c.xcr0;
        sim::cpu().msrs[0xda0] = c.xss;
        std::vector<cpuid_page_entry> entries = {entry(0, 0, 0xd), extended_state_entry(0, 7, 0),
                                                 extended_state_entry(1, c.subleaf_1_eax, 0)};
        entries.insert(entries.end(), c.components.begin(), c.components.end());
        load(entries);
        uint32_t size = 0;
        EXPECT_EQ(extended_state(0, size), c.result_0);
        if (c.result_0 == 0) {
            EXPECT_EQ(size, c.size_0);
        }
        EXPECT_EQ(extended_state(1, size), c.result_1);
        if (c.result_1 == 0) {
            EXPECT_EQ(size, c.size_1);
        }
    }
}

TEST_F(SnpCpuidTest, ExtendedStateEntriesForOtherFeatureSetsAreMissing) {
    // The only sub-leaf 0 entry is for XCR0 7 and one for XSS non-zero: both are passed over, so
    // sub-leaf 0 answers zeros with the size for what is enabled (x87 only, XSAVE off).
    load({entry(0, 0, 0xd),
          extended_state_entry(0, 0x2e7, 0x340, 0, 7),
          {0xd, 0, 3, 0x100, 0x2e7, 0x340, 0, 0, 0},
          extended_state_entry(2, 256, 576)});
    cpuid_query query{0xd, 0, 0, 0, 0, 0};
    ASSERT_EQ(from_table(query), 0);
    EXPECT_EQ(query.eax, 0u);
    EXPECT_EQ(query.ebx, 0x240u);
    // xcr0_in 1 matches as well as 3; other sub-leaves ignore xcr0_in.
    test::sev_machine::reset_cpuid_table();
    load({entry(0, 0, 0xd), extended_state_entry(0, 0x7, 0, 0, 1),
          extended_state_entry(2, 256, 576, 0, 7)});
    query = {0xd, 0, 0, 0, 0, 0};
    ASSERT_EQ(from_table(query), 0);
    EXPECT_EQ(query.eax, 7u);
    query = {0xd, 2, 0, 0, 0, 0};
    ASSERT_EQ(from_table(query), 0);
    EXPECT_EQ(query.eax, 256u);
}

} // namespace
