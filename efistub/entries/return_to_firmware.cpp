#include "efistub/entries/return_to_firmware.h"

#include "boot/arch/halt.h"
#include "efistub/firmware/firmware_call.h"

extern "C" void return_to_firmware(uint64_t handle, efistub::efi_status status) {
    const efistub::efi_status ignored = efistub::exit_to_firmware(handle, status);
    static_cast<void>(ignored);
    arch::halt_forever();
}
