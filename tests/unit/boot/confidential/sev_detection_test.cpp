// SEV detection against the simulated hypervisor: the early exits, the protocol negotiation, the
// SNP prerequisites and every termination they raise; a handed-over blob, which only an SNP guest
// may have; the status query; the encryption-bit check.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/sim_halt.h"
#include "tests/unit/serial_capture.h"
#include "tests/unit/sev_support.h"

namespace {

using sim::guest_termination;

struct SevDetectionTest : ::testing::Test {
    test::sev_machine machine;
    boot::boot_parameter_block* page =
        reinterpret_cast<boot::boot_parameter_block*>(sim::physical_memory().map(0x7000, 0x1000));

    // Detection to its end: true when it returned, false when the guest halted.
    bool detect(boot::boot_parameter_block* with_page) {
        try {
            ::detect_sev_and_setup(with_page);
            return true;
        } catch (const sim::halted&) {
            return false;
        }
    }
};

TEST_F(SevDetectionTest, WithoutSevReportedOnlyTheBlobAddressIsCleared) {
    struct early_exit {
        const char* name;
        uint32_t maximum_extended;
        uint32_t encryption_leaf_eax;
    } cases[] = {
        {"maximum extended leaf 0x8000001e", 0x8000001e, 0x2},
        {"SEV not supported", 0x8000001f, 0x1},
        {"no extended leaves", 0, 0x2},
    };
    for (const early_exit& c : cases) {
        SCOPED_TRACE(c.name);
        // Under SEV-ES the #VC handler would end the guest at such an answer (see the handler's
        // tests); here CPUID reaches the hypervisor without one.
        test::sev_machine::offer_sev(test::sev, c.maximum_extended, c.encryption_leaf_eax);
        page->confidential_blob_address = 0xdeadbeef;
        ASSERT_TRUE(detect(page));
        EXPECT_EQ(page->confidential_blob_address, 0u);
        EXPECT_EQ(boot::sev_status_bits, 0u);
        EXPECT_EQ(boot::encryption_mask, 0u);
        EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
        EXPECT_EQ(::query_sev_status(), 0u);
    }
}

TEST_F(SevDetectionTest, ANullPageIsNotTouchedAndTheRestRuns) {
    test::sev_machine::offer_sev(test::sev_es);
    ASSERT_TRUE(detect(nullptr));
    EXPECT_EQ(boot::sev_status_bits, test::sev_es);
    EXPECT_EQ(boot::encryption_mask, uint64_t{1} << test::encryption_bit);
    EXPECT_EQ(boot::ghcb_protocol_version, 2);
}

TEST_F(SevDetectionTest, SevActiveBitClearKeepsTheStatusAndNoMask) {
    test::sev_machine::offer_sev(0x10); // a feature bit, SEV itself not active
    ASSERT_TRUE(detect(page));
    EXPECT_EQ(boot::sev_status_bits, 0x10u);
    EXPECT_EQ(boot::encryption_mask, 0u);
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
}

// One detection on an SEV guest, with the hypervisor's answers as scripted, and its outcome.
struct detection_case {
    const char* name;
    uint64_t status;
    std::function<void(sim::hypervisor_model&)> script;
    std::optional<guest_termination> termination; // none: detection returns
    uint16_t version;                             // when it returns
};

TEST_F(SevDetectionTest, NegotiationAndSnpChecksEndAsTheAnswersDecide) {
    const auto versions = [](uint16_t minimum, uint16_t maximum) {
        return [=](sim::hypervisor_model& h) {
            h.minimum_version = minimum;
            h.maximum_version = maximum;
        };
    };
    const auto none = [](sim::hypervisor_model&) {};
    const guest_termination protocol_version{0, 1, std::nullopt};
    const guest_termination snp_unsupported{0, 2, std::nullopt};
    const detection_case cases[] = {
        {"SEV only: no negotiation", test::sev, none, std::nullopt, 0},
        {"ES, hypervisor 1 to 5", test::sev_es, versions(1, 5), std::nullopt, 2},
        {"ES, hypervisor 1 to 1", test::sev_es, versions(1, 1), std::nullopt, 1},
        {"ES, hypervisor 2 to 2", test::sev_es, versions(2, 2), std::nullopt, 2},
        {"SNP, hypervisor 1 to 5", test::sev_snp, versions(1, 5), std::nullopt, 2},
        {"ES, minimum 3", test::sev_es, versions(3, 0), protocol_version, 0},
        {"ES, minimum 3 of 5", test::sev_es, versions(3, 5), protocol_version, 0},
        {"ES, maximum 0", test::sev_es, versions(0, 0), protocol_version, 0},
        {"ES, minimum above maximum", test::sev_es, versions(2, 1), protocol_version, 0},
        {"ES, wrong response code", test::sev_es,
         [](sim::hypervisor_model& h) {
             h.scripted_msr_answers[boot::msr_sev_information_request] =
                 uint64_t{2} << 48 | uint64_t{1} << 32 | 0x003;
         },
         protocol_version, 0},
        {"SNP, hypervisor 1 to 1", test::sev_snp, versions(1, 1), snp_unsupported, 0},
        {"SNP without ES: no version", 0x5, none, snp_unsupported, 0},
        {"SNP, features answer with a wrong code", test::sev_snp,
         [](sim::hypervisor_model& h) {
             h.scripted_msr_answers[boot::msr_features_request] = uint64_t{1} << 12 | 0x080;
         },
         snp_unsupported, 0},
        {"SNP, hypervisor without SNP", test::sev_snp,
         [](sim::hypervisor_model& h) { h.features = 0x6; }, snp_unsupported, 0},
        {"SNP, not at VMPL 0", test::sev_snp, [](sim::hypervisor_model& h) { h.guest_vmpl = 1; },
         guest_termination{1, 3, std::nullopt}, 0},
    };
    for (const detection_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::sev_machine fresh;
        test::sev_machine::offer_sev(c.status);
        c.script(sim::hypervisor());
        const bool returned = detect(nullptr); // the fresh machine has no boot page
        EXPECT_EQ(sim::hypervisor().termination, c.termination);
        EXPECT_EQ(returned, !c.termination);
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
        EXPECT_EQ(boot::sev_status_bits, c.status);
        if (returned) {
            EXPECT_EQ(boot::ghcb_protocol_version, c.version);
            EXPECT_EQ(boot::encryption_mask, uint64_t{1} << test::encryption_bit);
        } else {
            EXPECT_EQ(boot::encryption_mask, 0u);
        }
    }
}

TEST_F(SevDetectionTest, AnSnpGuestAsksTheFeaturesAndTriesItsPermissionOverVmplOne) {
    test::sev_machine::offer_sev(test::sev_snp);
    ASSERT_TRUE(detect(page));
    EXPECT_EQ(
        test::msr_requests_but_cpuid(),
        (std::vector<uint64_t>{boot::msr_sev_information_request, boot::msr_features_request}));
    EXPECT_EQ(sim::hypervisor().rmpadjust_calls,
              (std::vector<sim::rmpadjust_call>{{test::ghcb_address, 1}}));
    EXPECT_EQ(page->confidential_blob_address, 0u); // no blob handed over
}

// A blob stands for SNP: detection stops with a framed message where the status MSR or CPUID
// asked again do not back it, and returns without encryption where SEV is not active at all.
TEST_F(SevDetectionTest, ABlobTheStatusOrCpuidDoesNotBackWithSnpStopsTheLoader) {
    constexpr uint64_t blob = 0x50000, cpuid_page = 0x51000, record = 0x60000;
    constexpr const char* not_in_status =
        "SEV-SNP supported indicated by CC blob, but not SEV status MSR.";
    constexpr const char* not_in_cpuid = "SEV-SNP support indicated by CC blob, but not CPUID.";
    struct blob_case {
        const char* name;
        uint64_t status;
        bool cpuid_hides_sev_once_the_table_is_loaded;
        const char* message; // none: detection returns
        uint64_t encryption_mask;
        std::optional<guest_termination> termination;
    } cases[] = {
        {"SNP", test::sev_snp, false, nullptr, uint64_t{1} << test::encryption_bit, {}},
        // The message's first port I/O raises #VC, which the stage-1 handler does not serve.
        {"SEV-ES", test::sev_es, false, not_in_status, 0, guest_termination{0, 0, {}}},
        {"SEV", test::sev, false, not_in_status, 0, {}},
        {"SEV-active bit clear", 0x10, false, nullptr, 0, {}},
        // Without SEV-ES no #VC handler answers CPUID from the table: the hypervisor does.
        {"a hypervisor that hides SEV when asked again", test::sev, true, not_in_cpuid, 0, {}},
    };
    for (const blob_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::sev_machine fresh;
        test::sev_machine::offer_sev(c.status);
        if (c.cpuid_hides_sev_once_the_table_is_loaded)
            sim::cpu().before_cpuid = [](uint32_t leaf, uint32_t) {
                if (leaf == boot::cpuid_encryption_leaf && boot::cpuid_page_copy.count != 0)
                    sim::cpu().set_cpuid(leaf, {0, 0x100u | test::encryption_bit, 0, 0});
            };
        // The boot loader names a blob, with a valid CPUID page, in a setup record.
        auto* const with_blob = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(0x7000, 0x1000));
        test::plant_blob(blob, cpuid_page, 0x1000, test::sev_cpuid_table());
        test::link_blob(with_blob, record, blob);
        test::serial_capture serial;
        EXPECT_EQ(detect(with_blob), c.message == nullptr);
        EXPECT_EQ(with_blob->confidential_blob_address, blob);
        EXPECT_EQ(boot::cpuid_page_copy.count, 3u);
        EXPECT_EQ(sim::hypervisor().termination, c.termination);
        EXPECT_EQ(boot::encryption_mask, c.encryption_mask);
        if (c.message && !c.termination)
            EXPECT_NE(serial.text().find(c.message), std::string::npos) << serial.text();
        else
            EXPECT_EQ(serial.text(), "");
    }
}

TEST_F(SevDetectionTest, TheStatusQueryReadsTheMsrOnlyWhenCpuidReportsSev) {
    // No SEV-ES: a processor whose CPUID hides SEV raises no #VC.
    test::sev_machine::offer_sev(0x1234565);
    EXPECT_EQ(::query_sev_status(), 0x1234565u);
    test::sev_machine::offer_sev(0x1234565, 0x8000001f, 0);
    EXPECT_EQ(::query_sev_status(), 0u);
    // It writes nothing.
    EXPECT_EQ(boot::sev_status_bits, 0u);
    EXPECT_TRUE(sim::hypervisor().msr_requests.empty());
}

struct EncryptionBitCheckTest : ::testing::Test {
    test::sev_machine machine;
    static constexpr uint64_t new_table = 0x5000000;
    static constexpr uint64_t old_table = 0x6000000;
    static constexpr uint64_t cr4 = 0xb0; // PAE and global pages

    EncryptionBitCheckTest() { encrypted_guest(); }
    // An SEV guest with encryption on, RDRAND offered, and the old tables loaded.
    static void encrypted_guest() {
        boot::sev_status_bits = test::sev;
        boot::encryption_mask = uint64_t{1} << test::encryption_bit;
        test::sev_machine::offer_rdrand();
        sim::cpu().cr3 = old_table;
        sim::cpu().cr4 = cr4;
    }
    // The check to its end: true when it returned the table, false when it halted.
    static bool check() {
        try {
            EXPECT_EQ(boot::check_encryption_bit(new_table), new_table);
            return true;
        } catch (const sim::halted&) {
            return false;
        }
    }
};

TEST_F(EncryptionBitCheckTest, WithoutEncryptionNothingIsTouched) {
    for (const auto& [status, mask] : {std::pair<uint64_t, uint64_t>{0, 1ull << 51}, {1, 0}}) {
        boot::sev_status_bits = status;
        boot::encryption_mask = mask;
        ASSERT_TRUE(check());
        EXPECT_EQ(sim::cpu().cr3, old_table);
        EXPECT_EQ(sim::cpu().cpuid_calls, 0u);
    }
}

TEST_F(EncryptionBitCheckTest, TheWordReadsBackThroughTheNewTablesWithGlobalPagesFlushed) {
    sim::cpu().rdrand_answers = {std::nullopt, 0x0123456789abcdef};
    std::vector<uint64_t> cr3_loads;
    uint64_t cr4_under_new_table = 0;
    sim::cpu().on_cr3_write = [&](uint64_t cr3) {
        cr3_loads.push_back(cr3);
        if (cr3 == new_table) {
            cr4_under_new_table = sim::cpu().cr4;
            EXPECT_EQ(boot::cbit_check_scratch, 0x0123456789abcdefu);
        }
    };
    ASSERT_TRUE(check());
    EXPECT_EQ(cr3_loads, (std::vector<uint64_t>{new_table, old_table}));
    // Under SEV-ES a CPUID would raise #VC, whose handler may load the unproven tables.
    EXPECT_EQ(sim::cpu().cpuid_calls, 0u);
    EXPECT_EQ(cr4_under_new_table, cr4 & ~uint64_t{0x80});
    EXPECT_EQ(sim::cpu().cr4, cr4);
    EXPECT_FALSE(sim::hypervisor().halted_stack_pointer);
}

TEST_F(EncryptionBitCheckTest, FailuresHaltOnTheTopPageOfTheAddressSpace) {
    struct failure {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"the word reads back otherwise",
         [] {
             sim::cpu().rdrand_answers = {42};
             sim::cpu().on_cr3_write = [](uint64_t cr3) {
                 if (cr3 == new_table)
                     boot::cbit_check_scratch ^= 1; // what ciphertext would show
             };
         }},
        {"RDRAND never ready", [] { sim::cpu().rdrand_answers.assign(10, std::nullopt); }},
        {"the new tables are in CR3 already",
         [] {
             sim::cpu().rdrand_answers = {42};
             sim::cpu().cr3 = new_table | 0x18;
         }},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        test::sev_machine fresh;
        encrypted_guest();
        c.arrange();
        EXPECT_FALSE(check());
        EXPECT_EQ(sim::hypervisor().halted_stack_pointer, 0xfffffffffffff000u);
    }
}

TEST_F(EncryptionBitCheckTest, ValueReadyOnTheTenthTryPasses) {
    sim::cpu().rdrand_answers.assign(9, std::nullopt);
    sim::cpu().rdrand_answers.push_back(7);
    EXPECT_TRUE(check());
}

// On the boot-protocol road over a boot loader's tables: the fresh tree is proven against them
// before it is loaded for the first time, so an encryption bit other than the processor's stops
// the loader before it runs on the tree.
TEST(LoaderTablesEncryptionBit, TheCheckRunsOnTheNewTablesBeforeTheyAreLoaded) {
    constexpr uint64_t boot_loader_tables = 0x9000000;
    struct processor {
        const char* name;
        uint8_t encryption_bit;
        bool passes;
    } cases[] = {
        {"the bit CPUID reports", test::encryption_bit, true},
        {"another bit than the one CPUID reports", 47, false},
    };
    for (const processor& c : cases) {
        SCOPED_TRACE(c.name);
        test::sev_machine machine;
        auto* page = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(0x7000, 0x1000));
        test::private_memory_view view(uint64_t{1} << c.encryption_bit, boot_loader_tables);
        bool returned = true;
        try {
            test::sev_machine::set_up_guest(test::sev, page);
        } catch (const sim::halted&) {
            returned = false;
        }
        EXPECT_EQ(returned, c.passes);
        const uint64_t fresh = boot::loader_top_table;
        if (c.passes) {
            EXPECT_EQ(view.loads, (std::vector<uint64_t>{fresh, boot_loader_tables, fresh}));
        } else {
            EXPECT_EQ(view.loads, (std::vector<uint64_t>{fresh, boot_loader_tables}));
            EXPECT_EQ(sim::hypervisor().halted_stack_pointer, 0xfffffffffffff000u);
        }
    }
}

// A #VC while the loader's fresh tables are being built sets up the GHCB in them and loads them,
// unproven: the check then has nothing left to prove them against and stops the loader.
TEST(LoaderTablesEncryptionBit, AGhcbSetUpBeforeTheCheckLeavesTheTablesUnproven) {
    test::sev_machine machine;
    auto* page =
        reinterpret_cast<boot::boot_parameter_block*>(sim::physical_memory().map(0x7000, 0x1000));
    // The fresh tree, built as on a machine without SEV, then the boot loader's tables again.
    sim::cpu().cr3 = test::simulated_machine::page(0x9000000);
    boot::setup_loader_identity_map(page);
    const uint64_t fresh = boot::loader_top_table;
    sim::cpu().cr3 = 0x9000000;
    test::sev_machine::offer_sev(test::sev_es);
    test::sev_machine::offer_rdrand();
    boot::sev_status_bits = test::sev_es;
    boot::encryption_mask = uint64_t{1} << test::encryption_bit;
    boot::ghcb_protocol_version = 2;
    boot::load_boot_idt();

    // A CPUID of the table building, as a capability lookup would execute.
    (void)arch::cpuid(1);
    ASSERT_EQ(boot::active_ghcb, &boot::loader_ghcb_page);
    ASSERT_EQ(sim::cpu().cr3, fresh);
    sim::cpu().rdrand_answers = {7};
    EXPECT_THROW((void)boot::check_encryption_bit(fresh), sim::halted);
    EXPECT_EQ(sim::hypervisor().halted_stack_pointer, 0xfffffffffffff000u);
}

} // namespace
