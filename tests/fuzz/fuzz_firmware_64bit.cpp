// The firmware-width globals of the stub's call layer for fuzz targets on 64-bit firmware: the
// 32-bit thunk is never taken.
#include <cstdint>
#include <cstdlib>

#include "efistub/firmware/mixed_mode_context.h"

extern "C" {
uint8_t firmware_is_64bit = 1;
efistub::mixed_mode_context_record mixed_mode_context = {{}, {}, 0, 0, 0, 0, 0, 0, 1};
uint64_t call_32bit_firmware(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    std::abort();
}
}
