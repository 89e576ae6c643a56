// Page-state changes of an SNP guest against the simulated hypervisor and RMP, the SNP feature
// check with both forms of its termination, the mappings an SNP guest needs, and an SNP guest
// from its blob to the refusal of a feature the system does not support.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/page_state.h"
#include "tests/sim/sim_halt.h"
#include "tests/unit/sev_support.h"

namespace {

using boot::page_state_operation;
using sim::guest_termination;
using test::terminated_by;

constexpr uint64_t data_page = 0x300000;
constexpr uint64_t c_bit = uint64_t{1} << test::encryption_bit;
constexpr uint64_t page_state_request(uint64_t page, uint64_t operation) {
    return boot::msr_page_state_request | page | operation << 52;
}

struct PageStateTest : ::testing::Test {
    test::sev_machine machine;
    boot::boot_parameter_block* page =
        reinterpret_cast<boot::boot_parameter_block*>(sim::physical_memory().map(0x7000, 0x1000));

    // CPUID 0x8000001F EBX bit 31 tells whether a page whose encryption changed must be touched.
    static void coherent_processor(bool coherent) {
        sim::cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
        sim::cpu().set_cpuid(0x8000001f,
                             {0x2, (coherent ? 1u << 31 : 0) | test::encryption_bit, 0, 0});
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
    }
    // The two bytes a touch reads, mapped on their own: any other read of the page fails.
    static void map_touched_bytes(uint64_t address) {
        sim::physical_memory().map(address, 1);
        sim::physical_memory().map(address + 0xfff, 1);
    }
    void set_up_guest(uint64_t status) { test::sev_machine::set_up_guest(status, page, false); }
};

TEST_F(PageStateTest, OnlyFeaturesBeyondTheSupportedOnesUnderSnpMismatch) {
    struct mismatch {
        uint64_t status;
        uint64_t unsupported;
    } cases[] = {
        {0x824307, 0},
        {0xb, 0}, // bit 3 without SNP
        {0xf, 0x8},
        {0x7 | (uint64_t{1} << 63) | 0x10, (uint64_t{1} << 63) | 0x10},
        {~uint64_t{0}, 0xffffffffff7dbcf8},
        {~uint64_t{4}, 0},
    };
    for (const mismatch& c : cases)
        EXPECT_EQ(snp_feature_mismatch_bits(c.status), c.unsupported) << std::hex << c.status;
}

TEST_F(PageStateTest, WithoutSnpNoPageChangesState) {
    boot::sev_status_bits = test::sev_es;
    boot::mark_page_shared(data_page);
    boot::mark_page_private(data_page);
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
    EXPECT_TRUE(sim::rmp().calls.empty());
}

TEST_F(PageStateTest, APageIsRescindedBeforeItIsSharedAndValidatedOnceItIsPrivate) {
    boot::sev_status_bits = test::sev_snp;
    coherent_processor(true);
    boot::mark_page_shared(data_page);
    EXPECT_EQ(sim::hypervisor().page_state(data_page), sim::rmp_state::shared_page);
    EXPECT_FALSE(sim::rmp().is_validated(data_page));

    boot::mark_page_private(data_page);
    EXPECT_EQ(sim::hypervisor().page_state(data_page), sim::rmp_state::private_page);
    EXPECT_TRUE(sim::rmp().is_validated(data_page));

    EXPECT_EQ(sim::hypervisor().msr_requests,
              (std::vector<uint64_t>{page_state_request(data_page, 2),
                                     page_state_request(data_page, 1)}));
    // The rescind comes before the first request, the validation after the second.
    EXPECT_EQ(sim::rmp().calls,
              (std::vector<sim::pvalidate_call>{{data_page, false, 0}, {data_page, true, 2}}));
    EXPECT_FALSE(sim::hypervisor().termination.has_value());
}

TEST_F(PageStateTest, TheRequestCarriesOnlyTheFrameNumber) {
    boot::sev_status_bits = test::sev_snp;
    coherent_processor(true);
    // Bits above 51 of an address are no part of the frame number.
    boot::change_page_state_msr(0xfff0'0001'2345'6000, page_state_operation::make_shared);
    EXPECT_EQ(sim::hypervisor().msr_requests,
              (std::vector<uint64_t>{page_state_request(0x1'2345'6000, 2)}));
}

TEST_F(PageStateTest, APageMadePrivateIsTouchedAtBothEndsUnlessTheProcessorKeepsItCoherent) {
    boot::sev_status_bits = test::sev_snp;
    sim::hypervisor().rmp[data_page] = sim::rmp_state::shared_page;
    sim::rmp().validated[data_page] = false;
    // Nothing of the page is mapped: a read of it would fail the test.
    coherent_processor(true);
    boot::mark_page_private(data_page);
    EXPECT_TRUE(sim::rmp().is_validated(data_page));

    for (const uint64_t unmapped : {uint64_t{0}, uint64_t{0xfff}}) {
        SCOPED_TRACE(unmapped);
        sim::reset_physical_memory();
        sim::hypervisor().rmp[data_page] = sim::rmp_state::shared_page;
        sim::rmp().validated[data_page] = false;
        map_touched_bytes(data_page);
        coherent_processor(false);
        boot::mark_page_private(data_page);
        sim::reset_physical_memory();
        sim::physical_memory().map(data_page + (0xfff - unmapped), 1);
        sim::hypervisor().rmp[data_page] = sim::rmp_state::shared_page;
        sim::rmp().validated[data_page] = false;
        EXPECT_THROW(boot::mark_page_private(data_page), sim::unmapped_access);
    }
}

TEST_F(PageStateTest, ARefusedChangeOrAFailedValidationEndsTheGuest) {
    boot::sev_status_bits = test::sev_snp;
    coherent_processor(true);
    struct failure {
        const char* name;
        bool make_private;
        std::optional<uint64_t> answer;
        uint32_t page_state_error;
        std::optional<arch::pvalidate_outcome> pvalidate;
        guest_termination termination;
    } cases[] = {
        {"wrong response code",
         true,
         boot::msr_page_state_request,
         0,
         std::nullopt,
         {1, 1, std::nullopt}},
        {"an error in bits 63:32", false, std::nullopt, 1, std::nullopt, {1, 1, std::nullopt}},
        {"PVALIDATE result",
         true,
         std::nullopt,
         0,
         arch::pvalidate_outcome{1, false},
         {1, 2, std::nullopt}},
        {"PVALIDATE left the page as it was",
         true,
         std::nullopt,
         0,
         arch::pvalidate_outcome{0, true},
         {1, 2, std::nullopt}},
        {"rescind result",
         false,
         std::nullopt,
         0,
         arch::pvalidate_outcome{6, false},
         {1, 2, std::nullopt}},
        {"rescind left the page as it was",
         false,
         std::nullopt,
         0,
         arch::pvalidate_outcome{0, true},
         {1, 2, std::nullopt}},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        sim::reset_rmp();
        if (c.make_private) {
            sim::hypervisor().rmp[data_page] = sim::rmp_state::shared_page;
            sim::rmp().validated[data_page] = false;
        }
        if (c.answer)
            sim::hypervisor().scripted_msr_answers[boot::msr_page_state_request] = *c.answer;
        sim::hypervisor().page_state_error = c.page_state_error;
        sim::rmp().scripted_outcome = c.pvalidate;
        EXPECT_EQ(terminated_by([&] {
                      if (c.make_private)
                          boot::mark_page_private(data_page);
                      else
                          boot::mark_page_shared(data_page);
                  }),
                  c.termination);
    }
}

TEST_F(PageStateTest, NoFeatureToRefuseReturns) {
    for (const uint64_t status : {uint64_t{0}, test::sev_es | 0x8, uint64_t{0x824307}}) {
        boot::sev_status_bits = status;
        boot::reject_unsupported_snp_features();
    }
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
    EXPECT_TRUE(sim::hypervisor().exits.empty());
}

TEST_F(PageStateTest, UnsupportedFeaturesWithoutAUsableGhcbEndTheGuestThroughTheMsr) {
    struct msr_form {
        const char* name;
        uint64_t status;
        bool pool_used_up;
    } cases[] = {
        {"protocol version 1", test::sev_snp | 0x8, false},
        {"no page-table page for the GHCB", test::sev_snp | 0x8, true},
    };
    for (const msr_form& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        set_up_guest(test::sev_snp);
        boot::sev_status_bits = c.status;
        if (c.pool_used_up)
            boot::loader_table_pool.used = boot::loader_table_pool.size;
        else
            boot::ghcb_protocol_version = 1;
        sim::hypervisor().msr_requests.clear();
        EXPECT_EQ(terminated_by([] { boot::reject_unsupported_snp_features(); }),
                  (guest_termination{0, 2, std::nullopt}));
        EXPECT_TRUE(sim::hypervisor().exits.empty());
        boot::active_ghcb = nullptr;
    }
}

TEST_F(PageStateTest, UnsupportedFeaturesAreNamedInTheGhcbTermination) {
    set_up_guest(test::sev_snp);
    boot::sev_status_bits = test::sev_snp | 0x8 | (uint64_t{1} << 40);
    ASSERT_TRUE(boot::establish_ghcb());
    // Left-overs of an earlier use: the exit sets the usage and version it agreed on.
    boot::loader_ghcb_page.ghcb_usage = 3;
    boot::loader_ghcb_page.protocol_version = 7;
    EXPECT_EQ(terminated_by([] { boot::reject_unsupported_snp_features(); }),
              (guest_termination{0, 2, 0x8 | (uint64_t{1} << 40)}));
    EXPECT_EQ(sim::hypervisor().exits, (std::vector<uint64_t>{boot::exit_code_termination}));
    // The hypervisor found the GHCB registered, shared, of the agreed version and usage.
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
}

TEST_F(PageStateTest, TheGhcbIsEstablishedWhenNoneIsActive) {
    set_up_guest(test::sev_snp);
    boot::sev_status_bits = test::sev_snp | 0x8;
    ASSERT_EQ(boot::active_ghcb, nullptr);
    EXPECT_EQ(terminated_by([] { boot::reject_unsupported_snp_features(); }),
              (guest_termination{0, 2, 0x8}));
    EXPECT_EQ(boot::active_ghcb, &boot::loader_ghcb_page);
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
    // The GHCB page went to the hypervisor the way the RMP demands.
    EXPECT_EQ(sim::hypervisor().page_state(test::ghcb_address), sim::rmp_state::shared_page);
    EXPECT_FALSE(sim::rmp().is_validated(test::ghcb_address));
}

TEST_F(PageStateTest, AnSnpGuestWithoutABlobReadsNothingForIt) {
    // The boot page names no blob, and address 0 is not memory: a read there fails the test.
    set_up_guest(test::sev_snp);
    EXPECT_EQ(page->confidential_blob_address, 0u);
    EXPECT_FALSE(sim::hypervisor().termination.has_value());
}

// An SNP guest whose boot loader names the blob in a setup record: the CPUID table is loaded,
// the blob and the CPUID page are mapped in the loader's tables (checked by the test's page
// walker), the encryption bit is checked against the new tables, and a feature the system does
// not support is refused once the tables are loaded.
TEST_F(PageStateTest, AnSnpGuestFromItsBlobToTheRefusalOfAFeature) {
    // The CPUID page's two pages lie in two 2 MiB pages of the identity map.
    constexpr uint64_t blob = 0x5000000, cpuid_page = 0x53ff000, record = 0x60000;
    constexpr uint64_t boot_loader_tables = 0x9000000; // where set_up_guest puts them
    std::vector<boot::cpuid_page_entry> table = test::sev_cpuid_table();
    table[1].eax = 0x80000021;
    test::plant_blob(blob, cpuid_page, 0x2000, table);
    test::link_blob(page, record, blob);

    test::private_memory_view view(c_bit, boot_loader_tables);
    EXPECT_EQ(terminated_by([&] { test::sev_machine::set_up_guest(test::sev_snp | 0x8, page); }),
              (guest_termination{0, 2, 0x8}));

    EXPECT_EQ(page->confidential_blob_address, blob);
    EXPECT_EQ(boot::cpuid_page_copy.count, 3u);
    EXPECT_EQ(boot::cpuid_max_extended_leaf, 0x80000021u);
    for (const uint64_t mapped : {blob, blob + 39, cpuid_page, cpuid_page + 0x1fff}) {
        const auto walk = test::translate(boot::loader_top_table, mapped, false, c_bit);
        ASSERT_TRUE(walk) << std::hex << mapped;
        EXPECT_EQ(walk->physical, mapped);
        EXPECT_EQ(walk->leaf & c_bit, c_bit);
    }
    // The check loaded the new tables and then the boot loader's again, before the new ones were
    // loaded for good; the GHCB for the refusal was set up in them.
    const uint64_t fresh = boot::loader_top_table;
    ASSERT_GE(view.loads.size(), 3u);
    EXPECT_EQ(std::vector<uint64_t>(view.loads.begin(), view.loads.begin() + 3),
              (std::vector<uint64_t>{fresh, boot_loader_tables, fresh}));
    EXPECT_TRUE(std::all_of(view.loads.begin() + 3, view.loads.end(),
                            [&](uint64_t cr3) { return cr3 == fresh; }));
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
}

} // namespace
