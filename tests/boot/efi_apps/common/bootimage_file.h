// Reading bootimage as a file, for the launchers: its PE headers and sections, its compatibility
// table and its setup header. Every read is checked against the file's size.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace efi_apps {

struct file_bytes {
    const uint8_t* data;
    uint64_t size;
};

// Reads the little-endian value at `offset`; false when it does not lie inside the file.
template <class T> [[nodiscard]] bool read_at(file_bytes file, uint64_t offset, T& value) {
    if (offset > file.size || file.size - offset < sizeof(T))
        return false;
    auto* bytes = reinterpret_cast<uint8_t*>(&value);
    for (uint64_t i = 0; i < sizeof(T); ++i)
        bytes[i] = file.data[offset + i];
    return true;
}

// SizeOfImage of the PE optional header: the bytes the image occupies once placed.
[[nodiscard]] bool pe_size_of_image(file_bytes file, uint32_t& size_of_image);

// Places the image at `image` as a PE loader does: the headers, each section's raw data at its
// virtual address, every other byte up to SizeOfImage zero. Returns 0 or the text of what is
// wrong with the file.
[[nodiscard]] const char* place_pe_image(file_bytes file, uint8_t* image, uint32_t size_of_image);

// The entry RVA that the .compat section's table names for `machine` (0x014c: IA-32), or 0.
[[nodiscard]] uint32_t compat_entry(file_bytes file, uint16_t machine);

// The setup header at file offset 0x1f1; false when the file is too short or lacks "HdrS".
[[nodiscard]] bool read_setup_header(file_bytes file, boot::setup_header& header);

// File offset of the protected-mode image: the 16-bit part is (setup_sector_count + 1) sectors.
inline uint64_t protected_mode_offset(const boot::setup_header& header) {
    return (uint64_t{header.setup_sector_count} + 1) * 512;
}

} // namespace efi_apps
