// The addresses in a boot parameter page that a boot loader handed over (the hand-over roads),
// checked as the protocol roads check theirs (boot_addresses.h) before the stub reads what they
// point to. The stub's own page (the PE roads) passes every check.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace efistub {

// Physical-address bits the stub can touch: the processor's width, and on 32-bit firmware at most
// 32, since the loader head's identity map, on which the stub runs there, ends at 4 GiB.
[[nodiscard]] uint32_t stub_address_bits();

// The page's command line; 0 when it has none, or, with a warning, when its address lies out of
// reach.
[[nodiscard]] uint64_t command_line_within_reach(const boot::boot_parameter_block& page);

// Cuts a setup-record list that cannot be followed (a record out of reach, or a cycle) behind its
// last record within reach, with a warning, so that what the stub appends is linked and the
// kernel walks an ordinary list.
void end_setup_record_list_within_reach(boot::boot_parameter_block* page);

} // namespace efistub
