// Fuzz target for decoding an LZ4 block in two pieces: the piece up to a sequence boundary, then
// the rest with that piece as dictionary, must succeed exactly when decoding the block whole
// does, with the same bytes. Input: a flag byte, the boundary's least output (u32), the output
// size (u32), then the block; with the flag's bit 0 the rest is data, compressed here into a
// block of exactly its size. Every buffer is its exact size on the heap, so ASan sees any read or
// write beyond it.
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/core/console.h"
#include "boot/unpack/lz4_block.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr uint32_t largest_output = 0x40000;
constexpr uint32_t lz4_match_reach = 0x10000;

} // namespace

void boot::print_warning(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto flags = fuzz::take<uint8_t>(data, size);
    auto at_least = fuzz::take<uint32_t>(data, size);
    auto output_size = fuzz::take<uint32_t>(data, size);
    std::vector<uint8_t> block;
    if (flags & 1) {
        if (size > largest_output)
            return 0;
        block.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(size))));
        const int packed = LZ4_compress_default(
            reinterpret_cast<const char*>(data), reinterpret_cast<char*>(block.data()),
            static_cast<int>(size), static_cast<int>(block.size()));
        block.resize(static_cast<size_t>(packed));
        output_size = static_cast<uint32_t>(size);
    } else {
        block.assign(data, data + size);
        output_size %= largest_output + 1;
    }
    // The loader never hands the decoder an empty buffer (liblz4 steps back from its end).
    if (output_size == 0 || block.empty())
        return 0;
    at_least %= output_size + 1;
    const auto block_size = static_cast<uint32_t>(block.size());

    std::vector<uint8_t> whole(output_size);
    const bool whole_decodes =
        boot::lz4_decode_block(block.data(), block_size, whole.data(), output_size) == output_size;
    fuzz::check(!(flags & 1) || whole_decodes);

    const boot::lz4_sequence_boundary boundary =
        boot::lz4_find_sequence_boundary(block.data(), block_size, output_size, at_least);
    if (boundary.output == 0)
        return 0;
    fuzz::check(boundary.output >= at_least && boundary.output + 12 <= output_size &&
                boundary.input <= block_size);

    // Not the bytes the whole decoding starts from: a piece that leaves a byte unwritten shows.
    std::vector<uint8_t> piece(boundary.output, 0xa5);
    std::vector<uint8_t> rest(output_size - boundary.output, 0x5a);
    const uint32_t reach = boundary.output < lz4_match_reach ? boundary.output : lz4_match_reach;
    const bool split_decodes =
        boot::lz4_decode_block_prefix(block.data(), block_size, piece.data(), boundary.output) ==
            boundary.output &&
        boot::lz4_decode_block_rest(block.data() + boundary.input, block_size - boundary.input,
                                    rest.data(), static_cast<uint32_t>(rest.size()),
                                    piece.data() + boundary.output - reach,
                                    reach) == static_cast<int64_t>(rest.size());
    fuzz::check(split_decodes == whole_decodes);
    if (whole_decodes)
        fuzz::check(std::memcmp(whole.data(), piece.data(), piece.size()) == 0 &&
                    std::memcmp(whole.data() + piece.size(), rest.data(), rest.size()) == 0);
    return 0;
}
