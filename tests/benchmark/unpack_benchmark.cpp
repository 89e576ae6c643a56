// unpack_kernel_image on 32 MiB kernel-like payloads, side by side in one run with the system's
// liblz4 decoding the same frame's blocks alone, and with liblz4 followed by the segment moves
// the format needs, and with the loader's own block decoder alone. The loader's code is built with
// the image's code generation (no SSE); the rounds interleave the contenders and the figures are
// medians. The output area lies on 2 MiB pages where the host grants them, as the image's identity
// map has it, so page walks weigh as they do in a boot; the output says which pages it got.
// It prints, it never fails.
//   unpack_benchmark [rounds]
// The kernel's bytes are machine code (host executables), packed by the image build's own frame
// writer, with a 64-bit relocation every 512 bytes of the relocation span (about 58,000).
#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/core/heap.h"
#include "boot/unpack/lz4_block.h"
#include "boot/unpack/unpack.h"
#include "tests/sim/sim_image_layout.h"
#include "tests/sim/sim_physical_memory.h"
#include "tools/pack_payload/lz4_legacy_frame.h"
#include "tools/pack_payload/relocation_lists.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr size_t MiB = 1 << 20;
constexpr size_t kernel_size = 32 * MiB;
constexpr uint64_t output_address = 0x40000000;
constexpr uint64_t relocated_base = 0x3000000;
constexpr uint64_t relocation_span = 0x1cb1000;
// Room for the kernel and the relocation lists after it, rounded up to 2 MiB.
constexpr size_t output_area_capacity = kernel_size + 4 * MiB;

struct load_segment {
    uint64_t file_offset, place, size;
};

struct payload_case {
    const char* name;
    std::vector<load_segment> segments;
    const char* target; // beside the ratio to liblz4 alone
};

void put32(bytes& b, size_t at, uint32_t value) {
    std::memcpy(b.data() + at, &value, 4);
}
void put64(bytes& b, size_t at, uint64_t value) {
    std::memcpy(b.data() + at, &value, 8);
}

bytes machine_code(size_t size) {
    bytes code;
    for (const char* path : {"/usr/bin/qemu-system-x86_64", "/proc/self/exe"}) {
        std::ifstream file(path, std::ios::binary);
        code.insert(code.end(), std::istreambuf_iterator<char>(file), {});
    }
    if (code.empty())
        code.assign(4096, 0x90);
    bytes out;
    while (out.size() < size)
        out.insert(out.end(), code.begin(),
                   code.begin() + static_cast<long>(std::min(code.size(), size - out.size())));
    return out;
}

// ELF header, the case's load segments and the relocation lists after the file.
bytes kernel_like_image(const payload_case& c) {
    bytes image = machine_code(kernel_size);
    std::memset(image.data(), 0, 0x100);
    const uint8_t magic[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(image.data(), magic, sizeof magic);
    put64(image, 0x18, boot::kernel_link_address);
    put64(image, 0x20, 0x40);
    put32(image, 0x38, static_cast<uint32_t>(c.segments.size()));
    for (size_t i = 0; i < c.segments.size(); ++i) {
        const size_t header = 0x40 + 56 * i;
        put32(image, header, 1);
        put64(image, header + 0x08, c.segments[i].file_offset);
        put64(image, header + 0x18, boot::kernel_link_address + c.segments[i].place);
        put64(image, header + 0x20, c.segments[i].size);
        put64(image, header + 0x28, c.segments[i].size);
        put64(image, header + 0x30, 0x200000);
    }
    tools::relocation_lists lists;
    for (uint64_t field = 0; field + 8 <= relocation_span; field += 512)
        lists.increase_64.push_back(static_cast<uint32_t>(0x81000000 + field));
    const bytes encoded = tools::encode_relocation_lists(lists);
    image.insert(image.end(), encoded.begin(), encoded.end());
    return image;
}

struct prepared {
    const payload_case* description;
    bytes image;
    bytes frame; // without the trailing total
    bytes payload;
};

prepared prepare(const payload_case& c) {
    prepared p{&c, kernel_like_image(c), {}, {}};
    p.frame = tools::lz4_legacy_frame(p.image);
    p.payload = p.frame;
    const auto total = static_cast<uint32_t>(p.image.size());
    p.payload.insert(p.payload.end(), reinterpret_cast<const uint8_t*>(&total),
                     reinterpret_cast<const uint8_t*>(&total) + 4);
    return p;
}

// The process's anonymous memory on 2 MiB pages, in KiB; only memory that asks for them gets them
// when the host grants them on request.
long huge_page_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("AnonHugePages:", 0) == 0)
            return std::atol(line.c_str() + sizeof "AnonHugePages:");
    return 0;
}

// Host memory for the output area, on 2 MiB pages where the host grants them (transparent huge
// pages asked for on a 2 MiB-aligned mapping), touched once so every page exists before the
// first round. Says how much of it the host put on 2 MiB pages.
uint8_t* output_area(size_t size) {
    const size_t huge = 2 * MiB, length = (size + huge - 1) / huge * huge;
    void* reserved =
        mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        std::perror("unpack_benchmark: mmap");
        std::exit(1);
    }
    auto* area = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(reserved) + huge - 1) &
                                            ~uintptr_t{huge - 1});
    const long before = huge_page_kib();
    madvise(area, length, MADV_HUGEPAGE);
    std::memset(area, 0, length);
    std::printf("output area: %ld of %zu KiB on 2 MiB pages, as the image's identity map has it\n",
                huge_page_kib() - before, length / 1024);
    return area;
}

[[noreturn]] void report(const char* message) {
    std::fprintf(stderr, "unpack_benchmark: %s\n", message);
    std::abort();
}

void run_unpack_kernel_image(const prepared&) {
    boot::loader_heap = {};
    if (boot::unpack_kernel_image(output_address, relocated_base, report, report) ==
        boot::unpack_failed)
        report("unpack_kernel_image failed");
}

int64_t liblz4_block(const uint8_t* source, uint32_t size, uint8_t* destination,
                     uint32_t capacity) {
    return LZ4_decompress_safe(reinterpret_cast<const char*>(source),
                               reinterpret_cast<char*>(destination), static_cast<int>(size),
                               static_cast<int>(capacity));
}

// Every block of the frame, one after the other from the output's start.
template <int64_t (*decode)(const uint8_t*, uint32_t, uint8_t*, uint32_t)>
void decode_frame(const prepared& p) {
    uint8_t* output = sim::physical_memory().at(output_address, p.image.size());
    const uint8_t* input = p.frame.data() + 4;
    size_t decoded = 0;
    while (input < p.frame.data() + p.frame.size()) {
        uint32_t size;
        std::memcpy(&size, input, 4);
        const auto block = static_cast<uint32_t>(std::min(p.image.size() - decoded, 8 * MiB));
        if (decode(input + 4, size, output + decoded, block) != block)
            report("a block did not decode");
        decoded += block;
        input += 4 + size;
    }
}

void run_liblz4_and_moves(const prepared& p) {
    decode_frame<liblz4_block>(p);
    uint8_t* output = sim::physical_memory().at(output_address, p.image.size());
    for (const load_segment& s : p.description->segments)
        std::memmove(output + s.place, output + s.file_offset, s.size);
}

struct contender {
    const char* name;
    void (*run)(const prepared&);
    std::vector<double> milliseconds;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void measure(const payload_case& c, int rounds, uint8_t* area) {
    const prepared p = prepare(c);
    sim::reset_physical_memory();
    sim::set_packed_kernel(p.payload, {.memory_footprint = kernel_size,
                                       .executable_size = kernel_size,
                                       .relocation_span = relocation_span});
    if (boot::kernel_output_area_size() > output_area_capacity)
        report("the output area is too small for the case");
    sim::physical_memory().attach(output_address, area, boot::kernel_output_area_size());

    contender contenders[] = {{"unpack_kernel_image", run_unpack_kernel_image, {}},
                              {"liblz4 alone", decode_frame<liblz4_block>, {}},
                              {"liblz4 and the moves", run_liblz4_and_moves, {}},
                              {"the loader's decoder", decode_frame<boot::lz4_decode_block>, {}}};
    for (contender& k : contenders) // a warm-up round: the output pages are touched once
        k.run(p);
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < std::size(contenders); ++i) {
            contender& k = contenders[(i + static_cast<size_t>(round)) % std::size(contenders)];
            const auto start = std::chrono::steady_clock::now();
            k.run(p);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            k.milliseconds.push_back(took.count());
        }

    std::printf("%s (%zu bytes unpacked, %zu packed), medians of %d interleaved rounds:\n", c.name,
                p.image.size(), p.payload.size(), rounds);
    for (const contender& k : contenders)
        std::printf("  %-22s %8.3f ms\n", k.name, median(k.milliseconds));
    const double unpack = median(contenders[0].milliseconds);
    std::printf("  unpack_kernel_image / liblz4 alone:         %.3f (%s)\n",
                unpack / median(contenders[1].milliseconds), c.target);
    std::printf("  unpack_kernel_image / liblz4 and the moves: %.3f\n",
                unpack / median(contenders[2].milliseconds));
    std::printf("  the loader's decoder / liblz4 alone:        %.3f\n",
                median(contenders[3].milliseconds) / median(contenders[1].milliseconds));
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const payload_case cases[] = {
        {"the packer's layout: the headers' page, then one load segment (decoded in place)",
         {{0x1000, 0, kernel_size - 0x1000}},
         "target: at most 1.10"},
        {"one load segment 2 MiB below its file bytes (decoded in place)",
         {{2 * MiB, 0, kernel_size - 2 * MiB}},
         "no target: a layout the packer does not write; the 2 MiB below the segment are walked to "
         "split the first block"},
        {"two load segments with two shifts (moved after decoding)",
         {{2 * MiB, 0, 16 * MiB}, {18 * MiB, 17 * MiB, kernel_size - 18 * MiB}},
         "no target: the ordinary path, beside liblz4 and the moves"},
    };
    uint8_t* area = output_area(output_area_capacity);
    for (const payload_case& c : cases)
        measure(c, rounds, area);
    return 0;
}
