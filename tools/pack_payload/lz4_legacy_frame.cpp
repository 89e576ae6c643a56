#include "tools/pack_payload/lz4_legacy_frame.h"

#include "tools/pack_payload/little_endian.h"
#include "tools/pack_payload/payload_error.h"

#include <algorithm>
#include <lz4.h>
#include <lz4hc.h>

namespace tools {
std::vector<uint8_t> lz4_legacy_frame(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> frame;
    append_u32(frame, lz4_legacy_magic);
    std::vector<char> block(static_cast<size_t>(LZ4_compressBound(lz4_legacy_block_size)));
    for (size_t start = 0; start < input.size(); start += lz4_legacy_block_size) {
        const size_t length = std::min<size_t>(lz4_legacy_block_size, input.size() - start);
        const int packed = LZ4_compress_HC(reinterpret_cast<const char*>(input.data() + start),
                                           block.data(), static_cast<int>(length),
                                           static_cast<int>(block.size()), LZ4HC_CLEVEL_MAX);
        if (packed <= 0)
            throw payload_error("liblz4 failed to compress the block at " + hex(start));
        append_u32(frame, static_cast<uint32_t>(packed));
        frame.insert(frame.end(), block.begin(), block.begin() + packed);
    }
    return frame;
}

} // namespace tools
