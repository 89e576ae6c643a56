#include "tests/boot/testloader/image.h"

#include "tests/boot/testloader/memory.h"

#include "tests/boot/testloader/serial.h"

namespace testloader {

void read_image(const uint8_t* bytes, uint32_t size, image_file& result) {
    constexpr uint32_t header_end = boot::setup_header_offset + boot::setup_header_length;
    if (size < header_end) {
        fail("the first module is too small to hold a setup header");
    }
    result.bytes = bytes;
    result.size = size;
    memcpy(&result.header, bytes + boot::setup_header_offset, sizeof result.header);
    if (memcmp(result.header.header_magic, "HdrS", 4) != 0) {
        fail("the first module has no \"HdrS\" setup header");
    }
    // A sector count of 0 means 4 in the boot protocol.
    uint32_t setup_sectors =
        result.header.setup_sector_count == 0 ? 4 : result.header.setup_sector_count;
    result.protected_mode_offset = (setup_sectors + 1) * 512;
    if (result.protected_mode_offset >= size) {
        fail("the first module ends before its protected-mode part");
    }
    result.protected_mode_size = size - result.protected_mode_offset;
}

} // namespace testloader
