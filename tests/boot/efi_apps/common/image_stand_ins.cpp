// What the image defines elsewhere for the stub's and loader's C++ sources that the firmware
// probe links: the globals of the assembly entries (the probe runs on 64-bit firmware only, so
// every call takes the native form and the mixed-mode thunk is never reached), and the loader
// console's warning, which the probe prints through the firmware console.
#include "boot/arch/halt.h"
#include "boot/core/console.h"
#include "efistub/firmware/call_32bit_firmware.h"
#include "efistub/firmware/mixed_mode_context.h"
#include "efistub/messages/messages.h"

extern "C" {

uint8_t firmware_is_64bit = 1;
efistub::mixed_mode_context_record mixed_mode_context = {.firmware_is_64bit = 1};

uint64_t call_32bit_firmware(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    arch::halt_forever();
}
}

namespace boot {

void print_warning(const char* message) {
    efistub::console_output_utf8("\n\n");
    efistub::console_output_utf8(message);
    efistub::console_output_utf8("\n\n");
}

} // namespace boot
