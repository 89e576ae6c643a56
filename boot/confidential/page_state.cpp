#include "boot/confidential/page_state.h"

#include "boot/arch/halt.h"
#include "boot/arch/page_validation.h"
#include "boot/arch/physical_memory.h"
#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/encryption_bit_check.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev_detection.h"
#include "boot/core/cpu_features.h"
#include "boot/core/string_routines.h"
#include "boot/memory/page_tables.h"

namespace boot {

namespace {

constexpr uint64_t page_state_frame_mask = 0x000ffffffffff000;
constexpr unsigned page_state_operation_shift = 52;
constexpr unsigned page_state_error_shift = 32;
constexpr uint64_t page_size = 4096;

bool snp_active(uint64_t status) {
    return status & sev_status_snp_active;
}

// PVALIDATE fails by its result code or by leaving the page's state as it was.
void pvalidate_or_terminate(uint64_t address, bool validate) {
    const arch::pvalidate_outcome outcome = arch::pvalidate_4k(address, validate);
    if (outcome.result != 0 || outcome.unchanged)
        ghcb_msr_terminate(terminate_pvalidate);
}

} // namespace

void change_page_state_msr(uint64_t address, page_state_operation operation) {
    const uint64_t answer =
        ghcb_msr_exchange(msr_page_state_request | (address & page_state_frame_mask) |
                          static_cast<uint64_t>(operation) << page_state_operation_shift);
    if ((answer & ghcb_msr_code_mask) != msr_page_state_response ||
        (answer >> page_state_error_shift) != 0)
        ghcb_msr_terminate(terminate_page_state);
    if (operation == page_state_operation::make_shared)
        return;
    pvalidate_or_terminate(address, true);
    // Without the processor's guarantee of coherence for pages whose encryption changed, a
    // touch of both ends of the page brings it into the caches in its new form.
    if (!cpu_capability_present(capability_cpuid_8000001f_ebx31)) {
        (void)*static_cast<volatile const uint8_t*>(arch::physical_window(address, 1));
        (void)*static_cast<volatile const uint8_t*>(
            arch::physical_window(address + page_size - 1, 1));
    }
}

void mark_page_private(uint64_t page) {
    if (snp_active(sev_status_bits))
        change_page_state_msr(page, page_state_operation::make_private);
}

void mark_page_shared(uint64_t page) {
    if (!snp_active(sev_status_bits))
        return;
    // The RMP lets a page go to the hypervisor only once the guest has rescinded it.
    pvalidate_or_terminate(page, false);
    change_page_state_msr(page, page_state_operation::make_shared);
}

void reject_unsupported_snp_features() {
    const uint64_t unsupported = ::snp_feature_mismatch_bits(sev_status_bits);
    if (unsupported == 0)
        return;
    if (ghcb_protocol_version < 2)
        ghcb_msr_terminate(terminate_snp_unsupported);
    if (!active_ghcb && !establish_ghcb())
        ghcb_msr_terminate(terminate_snp_unsupported);

    // The GHCB form of the termination request, which names the unsupported features; it goes
    // as every GHCB exit does, with the agreed protocol version, and nothing an earlier exit
    // marked valid goes along.
    ghcb_page& ghcb = *active_ghcb;
    fill_bytes(ghcb.valid_bitmap, 0, sizeof ghcb.valid_bitmap);
    vc_context context{};
    (void)ghcb_exit_call(
        &ghcb, &context, exit_code_termination,
        uint64_t{terminate_snp_unsupported.code} << 4 | terminate_snp_unsupported.set, unsupported);
    arch::halt_forever();
}

void map_confidential_blob() {
    // SNP is accepted without a blob (CPUID then goes to the hypervisor); there is nothing to map.
    const uint64_t blob = snp_active(sev_status_bits) ? confidential_blob_location : 0;
    if (blob == 0)
        return;
    map_identity_range(blob, blob + sizeof(confidential_blob));
    const auto header = arch::physical_read<confidential_blob>(blob);
    map_identity_range(header.cpuid_page_address,
                       header.cpuid_page_address + header.cpuid_page_length);
}

uint64_t prepare_snp_mappings(uint64_t top_table) {
    map_confidential_blob();
    return check_encryption_bit(top_table);
}

} // namespace boot

extern "C" uint64_t snp_feature_mismatch_bits(uint64_t status) {
    return (status & boot::sev_status_snp_active) ? status & boot::unsupported_snp_feature_bits : 0;
}
