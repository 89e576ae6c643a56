// What the test loader needs to know about the bootimage file it was given.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace testloader {

struct image_file {
    const uint8_t* bytes;
    uint32_t size;
    boot::setup_header header; // the file's setup header, as found at 0x1f1
    uint32_t protected_mode_offset;
    uint32_t protected_mode_size;
};

// Reads the setup header and finds the protected-mode part; a file that is no boot image ends
// the boot through fail().
void read_image(const uint8_t* bytes, uint32_t size, image_file& result);

} // namespace testloader
