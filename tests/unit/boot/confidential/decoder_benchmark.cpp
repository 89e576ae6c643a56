// Decoding speed on real code: the instructions of the given binaries' executable sections,
// decoded by this decoder and by Zydis from the same 15-byte windows, as instructions per
// second and their ratio. Usage: decoder_benchmark [elf64 file ...]
#include <Zydis/Zydis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/confidential/decoder.h"
#include "tools/elf64.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct code_sample {
    std::vector<std::uint8_t> bytes;
    // Offsets into bytes, counted across all the sections and files appended so far.
    std::vector<std::size_t> starts; // instruction boundaries
};

// Appends the file's executable sections to the sample and sweeps each from its first byte,
// letting this decoder's lengths set the boundaries that both decoders are later timed on.
void add_code(code_sample* sample, const std::string& path) {
    const tools::elf64_file elf = tools::elf64_file::load(path);
    for (const auto& section : elf.sections()) {
        if (!(section.flags & tools::elf_section_flag_exec) ||
            section.type == tools::elf_section_nobits) {
            continue;
        }
        const std::vector<std::uint8_t> code = elf.section_bytes(section);
        const std::size_t base = sample->bytes.size();
        sample->bytes.insert(sample->bytes.end(), code.begin(), code.end());
        boot::decoded_instruction insn{};
        for (std::size_t at = 0; at < code.size();) {
            sample->starts.push_back(base + at);
            // The window shrinks near the section's end, so the sweep never reads past the code:
            // with 4 bytes left, n is 4.
            const std::size_t n = std::min(boot::max_instruction_length, code.size() - at);
            const int r = boot::decode_instruction(&insn, code.data() + at, n, 1);
            // After a failed decode the sweep moves one byte on and tries again, so data among the
            // code adds a start for each byte that fails.
            at += r == boot::decode_ok ? insn.length : 1;
        }
    }
}

// Instructions per second of `decode` over every boundary, best of a few rounds.
template <typename Decode> double rate(const code_sample& sample, Decode decode) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        // Summing the returned lengths uses every result, which keeps the compiler from dropping
        // the decoding as dead code.
        unsigned long long checksum = 0;
        const auto t0 = clock_type::now();
        for (std::size_t at : sample.starts) {
            const std::size_t n = std::min(boot::max_instruction_length, sample.bytes.size() - at);
            checksum += decode(sample.bytes.data() + at, n);
        }
        const std::chrono::duration<double> seconds = clock_type::now() - t0;
        // Starts that fail to decode count in the rate too, equally for both decoders. The fastest
        // round is the one least disturbed by other work on the machine.
        best = std::max(best, static_cast<double>(sample.starts.size()) / seconds.count());
        if (checksum == 0) {
            std::printf("(no instruction decoded)\n");
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    // Done before add_code, whose sweep already runs the decoder.
    boot::fill_opcode_table_index();
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty()) {
        paths = {"/usr/bin/qemu-system-x86_64", "/lib/x86_64-linux-gnu/libc.so.6"};
    }
    code_sample sample;
    for (const auto& path : paths) {
        add_code(&sample, path);
    }

    ZydisDecoder zydis;
    ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    const double ours = rate(sample, [](const std::uint8_t* p, std::size_t n) {
        boot::decoded_instruction insn;
        return boot::decode_instruction(&insn, p, n, boot::decode_mode_64) == boot::decode_ok
                   ? insn.length
                   : 0u;
    });
    const double theirs = rate(sample, [&zydis](const std::uint8_t* p, std::size_t n) {
        // The null context leaves out the state Zydis would need for decoding operands afterwards;
        // only the instruction itself is decoded.
        ZydisDecodedInstruction z;
        return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis, nullptr, p, n, &z)) ? z.length
                                                                                      : 0u;
    });
    std::printf("%zu instructions from %zu bytes of code\n", sample.starts.size(),
                sample.bytes.size());
    std::printf("this decoder: %.1f million instructions per second\n", ours / 1e6);
    std::printf("Zydis:        %.1f million instructions per second\n", theirs / 1e6);
    // Above 1 this decoder is the faster: 60 against 40 million per second prints 1.50.
    std::printf("ratio:        %.2f\n", ours / theirs);
    return 0;
}
