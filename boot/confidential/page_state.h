// Page states of an SEV-SNP guest (private or shared with the hypervisor) around a change of a
// page's encryption bit, the SNP features the system supports, and what the loader's identity
// map needs under SNP.
#pragma once

#include <cstdint>

#include "boot/memory/confidential_support.h"

extern "C" {
// The SNP features `status` names that the system does not support, or 0; 0 without SNP.
[[nodiscard]] uint64_t snp_feature_mismatch_bits(uint64_t status);
}

namespace boot {

// Bits of the SEV status MSR the system supports: SEV, SEV-ES, SEV-SNP and the features 8, 9,
// 14, 17 and 23. Any other bit set under SNP names a feature it cannot honour.
inline constexpr uint64_t supported_sev_status_bits = 0x824307;
inline constexpr uint64_t unsupported_snp_feature_bits = ~supported_sev_status_bits;
static_assert(unsupported_snp_feature_bits == 0xffffffffff7dbcf8);

enum class page_state_operation : uint64_t { make_private = 1, make_shared = 2 };

// Asks the hypervisor for the page's new state and, for a private page, validates it; ends the
// guest when either is refused, so it returns only on success.
void change_page_state_msr(uint64_t address, page_state_operation operation);

} // namespace boot
