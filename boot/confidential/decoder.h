// Table-driven decoder of one x86 instruction (32-bit or 64-bit code) from a window of at most
// 15 bytes: prefixes, REX, VEX/EVEX, opcode, ModRM, SIB, displacement, immediates, the
// effective operand and address sizes and the length. Operands are recorded, not interpreted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/confidential/opcode_attribute.h"

namespace boot {

// Results of the decoder and its steps.
inline constexpr int decode_ok = 0;
inline constexpr int decode_bytes_exhausted = -61; // the instruction needs bytes beyond `end`
inline constexpr int decode_invalid = -22;         // the encoding is rejected; `attribute` is 0

// Modes of decode_instruction; any other value decodes 32-bit code.
inline constexpr int decode_mode_32 = 0;
inline constexpr int decode_mode_64 = 1;
inline constexpr int decode_mode_loader = 2; // the loader's own mode: 64-bit

inline constexpr std::size_t max_instruction_length = 15;
inline constexpr std::uint32_t emulation_prefix_length = 5;

// One decoded part of the instruction.
struct decoded_field {
    std::int32_t value;      // also four bytes; byte 0 is the least significant
    std::uint8_t parsed;     // the step that owns the field has run
    std::uint8_t byte_count; // instruction bytes the part took, 0 when absent

    [[nodiscard]] constexpr std::uint8_t byte(unsigned n) const {
        return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * n));
    }
    constexpr void set_byte(unsigned n, std::uint8_t b) {
        const std::uint32_t shift = 8 * n;
        const std::uint32_t v = static_cast<std::uint32_t>(value) & ~(0xffu << shift);
        value = static_cast<std::int32_t>(v | (static_cast<std::uint32_t>(b) << shift));
    }
};

struct decoded_instruction {
    // The distinct legacy prefix bytes (at most four) in order of appearance; byte 3 always
    // holds the last legacy prefix. byte_count counts every prefix byte, repeats included.
    decoded_field prefixes;
    decoded_field rex;
    // VEX/EVEX bytes; for the C5 form byte 2 is byte 1 with bit 7 cleared, so that W, vvvv, L
    // and pp lie where the C4 form has them.
    decoded_field vex;
    decoded_field opcode; // escape bytes included
    decoded_field modrm;
    decoded_field sib;
    decoded_field displacement; // sign-extended
    decoded_field immediate;    // first immediate or memory offset (its low half when 8 bytes)
    // High half of an 8-byte immediate or offset, far-pointer selector, or a second byte.
    decoded_field second_immediate;
    std::uint32_t emulation_prefix_length; // 5 after an emulation prefix, else 0
    opcode_attribute attribute;            // resolved attribute; 0 when rejected
    std::uint8_t operand_size;             // bytes: 2, 4 or 8
    std::uint8_t address_size;             // bytes: 2, 4 or 8
    std::uint8_t length;                   // emulation prefix included; 0 until decoded
    std::uint8_t long_mode;
    const std::uint8_t* start;
    const std::uint8_t* end; // start + min(window length, 15): nothing at or past it is read
    const std::uint8_t* cursor;
};

// Clears the record and sets it over the window for 32-bit (long_mode 0) or 64-bit code.
void decoder_init(decoded_instruction* insn, const std::uint8_t* bytes, std::size_t window_length,
                  int long_mode);

// Initialises the record and decodes the whole instruction: decode_ok, decode_bytes_exhausted
// or decode_invalid.
[[nodiscard]] int decode_instruction(decoded_instruction* insn, const std::uint8_t* bytes,
                                     std::size_t window_length, int mode);

// The steps. Each runs once: when its field is already parsed it returns decode_ok at once,
// otherwise it first runs the step before it and passes on that step's error.
[[nodiscard]] int decode_prefixes(decoded_instruction* insn);
[[nodiscard]] int decode_opcode(decoded_instruction* insn);
[[nodiscard]] int decode_modrm_byte(decoded_instruction* insn);
[[nodiscard]] int decode_sib(decoded_instruction* insn);
[[nodiscard]] int decode_displacement(decoded_instruction* insn);
[[nodiscard]] int decode_immediates(decoded_instruction* insn);
[[nodiscard]] int decode_length(decoded_instruction* insn);

// The prefix column that selects a map or group column: the pp bits under VEX/EVEX, else 1-3
// for a last legacy prefix of 66, F3 or F2 and 0 otherwise.
[[nodiscard]] unsigned prefix_column(const decoded_instruction* insn);

} // namespace boot
