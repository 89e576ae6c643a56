// The mixed-mode thunk (efistub/firmware/call_32bit_firmware.S): calls `routine` of 32-bit firmware
// with the eight arguments as u32 slots (each truncated to its low 32 bits, the first lowest on the
// stack) and returns the 32-bit status widened so that bit 31 becomes bit 63. SysV convention.
// Unused slots are passed as 0. Host tests link a simulated thunk from tests/sim/.
#pragma once

#include <cstdint>

extern "C" uint64_t call_32bit_firmware(uint64_t routine, uint64_t a1, uint64_t a2, uint64_t a3,
                                        uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                        uint64_t a8);
