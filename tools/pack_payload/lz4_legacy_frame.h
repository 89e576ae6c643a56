// LZ4's legacy frame: the magic 0x184C2102, then for every 8 MiB of input (the last piece may be
// shorter) a little-endian u32 compressed size and an independent LZ4 block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boot/unpack/payload_format.h"

namespace tools {

using boot::lz4_legacy_block_size;
using boot::lz4_legacy_magic;

// Compresses with LZ4HC at its highest level. Throws payload_error if liblz4 fails.
[[nodiscard]] std::vector<uint8_t> lz4_legacy_frame(const std::vector<uint8_t>& input);

} // namespace tools
