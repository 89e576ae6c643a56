// Fuzz targets over the simulated UEFI firmware (sim/sim_uefi.h), in either width. The firmware
// is built afresh for each input; every expectation the simulation has of the code under test (a
// slot above 32 bits, a value 32-bit firmware cannot hold, a call after the exit) fails as a
// crash, and pool blocks end where they were asked to (sim/sim_uefi_memory.h), so a read or
// write past one is caught.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/sim/sim_uefi.h"

namespace fuzz {

// The firmware, afresh, 64-bit when `wide`; the stub's globals reset with it.
sim_uefi::firmware& fresh_firmware(bool wide);

// Scripts LocateHandle: the calls whose bit is set in `calls` (bit 0 the first call) answer
// `status` and write `size` as the list's size (on 32-bit firmware its low half), without writing
// a handle. The list's buffer then holds whatever the pool block held.
void script_handle_lookups(sim_uefi::firmware& fw, uint8_t calls, efistub::efi_status status,
                           uint64_t size);

} // namespace fuzz
