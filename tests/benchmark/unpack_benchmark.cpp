// unpack_kernel_image on a 32 MiB kernel-like payload, side by side with liblz4 alone decoding
// the same frame's blocks and with a memcpy of the output size; the run ends with the ratios.
// The kernel's bytes are machine code (host executables), packed by the image build's own frame
// writer: one load segment moved down by 2 MiB, as a linked kernel's is, and relocation lists.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boot/heap.h"
#include "boot/unpack.h"
#include "lz4_legacy_frame.h"
#include "relocation_lists.h"
#include "sim/sim_image_layout.h"
#include "sim/sim_physical_memory.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr size_t MiB = 1 << 20;
constexpr size_t kernel_size = 32 * MiB;
constexpr size_t segment_offset = 2 * MiB;
constexpr uint64_t output_address = 0x40000000;
constexpr uint64_t relocated_base = 0x3000000;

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
                   code.begin() + std::min(code.size(), size - out.size()));
    return out;
}

// ELF header, one load segment from 2 MiB in the file to the start of the output, and a 64-bit
// field relocated every 512 bytes of the relocation span (about 58,000 entries).
bytes kernel_like_image() {
    bytes image = machine_code(kernel_size);
    std::memset(image.data(), 0, 0x100);
    const uint8_t magic[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(image.data(), magic, sizeof magic);
    put64(image, 0x18, boot::kernel_link_address);
    put64(image, 0x20, 0x40);
    put32(image, 0x38, 1);
    put32(image, 0x40, 1);
    put64(image, 0x48, segment_offset);
    put64(image, 0x58, boot::kernel_link_address);
    put64(image, 0x60, kernel_size - segment_offset);
    put64(image, 0x68, kernel_size - segment_offset);
    put64(image, 0x70, 0x200000);
    tools::relocation_lists lists;
    for (uint64_t field = 0; field + 8 <= 0x1cb1000; field += 512)
        lists.increase_64.push_back(static_cast<uint32_t>(0x81000000 + field));
    const bytes encoded = tools::encode_relocation_lists(lists);
    image.insert(image.end(), encoded.begin(), encoded.end());
    return image;
}

struct fixture {
    bytes image = kernel_like_image();
    bytes frame = tools::lz4_legacy_frame(image);
    fixture() {
        bytes payload = frame;
        const auto total = static_cast<uint32_t>(image.size());
        payload.insert(payload.end(), reinterpret_cast<const uint8_t*>(&total),
                       reinterpret_cast<const uint8_t*>(&total) + 4);
        sim::set_packed_kernel(payload);
        sim::physical_memory().map(output_address, boot::kernel_output_area_size());
    }
};
fixture& payload() {
    static fixture instance;
    return instance;
}

void report(const char*) {
    std::abort();
}

void unpack_kernel_image(benchmark::State& state) {
    payload();
    for (auto _ : state) {
        boot::loader_heap = {};
        benchmark::DoNotOptimize(boot::unpack_kernel_image(output_address, relocated_base, report));
    }
}

void liblz4_alone(benchmark::State& state) {
    const fixture& p = payload();
    uint8_t* output = sim::physical_memory().at(output_address, p.image.size());
    for (auto _ : state) {
        const uint8_t* input = p.frame.data() + 4;
        size_t decoded = 0;
        while (input < p.frame.data() + p.frame.size()) {
            uint32_t size;
            std::memcpy(&size, input, 4);
            const int block = static_cast<int>(std::min(p.image.size() - decoded, 8 * MiB));
            if (LZ4_decompress_safe(reinterpret_cast<const char*>(input + 4),
                                    reinterpret_cast<char*>(output + decoded), int(size),
                                    block) != block)
                std::abort();
            decoded += block;
            input += 4 + size;
        }
        benchmark::ClobberMemory();
    }
}

void memcpy_of_the_output(benchmark::State& state) {
    const fixture& p = payload();
    uint8_t* output = sim::physical_memory().at(output_address, p.image.size());
    for (auto _ : state) {
        std::memcpy(output, p.image.data(), p.image.size());
        benchmark::ClobberMemory();
    }
}

// Collects each benchmark's time per iteration for the ratios printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

BENCHMARK(unpack_kernel_image)->Unit(benchmark::kMillisecond);
BENCHMARK(liblz4_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_of_the_output)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds;
    if (t.count("unpack_kernel_image") && t.count("liblz4_alone") &&
        t.count("memcpy_of_the_output")) {
        std::printf("unpack_kernel_image / liblz4 alone: %.3f (target: at most 1.10)\n",
                    t.at("unpack_kernel_image") / t.at("liblz4_alone"));
        std::printf("unpack_kernel_image / memcpy of the output: %.3f\n",
                    t.at("unpack_kernel_image") / t.at("memcpy_of_the_output"));
    }
    benchmark::Shutdown();
    return 0;
}
