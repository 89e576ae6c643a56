// PVALIDATE, with which an SEV-SNP guest validates or rescinds a page of its memory. The image
// links boot/arch/page_validation_x86.cpp; host tests link a simulated RMP (tests/sim/sim_rmp.cpp).
#pragma once

#include <cstdint>

namespace arch {

// What PVALIDATE reports: its result code (0 when it carried the request out) and the carry
// flag, set when the page's validation state did not change (AMD APM vol. 3, PVALIDATE).
struct pvalidate_outcome {
    uint32_t result;
    bool unchanged;
};

// PVALIDATE of the 4 KiB page at virtual `address`: validate when `validate`, else rescind.
[[nodiscard]] pvalidate_outcome pvalidate_4k(uint64_t address, bool validate);

} // namespace arch
