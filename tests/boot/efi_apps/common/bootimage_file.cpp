/*
 * Reads a PE boot image held in memory and lays it out as a loader would, finds its entry point
 * for another machine type, and extracts its Linux setup header. Each lookup starts again from the
 * PE offset stored in the file and keeps no state between calls. Fields are fetched through
 * read_at, and a failed read ends the lookup or skips the section.
 */
#include "tests/boot/efi_apps/common/bootimage_file.h"

namespace efi_apps {
namespace {

// PE/COFF (Microsoft PE format specification): the PE header's offset at 0x3c, then "PE\0\0",
// the 20-byte COFF header and the optional header; 40-byte section-table rows after it.
constexpr uint64_t pe_header_offset_at = 0x3c;
// This and the next two offsets count from the PE signature, so they include its 4 bytes: the
// optional header starts at 4 + 20 = 24.
constexpr uint64_t coff_section_count = 6;
constexpr uint64_t coff_optional_header_size = 20;
constexpr uint64_t optional_header_at = 24;
constexpr uint64_t optional_size_of_image = 56;
constexpr uint64_t optional_size_of_headers = 60;
constexpr uint64_t section_row_size = 40;
// Offsets within one section-table row, whose first 8 bytes are the name.
constexpr uint64_t section_virtual_address = 12;
constexpr uint64_t section_raw_size = 16;
constexpr uint64_t section_raw_offset = 20;
constexpr uint64_t compat_section_name = 0x7461706d6f632e; // ".compat"
constexpr uint8_t compat_entry_kind = 1;

struct section_row {
    uint64_t name;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_offset;
};

bool optional_header(file_bytes file, uint64_t& at) {
    uint32_t pe = 0;
    if (!read_at(file, pe_header_offset_at, pe))
        return false;
    at = uint64_t{pe} + optional_header_at;
    return true;
}

// The table follows the optional header, whose size is read from the file. With the PE header at
// 128 and an optional header of 240 bytes, row 2 is at 128 + 24 + 240 + 2 * 40 = 472. On failure
// the row may be partly filled.
bool read_section(file_bytes file, uint32_t index, section_row& row) {
    uint32_t pe = 0;
    uint16_t optional_size = 0;
    if (!read_at(file, pe_header_offset_at, pe) ||
        !read_at(file, pe + coff_optional_header_size, optional_size))
        return false;
    const uint64_t at =
        uint64_t{pe} + optional_header_at + optional_size + index * section_row_size;
    return read_at(file, at, row.name) &&
           read_at(file, at + section_virtual_address, row.virtual_address) &&
           read_at(file, at + section_raw_size, row.raw_size) &&
           read_at(file, at + section_raw_offset, row.raw_offset);
}

bool section_count(file_bytes file, uint16_t& count) {
    uint32_t pe = 0;
    return read_at(file, pe_header_offset_at, pe) && read_at(file, pe + coff_section_count, count);
}

} // namespace

bool pe_size_of_image(file_bytes file, uint32_t& size_of_image) {
    uint64_t optional = 0;
    return optional_header(file, optional) &&
           read_at(file, optional + optional_size_of_image, size_of_image);
}

// Returns null on success, otherwise a message. The caller provides size_of_image writable bytes
// at image; a bad section found late leaves the earlier ones already copied.
const char* place_pe_image(file_bytes file, uint8_t* image, uint32_t size_of_image) {
    uint64_t optional = 0;
    uint32_t size_of_headers = 0;
    uint16_t count = 0;
    if (!optional_header(file, optional) ||
        !read_at(file, optional + optional_size_of_headers, size_of_headers) ||
        !section_count(file, count))
        return "PE headers cut short";
    // The header copy reads this many bytes from the file and writes as many to the image, so both
    // must hold them.
    if (size_of_headers > size_of_image || size_of_headers > file.size)
        return "PE headers larger than the image";
    // Clearing comes before the copies, so gaps between sections and memory beyond a section's raw
    // data read as zero.
    for (uint32_t i = 0; i < size_of_image; ++i)
        image[i] = 0;
    for (uint32_t i = 0; i < size_of_headers; ++i)
        image[i] = file.data[i];
    for (uint16_t index = 0; index < count; ++index) {
        section_row row;
        if (!read_section(file, index, row))
            return "section table cut short";
        // Each offset is checked before it is subtracted, so the differences can't wrap. A 32-bit
        // sum could: 0xfffff000 + 0x2000 gives 0x1000.
        if (row.raw_offset > file.size || file.size - row.raw_offset < row.raw_size ||
            row.virtual_address > size_of_image ||
            size_of_image - row.virtual_address < row.raw_size)
            return "section outside the file or the image";
        for (uint32_t i = 0; i < row.raw_size; ++i)
            image[row.virtual_address + i] = file.data[row.raw_offset + i];
    }
    return nullptr;
}

// Gives the RVA from the first entry that matches the machine, or 0 if there is none.
uint32_t compat_entry(file_bytes file, uint16_t machine) {
    uint16_t count = 0;
    if (!section_count(file, count))
        return 0;
    for (uint16_t index = 0; index < count; ++index) {
        section_row row;
        // The name is compared as a little-endian number, with the dot in the lowest byte; the
        // mask leaves out the eighth byte.
        if (!read_section(file, index, row) || (row.name & 0xffffffffffffff) != compat_section_name)
            continue;
        // Entries of {u8 kind, u8 length, ...}; kind 1 is {u16 machine, u32 entry RVA}.
        const uint64_t end = uint64_t{row.raw_offset} + row.raw_size;
        for (uint64_t entry = row.raw_offset; entry < end;) {
            uint8_t kind = 0;
            uint8_t length = 0;
            // Kind 0 ends the list. A zero length must stop the walk too, since it would never
            // advance.
            if (!read_at(file, entry, kind) || !read_at(file, entry + 1, length) || kind == 0 ||
                length == 0)
                break;
            uint16_t entry_machine = 0;
            uint32_t rva = 0;
            if (kind == compat_entry_kind && read_at(file, entry + 2, entry_machine) &&
                entry_machine == machine && read_at(file, entry + 4, rva))
                return rva;
            // The length counts from the entry's kind byte, so unknown kinds and other machines
            // are stepped over.
            entry += length;
        }
    }
    return 0;
}

// The header is filled before its magic is checked, so its contents mean something only when this
// returns true.
bool read_setup_header(file_bytes file, boot::setup_header& header) {
    if (!read_at(file, boot::setup_header_offset, header))
        return false;
    const char magic[4] = {'H', 'd', 'r', 'S'};
    for (int i = 0; i < 4; ++i) {
        if (header.header_magic[i] != magic[i])
            return false;
    }
    return true;
}

} // namespace efi_apps
