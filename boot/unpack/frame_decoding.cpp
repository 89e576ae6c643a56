// Decodes the payload's LZ4 legacy frame into the output area, splitting the first block where the
// layout lets the blocks decode straight to the places.
#include <cstdint>

#include "boot/arch/physical_memory.h"
#include "boot/core/heap.h"
#include "boot/core/image_layout.h"
#include "boot/core/string_routines.h"
#include "boot/unpack/lz4_block.h"
#include "boot/unpack/payload_format.h"
#include "boot/unpack/unpack_internal.h"

namespace boot::unpacking {

namespace {

// Walks the legacy frame's size words. Decoding and the check that a frame is whole read it the
// same way, so both see the same blocks.
struct frame_cursor {
    const uint8_t* input = packed_kernel + 4;                    // on a size word
    int64_t remaining_input = int64_t{packed_kernel_length} - 8; // magic and total excluded
    uint32_t remaining_output = unpacked_kernel_length;
};

enum class frame_step { block, end, corrupted };

// Finds the next block: `size` compressed bytes after the size word, decoding to `output`
// bytes. The output is bounded by unpacked_kernel_length, which the build writes as the frame's
// trailing total: no block may write past it, so a stream with more blocks than the total
// accounts for is corrupted.
[[nodiscard]] frame_step next_block(frame_cursor& cursor, uint32_t& size, uint32_t& output) {
    while (cursor.remaining_input > 3) {
        size = load<uint32_t>(cursor.input);
        if (size == lz4_legacy_magic) {
            cursor.input += 4;
            cursor.remaining_input -= 4;
            continue;
        }
        if (size == 0)
            return frame_step::end;
        cursor.remaining_input -= 4;
        if (size > cursor.remaining_input || cursor.remaining_output == 0)
            return frame_step::corrupted;
        output = cursor.remaining_output < lz4_legacy_block_size ? cursor.remaining_output
                                                                 : lz4_legacy_block_size;
        return frame_step::block;
    }
    return frame_step::end;
}

void step_over_block(frame_cursor& cursor, uint32_t size, uint32_t output) {
    cursor.remaining_output -= output;
    cursor.remaining_input -= size;
    cursor.input += 4 + size;
}

// Whether the size words account for the whole trailing total: only then can the blocks be decoded
// to their final places, as the stream will not end early.
[[nodiscard]] bool frame_is_whole() {
    frame_cursor cursor;
    uint32_t size, output;
    frame_step step;
    while ((step = next_block(cursor, size, output)) == frame_step::block)
        step_over_block(cursor, size, output);
    return step == frame_step::end && cursor.remaining_output == 0;
}

// Whether [offset, offset + length) of the output at `output_address` is clear of the packed
// payload. On
// the boot-protocol roads without a randomised place the payload lies inside the output area, and
// the build sizes the buffer only for decoding in order: bytes written ahead of that order must
// not land on input not read yet.
[[nodiscard]] bool clear_of_payload(uint64_t output_address, uint64_t offset, uint64_t length) {
    const uint64_t payload = arch::physical_address_of(packed_kernel);
    const uint64_t start = output_address + offset;
    return start + length <= payload || payload + packed_kernel_length <= start;
}

// Bytes of the first block decoded to read the headers: the ELF header and a table of over a
// thousand program headers.
constexpr uint32_t header_window = 0x10000;
// How far back an LZ4 match reaches.
constexpr uint32_t lz4_match_reach = 0x10000;

// Run on the first block of a whole frame that is longer than one block, before anything is
// written to the places. Its first bytes, decoded to the output beyond the first block (which
// the second block's bytes overwrite later), give the headers; when the layout allows, the block
// is decoded in two pieces split where a sequence begins at or beyond `shift`: the piece before
// goes there too, and the rest straight to its place, its matches reaching back into that piece.
// The block is still to be decoded at the output's start when `segments` is null or `shift` 0.
// `image` is the window on the output at `output_address`; nothing is written beyond the first
// block where it could meet the payload.
[[nodiscard]] in_place_layout place_first_block(uint8_t* image, uint64_t output_address,
                                                const uint8_t* block, uint32_t size) {
    in_place_layout layout;
    uint8_t* aside = image + lz4_legacy_block_size;
    const uint64_t room = unpacked_kernel_length - lz4_legacy_block_size;
    const uint32_t window = room < header_window ? static_cast<uint32_t>(room) : header_window;
    elf64_header header;
    if (!clear_of_payload(output_address, lz4_legacy_block_size, window) ||
        lz4_decode_block_prefix(block, size, aside, window) != window ||
        read_headers(aside, window, header, layout.segments) != headers_read::done)
        return layout;
    layout.count = header.e_phnum;
    layout.entry = header.e_entry;
    if (!allows_in_place(layout, layout.shift)) {
        heap_release(layout.segments);
        return {};
    }
    if (layout.shift == 0) // the file is its own image: the block is decoded the ordinary way
        return layout;

    const lz4_sequence_boundary split = lz4_find_sequence_boundary(
        block, size, lz4_legacy_block_size, static_cast<uint32_t>(layout.shift));
    const uint32_t rest = lz4_legacy_block_size - split.output;
    // The headers' bytes already hold a piece that ends within them.
    if (split.output == 0 || split.output > room ||
        (split.output > window &&
         (!clear_of_payload(output_address, lz4_legacy_block_size, split.output) ||
          lz4_decode_block_prefix(block, size, aside, split.output) != split.output))) {
        heap_release(layout.segments);
        return {};
    }
    // The piece's bytes from `shift` on belong to the places, like the rest.
    move_bytes(image, aside + layout.shift, split.output - layout.shift);
    const uint32_t reach = split.output < lz4_match_reach ? split.output : lz4_match_reach;
    if (lz4_decode_block_rest(block + split.input, size - split.input,
                              image + split.output - layout.shift, rest,
                              aside + split.output - reach, reach) != rest) {
        // A block that does not decode this way does not decode at all: the ordinary decoding
        // reports it.
        heap_release(layout.segments);
        return {};
    }
    return layout;
}

} // namespace

bool decode_frame(uint8_t* image, uint64_t output_address, unpack_error_callback report_error,
                  in_place_layout& layout) {
    if (packed_kernel_length < 8 || load<uint32_t>(packed_kernel) != lz4_legacy_magic) {
        report_error("invalid header");
        return false;
    }
    const bool may_decode_in_place =
        unpacked_kernel_length > lz4_legacy_block_size && frame_is_whole();
    frame_cursor cursor;
    uint64_t decoded = 0;
    for (;;) {
        uint32_t size, output;
        const frame_step step = next_block(cursor, size, output);
        if (step == frame_step::end)
            return true;
        if (step == frame_step::corrupted) {
            report_error("data corrupted");
            return false;
        }
        bool placed = false;
        if (decoded == 0 && may_decode_in_place) {
            layout = place_first_block(image, output_address, cursor.input + 4, size);
            placed = layout.segments != nullptr && layout.shift != 0;
        }
        if (!placed && lz4_decode_block(cursor.input + 4, size, image + decoded - layout.shift,
                                        output) != output) {
            report_error("Decoding failed");
            return false;
        }
        step_over_block(cursor, size, output);
        decoded += output;
    }
}

} // namespace boot::unpacking
