#include "stub_options.h"

namespace efistub {

uint8_t efi_nosoftreserve;

bool soft_reserve_enabled() {
    return efi_nosoftreserve == 0;
}

} // namespace efistub
