// Shared by the SEV tests: a simulated processor that reports SEV as a test asks, the simulated
// hypervisor, the GHCB page at a fixed physical address inside the image, the confidential
// globals reset, a guest set up as on the boot-protocol road, and the termination a step ends in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "confidential/cpuid_table.h"
#include "confidential/ghcb.h"
#include "confidential/sev_detection.h"
#include "cpu_features.h"
#include "page_table_support.h"
#include "sim/sim_halt.h"
#include "sim/sim_hypervisor.h"
#include "sim/sim_ports.h"
#include "sim/sim_rmp.h"

namespace test {

inline constexpr uint64_t ghcb_address = image_base + 0x400000;
inline constexpr uint8_t encryption_bit = 51;
inline constexpr uint64_t sev = 1, sev_es = 3, sev_snp = 7;

struct sev_machine : simulated_machine {
    sev_machine() {
        sim::reset_hypervisor();
        sim::reset_rmp();
        sim::reset_ports();
        boot::ghcb_protocol_version = 0;
        boot::active_ghcb = nullptr;
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
        reset_cpuid_table();
        sim::physical_memory().attach(ghcb_address, &boot::loader_ghcb_page,
                                      sizeof boot::loader_ghcb_page);
    }
    ~sev_machine() {
        boot::sev_status_bits = 0;
        boot::ghcb_protocol_version = 0;
        boot::active_ghcb = nullptr;
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
        reset_cpuid_table();
    }

    // No CPUID table loaded.
    static void reset_cpuid_table() {
        boot::cpuid_page_copy = {};
        boot::cpuid_max_standard_leaf = 0;
        boot::cpuid_max_hypervisor_leaf = 0;
        boot::cpuid_max_extended_leaf = 0;
    }

    // CPUID reports SEV support (or, with other values, one of the two early exits), and the
    // SEV status MSR holds `status`.
    static void offer_sev(uint64_t status, uint32_t maximum_extended = 0x8000001f,
                          uint32_t encryption_leaf_eax = 0x2) {
        sim::cpu().set_cpuid(0x80000000, {maximum_extended, 0, 0, 0});
        sim::cpu().set_cpuid(0x8000001f, {encryption_leaf_eax, 0x100u | encryption_bit, 0, 0});
        sim::cpu().msrs[boot::sev_status_msr] = status;
        sim::hypervisor().snp_guest = (status & boot::sev_status_snp_active) != 0;
    }
    // CPUID leaf 1 offers RDRAND.
    static void offer_rdrand() {
        sim::cpu().set_cpuid(0, {1, 0, 0, 0});
        sim::cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
    }
    // Detection and the loader's page tables over an image at 16 MiB, as on the boot-protocol
    // road of a guest whose SEV status is `status`.
    static void set_up_guest(uint64_t status, boot::boot_parameter_block* page) {
        offer_sev(status);
        offer_rdrand();
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
        ::detect_sev_and_setup(page);
        sim::cpu().cr3 = simulated_machine::page(0x9000000);
        sim::cpu().rdrand_answers = {1};
        boot::setup_loader_identity_map(page);
    }
};

// Runs `step`; the termination it ended the guest with, or none when it returned.
template <typename F> std::optional<sim::guest_termination> terminated_by(F step) {
    try {
        step();
    } catch (const sim::halted&) {
        EXPECT_TRUE(sim::hypervisor().termination.has_value());
        return sim::hypervisor().termination;
    }
    return std::nullopt;
}

} // namespace test
