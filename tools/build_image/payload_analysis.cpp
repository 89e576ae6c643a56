#include <algorithm>
#include <lz4.h>

#include "boot/unpack/payload_format.h"
#include "tools/build_image/image_bytes.h"
#include "tools/build_image/image_layout_rules.h"

namespace tools {

namespace {

// Walks one LZ4 block's sequences and returns the largest lead of output over input.
int64_t block_output_lead(const uint8_t* block, uint64_t size, int64_t in_base, int64_t out_base) {
    uint64_t ip = 0, op = 0;
    int64_t lead = out_base - in_base;
    auto next = [&]() -> uint8_t {
        if (ip >= size)
            throw image_error("packed kernel: an LZ4 block ends inside a sequence");
        return block[ip++];
    };
    auto extend = [&](uint64_t length) {
        if (length == 15)
            for (uint8_t more = 255; more == 255;)
                length += (more = next());
        return length;
    };
    while (ip < size) {
        const uint8_t token = next();
        const uint64_t literals = extend(token >> 4);
        ip += literals;
        op += literals;
        if (ip >= size)
            break;
        ip += 2; // match offset
        op += extend(token & 15) + 4;
        lead = std::max(lead,
                        out_base + static_cast<int64_t>(op) - (in_base + static_cast<int64_t>(ip)));
    }
    return lead;
}

} // namespace

payload_facts analyse_payload(const std::vector<uint8_t>& packed, uint64_t memory_footprint) {
    if (packed.size() < 12 ||
        read_at<uint32_t>(packed, 0, "the payload magic") != boot::lz4_legacy_magic)
        throw image_error("packed kernel: not an LZ4 legacy frame");
    payload_facts facts{};
    facts.memory_footprint = memory_footprint;
    facts.unpacked_length = read_at<uint32_t>(packed, packed.size() - 4, "the trailing total");
    std::vector<uint8_t> output(facts.unpacked_length);
    uint64_t in = 4, out = 0;
    facts.output_lead = -static_cast<int64_t>(in);
    while (in + 4 <= packed.size() - 4) {
        const uint32_t size = read_at<uint32_t>(packed, in, "a block size word");
        if (size == boot::lz4_legacy_magic) {
            in += 4;
            continue;
        }
        if (size == 0)
            break;
        in += 4;
        if (size > packed.size() - 4 - in)
            throw image_error("packed kernel: a block runs past the payload");
        const uint64_t want =
            std::min<uint64_t>(boot::lz4_legacy_block_size, facts.unpacked_length - out);
        const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data() + in),
                                                 reinterpret_cast<char*>(output.data() + out),
                                                 static_cast<int>(size), static_cast<int>(want));
        if (produced < 0 || static_cast<uint64_t>(produced) != want)
            throw image_error("packed kernel: an LZ4 block does not decode to its size");
        facts.output_lead = std::max(
            facts.output_lead, block_output_lead(packed.data() + in, size, static_cast<int64_t>(in),
                                                 static_cast<int64_t>(out)));
        in += size;
        out += want;
    }
    if (out != facts.unpacked_length)
        throw image_error("packed kernel: the blocks do not add up to the trailing total");

    const elf64_file kernel(std::move(output), "packed kernel");
    for (const elf_segment& segment : kernel.segments())
        if (segment.type == elf_segment_load) {
            if (segment.physical_address < kernel_link_physical)
                throw image_error("packed kernel: a load segment lies below 16 MiB");
            facts.placed_end =
                std::max(facts.placed_end,
                         segment.physical_address - kernel_link_physical + segment.file_size);
        }
    return facts;
}

uint32_t required_memory_size(const loader_layout& loader, const payload_facts& payload) {
    // The copy starts at `aligned + d`; payload byte i then lies at d + packed_kernel + i.
    const int64_t for_input = payload.output_lead + static_cast<int64_t>(in_place_decoding_margin) -
                              static_cast<int64_t>(loader.packed_kernel);
    const int64_t for_code =
        static_cast<int64_t>(std::max<uint64_t>(payload.unpacked_length, payload.placed_end) +
                             in_place_decoding_margin) -
        static_cast<int64_t>(loader.loader_code_start);
    const uint64_t copy_offset =
        align_up(static_cast<uint64_t>(std::max<int64_t>({for_input, for_code, 0})), 0x1000);
    const uint64_t size =
        std::max(copy_offset + loader.image_end, align_up(payload.memory_footprint, 0x1000));
    if (size > UINT32_MAX)
        throw image_error("required_memory_size does not fit in 32 bits");
    return static_cast<uint32_t>(size);
}

} // namespace tools
