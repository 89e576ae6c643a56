// What the unpacker's files share: the ELF records of the unpacked image, the check against the
// running loader, and the steps unpack_kernel_image runs (frame decoding, segment placement,
// relocation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/unpack/unpack.h"

namespace boot::unpacking {

inline constexpr uint64_t two_mib = 0x200000;

struct elf64_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
static_assert(sizeof(elf64_header) == 0x40);

struct elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);
static_assert(sizeof(elf64_program_header) == 56);

// Payload words and relocated fields need not be aligned.
template <typename T> [[nodiscard]] T load(const void* place) {
    T value;
    __builtin_memcpy(&value, place, sizeof value);
    return value;
}
template <typename T> void store(void* place, T value) {
    __builtin_memcpy(place, &value, sizeof value);
}

// Where the running loader lies, as offsets into the output: [start, end), empty when it lies
// wholly below the output (start == end == 0).
struct loader_in_output {
    uint64_t start = 0;
    uint64_t end = 0;

    [[nodiscard]] bool meets(uint64_t offset, uint64_t length) const {
        return length != 0 && offset < end && (offset >= start || start - offset < length);
    }
};

// Refuses (through `report_kernel_error`) to write [offset, offset + length) of the output when it
// meets what the running loader still needs. The build sizes the boot loader's buffer so that it
// never does; a boot loader that hands over a smaller required_memory_size would otherwise have
// the kernel written over the loader's code, stack, heap or page tables. Only what is written
// counts: the memory image beyond the file bytes (.bss), where the build may put the loader, is
// left to the kernel. Inline: the relocation walk asks it for every field.
[[nodiscard]] inline bool clear_of_loader(const loader_in_output& loader, uint64_t offset,
                                          uint64_t length,
                                          unpack_error_callback report_kernel_error) {
    if (!loader.meets(offset, length))
        return true;
    report_kernel_error("Destination overlaps the running loader");
    return false;
}

// Load segments whose file bytes all lie `shift` bytes above their places, in place order,
// without overlap, from place 0 on: every block then decodes straight to where its bytes end up
// (the first `shift` bytes of the file, the headers, go aside), and the memory comes out as the
// ordinary moves leave it. `segments` is null when the layout does not allow it.
struct in_place_layout {
    elf64_program_header* segments = nullptr; // heap copy of the program headers
    uint16_t count = 0;
    uint64_t shift = 0;
    uint64_t entry = 0;
};

// Frame decoding (frame_decoding.cpp).

// Decodes the legacy frame into `image`, the window on the output at `output_address`. A whole
// frame longer than one block whose layout allows it has every block decoded `shift` bytes below
// its file offsets, straight to the places (`layout` tells). False once an error has been
// reported.
[[nodiscard]] bool decode_frame(uint8_t* image, uint64_t output_address,
                                unpack_error_callback report_error, in_place_layout& layout);

// Segment placement (segment_placement.cpp).

enum class headers_read { done, not_elf, no_memory };

// Reads the ELF header from the first `limit` bytes of `file` and copies its program header table
// to the heap (`segments`): placing the segments may overwrite the table in the output.
[[nodiscard]] headers_read read_headers(const uint8_t* file, uint64_t limit, elf64_header& header,
                                        elf64_program_header*& segments);

// Whether no load segment has a fault that place_segments would refuse, the ones with
// bytes share one shift below the first block's end and follow one another in place order, and
// segment bytes fill the places below `shift` (the gaps above get their file bytes from `shift`
// lower; nothing holds those of a gap below).
[[nodiscard]] bool allows_in_place(const in_place_layout& layout, uint64_t& shift);

// After decoding in place: the gaps between the places and above the last one get the file bytes
// that the ordinary moves leave there; those lie `shift` bytes lower. From the top down, so no
// gap's source is overwritten before it is read. Returns the ELF entry address.
[[nodiscard]] uint64_t finish_in_place(uint8_t* image, const in_place_layout& layout);

// Moves each load segment from its place in the file to its place in the running kernel and
// gives the ELF entry address. Reads only the unpacked bytes, writes only the output area. False
// after an error has gone to `report_kernel_error`.
[[nodiscard]] bool place_segments(uint8_t* output, const loader_in_output& loader,
                                  unpack_error_callback report_kernel_error, uint64_t& entry);

// Relocation (relocation.cpp).

// The lists lie at the end of the unpacked image, read downwards: 32-bit fields to increase,
// 32-bit fields to decrease, 64-bit fields to increase, each list ended by a 0. Every field lies
// inside the output area (the image build checks the span against it).
[[nodiscard]] bool apply_relocations(uint8_t* image, uint64_t delta, const loader_in_output& loader,
                                     unpack_error_callback report_kernel_error);

} // namespace boot::unpacking
