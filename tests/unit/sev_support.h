// Shared by the SEV tests: a simulated processor that reports SEV as a test asks, the simulated
// hypervisor, the GHCB page at a fixed physical address inside the image, and the confidential
// globals reset.
#pragma once

#include <cstdint>

#include "confidential/ghcb.h"
#include "confidential/sev_detection.h"
#include "cpu_features.h"
#include "page_table_support.h"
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
        sim::physical_memory().attach(ghcb_address, &boot::loader_ghcb_page,
                                      sizeof boot::loader_ghcb_page);
    }
    ~sev_machine() {
        boot::sev_status_bits = 0;
        boot::ghcb_protocol_version = 0;
        boot::active_ghcb = nullptr;
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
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
};

} // namespace test
