// Fuzz target for the instruction decoder: the first byte chooses the mode, the rest is the
// window, copied to a heap block of exactly its size so that ASan sees any read at or beyond its
// end. Every decode must end in one of the three results with its invariants holding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/confidential/decoder.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool valid_size(std::uint8_t size) {
    return size == 2 || size == 4 || size == 8;
}

void check_accepted(const boot::decoded_instruction& insn, const std::uint8_t* bytes,
                    std::size_t size, int mode) {
    fuzz::check(insn.length >= 1 && insn.length <= boot::max_instruction_length);
    fuzz::check(insn.length <= size);
    fuzz::check(insn.cursor == insn.start + insn.length);
    fuzz::check(valid_size(insn.operand_size) && valid_size(insn.address_size));

    // Run again, the prefix step changes nothing once the decode is complete.
    boot::decoded_instruction again = insn;
    fuzz::check(boot::decode_prefixes(&again) == boot::decode_ok);
    fuzz::check(again.cursor == insn.cursor && again.prefixes.value == insn.prefixes.value &&
                again.operand_size == insn.operand_size);

    // The least window that holds the instruction is its length.
    std::vector<std::uint8_t> exact(bytes, bytes + insn.length);
    boot::decoded_instruction fit{};
    fuzz::check(boot::decode_instruction(&fit, exact.data(), exact.size(), mode) ==
                boot::decode_ok);
    fuzz::check(fit.length == insn.length && fit.attribute == insn.attribute);
    for (std::size_t n = 0; n < insn.length; ++n) {
        std::vector<std::uint8_t> cut(bytes, bytes + n);
        boot::decoded_instruction shorter{};
        const int r = boot::decode_instruction(&shorter, cut.data(), cut.size(), mode);
        // An emulation prefix cut by the window leaves a plain UD2.
        const bool cut_emulation_prefix =
            insn.emulation_prefix_length != 0 && n >= 2 && n < boot::emulation_prefix_length;
        fuzz::check(cut_emulation_prefix ? r == boot::decode_ok
                                         : r == boot::decode_bytes_exhausted);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool filled = (boot::fill_opcode_table_index(), true);
    (void)filled;
    if (size == 0) {
        return 0;
    }
    const int mode = data[0] % 4; // 3 is an unknown mode, decoded as 32-bit code
    std::vector<std::uint8_t> window(data + 1, data + size);
    boot::decoded_instruction insn{};
    const int r = boot::decode_instruction(&insn, window.data(), window.size(), mode);
    fuzz::check(insn.cursor >= insn.start && insn.cursor <= insn.end);
    fuzz::check(insn.end - insn.start <= static_cast<std::ptrdiff_t>(boot::max_instruction_length));
    if (r == boot::decode_ok) {
        check_accepted(insn, window.data(), window.size(), mode);
    } else if (r == boot::decode_invalid) {
        fuzz::check(insn.attribute == 0);
        fuzz::check(insn.length == 0);
    } else {
        fuzz::check(r == boot::decode_bytes_exhausted);
        fuzz::check(insn.length == 0);
    }
    return 0;
}
