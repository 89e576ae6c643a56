#include "boot/confidential/sev_detection.h"

#include "boot/arch/cpu.h"
#include "boot/arch/physical_memory.h"
#include "boot/arch/sev.h"
#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/ghcb.h"
#include "boot/core/console.h"
#include "boot/core/sections.h"

namespace boot {

// Written before the self-copy on the boot-protocol road, by the 32-bit head and by detection.
LOADER_KEPT_ACROSS_COPY uint64_t sev_status_bits = 0;
LOADER_KEPT_ACROSS_COPY uint64_t encryption_mask = 0;
LOADER_KEPT_ACROSS_COPY uint64_t confidential_blob_location = 0;

namespace {

// RMPADJUST attribute operand: target VMPL 1, no permissions.
constexpr uint64_t rmpadjust_vmpl1_no_permissions = 1;

// Whether CPUID reports SEV support, and the encryption leaf's EBX (bits 5:0 the encryption bit).
struct sev_leaf {
    bool reported;
    uint32_t ebx;
};
sev_leaf sev_cpuid_leaf() {
    if (arch::cpuid(cpuid_extended_maximum).eax < cpuid_encryption_leaf)
        return {false, 0};
    const arch::cpuid_result leaf = arch::cpuid(cpuid_encryption_leaf);
    if (!(leaf.eax & encryption_leaf_sev_supported))
        return {false, 0};
    return {true, leaf.ebx};
}

// The protocol version both sides speak, or the protocol-version termination when the
// hypervisor's answer is malformed or its range excludes every version the loader speaks.
uint16_t negotiate_ghcb_protocol() {
    const uint64_t answer = ghcb_msr_exchange(msr_sev_information_request);
    const uint16_t maximum = static_cast<uint16_t>(answer >> 48);
    const uint16_t minimum = static_cast<uint16_t>(answer >> 32);
    if ((answer & ghcb_msr_code_mask) != msr_sev_information_response || maximum == 0 ||
        minimum > ghcb_version_spoken || minimum > maximum)
        ghcb_msr_terminate(terminate_protocol_version);
    return maximum < ghcb_version_spoken ? maximum : ghcb_version_spoken;
}

// An SNP guest needs protocol version 2, the hypervisor's SNP support, and to run at VMPL 0:
// only there may it change the permissions of another level.
void check_snp_prerequisites() {
    if (ghcb_protocol_version < 2)
        ghcb_msr_terminate(terminate_snp_unsupported);
    const uint64_t features = ghcb_msr_exchange(msr_features_request);
    if ((features & ghcb_msr_code_mask) != msr_features_response ||
        !(features & hypervisor_feature_snp))
        ghcb_msr_terminate(terminate_snp_unsupported);
    if (arch::rmpadjust_4k(arch::physical_address_of(&loader_ghcb_page),
                           rmpadjust_vmpl1_no_permissions) != 0)
        ghcb_msr_terminate(terminate_not_vmpl0);
}

} // namespace

} // namespace boot

using namespace boot;

extern "C" void detect_sev_and_setup(boot_parameter_block* page) {
    confidential_blob_location = 0;
    if (page)
        page->confidential_blob_address = 0;
    if (!sev_cpuid_leaf().reported)
        return;

    bool blob_indicates_snp = false;
    if (page) {
        if (const uint64_t blob = locate_confidential_blob(page)) {
            load_cpuid_table(blob);
            confidential_blob_location = blob;
            // The page's field has 32 bits; 0 tells the kernel to find a higher blob itself.
            page->confidential_blob_address = blob <= UINT32_MAX ? static_cast<uint32_t>(blob) : 0;
            blob_indicates_snp = true;
        }
    }

    // Under SEV-ES and SNP these CPUIDs are answered by the #VC handler, from the CPUID table
    // once one is loaded.
    const sev_leaf leaf = sev_cpuid_leaf();
    if (!leaf.reported) {
        if (blob_indicates_snp)
            fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
        return;
    }

    const uint64_t status = arch::read_msr(sev_status_msr);
    sev_status_bits = status;
    if (!(status & sev_status_active))
        return;
    if (status & sev_status_es_active)
        ghcb_protocol_version = negotiate_ghcb_protocol();
    if (status & sev_status_snp_active)
        check_snp_prerequisites();
    else if (blob_indicates_snp)
        fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

    encryption_mask = uint64_t{1} << (leaf.ebx & 63);
}

extern "C" uint64_t query_sev_status() {
    return sev_cpuid_leaf().reported ? arch::read_msr(sev_status_msr) : 0;
}
