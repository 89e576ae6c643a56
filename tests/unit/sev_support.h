// Shared by the SEV tests: a simulated processor that reports SEV as a test asks, the simulated
// hypervisor, the GHCB page at a fixed physical address inside the image, the confidential
// globals reset, a guest set up as on the boot-protocol road, a confidential-computing blob handed
// over, and the termination a step ends in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/encryption_bit_check.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev_detection.h"
#include "boot/confidential/vc_handlers.h"
#include "boot/core/cpu_features.h"
#include "boot/core/setup_records.h"
#include "boot/memory/exceptions.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_hypervisor.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_rmp.h"
#include "tests/sim/sim_vmm_communication.h"
#include "tests/unit/page_table_support.h"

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
        // The entry stubs call the two #VC handlers; the stage-1 table is loaded, as
        // long_mode_entry leaves it for detection.
        sim::reset_vmm_communication();
        sim::route_exception_entry(boot::early_vc_entry, boot::handle_vc_without_ghcb);
        sim::route_exception_entry(boot::vc_entry, boot::handle_vc_exception);
        boot::loader_idt = {{sizeof boot::loader_idt.gates - 1, 0}, {}};
        boot::load_early_idt();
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
    // road of a guest whose SEV status is `status`: detection under the stage-1 table, the
    // tables under the stage-2 one, whose handler sets up the GHCB at the first #VC. With
    // `ghcb_during_set_up` false the stage-1 table stays until the tables are built, for tests
    // that set up the GHCB themselves.
    static void set_up_guest(uint64_t status, boot::boot_parameter_block* page,
                             bool ghcb_during_set_up = true) {
        offer_sev(status);
        offer_rdrand();
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
        boot::load_early_idt();
        ::detect_sev_and_setup(page);
        if (ghcb_during_set_up)
            boot::load_boot_idt();
        sim::cpu().cr3 = simulated_machine::page(0x9000000);
        sim::cpu().rdrand_answers = {1};
        boot::setup_loader_identity_map(page);
        if (!ghcb_during_set_up)
            boot::load_boot_idt();
    }
};

// A CPUID table as SNP firmware gives it, with the leaves detection asks: SEV with the encryption
// bit, and the highest standard and extended leaves.
inline std::vector<boot::cpuid_page_entry> sev_cpuid_table() {
    return {{0, 0, 1, 0, 0xd, 0, 0, 0, 0},
            {0x80000000, 0, 1, 0, 0x8000001f, 0, 0, 0, 0},
            {0x8000001f, 0, 1, 0, 0x2, 0x100u | encryption_bit, 0, 0, 0}};
}

// The MSR-protocol requests the guest made, less the CPUID requests of the stage-1 #VC handler.
inline std::vector<uint64_t> msr_requests_but_cpuid() {
    std::vector<uint64_t> requests;
    for (const uint64_t request : sim::hypervisor().msr_requests)
        if ((request & 0xfff) != boot::msr_cpuid_request)
            requests.push_back(request);
    return requests;
}

// Writes `value` into simulated memory at `address`.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(sim::physical_memory().at(address, sizeof value), &value, sizeof value);
}

// A confidential-computing blob at `blob` naming the CPUID page of `length` bytes at
// `cpuid_page`, which holds `entries`.
inline void plant_blob(uint64_t blob, uint64_t cpuid_page, uint32_t length,
                       const std::vector<boot::cpuid_page_entry>& entries,
                       uint32_t magic = boot::confidential_blob_magic) {
    auto& memory = sim::physical_memory();
    memory.map(blob, sizeof(boot::confidential_blob));
    memory.map(cpuid_page, length);
    put(blob, magic);
    put(blob + 0x18, cpuid_page);
    put(blob + 0x20, length);
    put(cpuid_page, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        put(cpuid_page + 16 + 48 * i, entries[i]);
}

// The only setup record of `page`, at `record`: a link to the blob at `blob`.
inline void link_blob(boot::boot_parameter_block* page, uint64_t record, uint64_t blob) {
    sim::physical_memory().map(record, 20);
    put(record + 8, static_cast<uint32_t>(boot::setup_record_kind::confidential_blob_link));
    put(record + 12, uint32_t{4});
    put(record + 16, static_cast<uint32_t>(blob));
    page->header.setup_record_list = record;
}

// Private memory as the processor shows it: through the boot loader's tables, which the firmware
// built right, or through tables that map the image with the processor's own encryption bit, a
// word reads as it was written; through any other tables it reads as ciphertext. Each change of
// view turns cbit_check_scratch into what the other view shows. Records every CR3 load.
struct private_memory_view {
    uint64_t processor_encryption_mask;
    uint64_t boot_loader_tables;
    bool plain = true;
    std::vector<uint64_t> loads;

    private_memory_view(uint64_t processor_encryption_mask, uint64_t boot_loader_tables)
        : processor_encryption_mask(processor_encryption_mask),
          boot_loader_tables(boot_loader_tables) {
        sim::cpu().on_cr3_write = [this](uint64_t cr3) {
            loads.push_back(cr3);
            const bool shows_plain = cr3 == this->boot_loader_tables || maps_image_encrypted(cr3);
            if (shows_plain != plain)
                boot::cbit_check_scratch ^= 0x5a5a5a5a5a5a5a5a;
            plain = shows_plain;
        };
    }
    ~private_memory_view() { sim::cpu().on_cr3_write = nullptr; }

    [[nodiscard]] bool maps_image_encrypted(uint64_t cr3) const {
        const auto walk = translate(cr3 & ~uint64_t{0xfff}, image_base,
                                    boot::five_level_paging_active != 0, boot::encryption_mask);
        return walk && walk->physical == image_base && (walk->leaf & processor_encryption_mask);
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
