// How every refusal of the stub ends: the image returns to the firmware through Exit.
#pragma once

#include <cstdint>

#include "uefi/status.h"

// BootServices->Exit(handle, status, 0, null), the status narrowed on 32-bit firmware. Exit does
// not return; should it, the processor halts for good.
extern "C" [[noreturn]] void return_to_firmware(uint64_t handle, efistub::efi_status status);
