// The packed kernel's format, shared by the payload packer, the image assembler and the unpacker:
// an LZ4 legacy frame (the magic, then for every 8 MiB of the unpacked image a little-endian u32
// compressed size and an independent block; the last piece may be shorter), then the u32
// unpacked total. The image holds the kernel's headers, its load segments and its relocation
// lists.
#pragma once

#include <cstdint>

namespace boot {

inline constexpr uint32_t lz4_legacy_magic = 0x184c2102;
// Every block of the frame decodes to this, except the one that receives the rest of the total.
inline constexpr uint32_t lz4_legacy_block_size = 8u << 20;
// A relocation entry is the sign-extended low half of the field's kernel virtual address
// (0xffffffff81000000 for the first byte of the kernel), so this bias turns it into an offset
// from the start of the unpacked image.
inline constexpr int64_t relocation_entry_bias = 0x7f000000;

} // namespace boot
