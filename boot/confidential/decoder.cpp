// Instruction decoding, step by step. Every read is checked against `end` before it is made,
// so a window placed against an unmapped page is never overrun.
#include "boot/confidential/decoder.h"

namespace boot {
namespace {

// UD2 followed by a hypervisor's tag marks an instruction the hypervisor is asked to emulate.
constexpr std::uint8_t emulation_prefixes[2][emulation_prefix_length] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'k', 'v', 'm'},
};

// REX and VEX/EVEX each carry a W bit that selects 8-byte operands, but at different places: bit 3
// of the REX byte here, bit 7 of VEX byte 2 below.
constexpr std::uint8_t rex_w = 0x08;
constexpr std::uint8_t vex_w = 0x80;

// The cursor never passes `end`, because every advance follows a check, so the difference is not
// negative and the cast cannot wrap.
[[nodiscard]] std::size_t remaining(const decoded_instruction* insn) {
    return static_cast<std::size_t>(insn->end - insn->cursor);
}

// Reads `count` (1, 2 or 4) little-endian bytes at the cursor, or fails without reading.
[[nodiscard]] bool take(decoded_instruction* insn, unsigned count, std::uint32_t* out) {
    if (remaining(insn) < count) {
        return false;
    }
    // Each byte is shifted to its place, so 34 12 with a count of 2 gives 0x1234; the bytes above
    // `count` stay zero until a caller extends the value.
    std::uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        v |= static_cast<std::uint32_t>(insn->cursor[i]) << (8 * i);
    }
    insn->cursor += count;
    *out = v;
    return true;
}

// The narrowing cast makes the top bit of the last byte read the sign: a one-byte f8 becomes -8
// and a one-byte 7f stays 127.
[[nodiscard]] std::int32_t sign_extended(std::uint32_t raw, unsigned count) {
    switch (count) {
    case 1:
        return static_cast<std::int8_t>(raw);
    case 2:
        return static_cast<std::int16_t>(raw);
    default:
        return static_cast<std::int32_t>(raw);
    }
}

// Displacements and most immediates are signed; ModRM, SIB and the far-pointer selector are plain
// bits and must not have their upper bytes filled with ones.
enum class extension { sign, zero };

// Reads a part of `count` bytes into `field`, extended to 32 bits.
[[nodiscard]] int read_field(decoded_instruction* insn, decoded_field* field, unsigned count,
                             extension how = extension::sign) {
    std::uint32_t raw = 0;
    if (!take(insn, count, &raw)) {
        return decode_bytes_exhausted;
    }
    field->value =
        how == extension::sign ? sign_extended(raw, count) : static_cast<std::int32_t>(raw);
    // byte_count is set only after a successful read, which lets later steps take 0 to mean that
    // the part is absent. The `parsed` flag is left to the step that owns the field.
    field->byte_count = static_cast<std::uint8_t>(count);
    return decode_ok;
}

// An 8-byte value: its low half into `low`, its high half into `high`.
[[nodiscard]] int read_quad(decoded_instruction* insn, decoded_field* low, decoded_field* high) {
    const int r = read_field(insn, low, 4);
    return r != decode_ok ? r : read_field(insn, high, 4);
}

[[nodiscard]] prefix_kind primary_prefix(std::uint8_t byte) {
    return prefix_of(primary_attribute_table.entry[byte]);
}

// The first VEX/EVEX byte is c4, c5 or 62, so a stored prefix never leaves the value at zero.
[[nodiscard]] bool has_vex(const decoded_instruction* insn) {
    return insn->vex.value != 0;
}

// Too few bytes for a tag is no error here: a short instruction may simply end the window. On a
// match the tag is skipped and its length recorded; otherwise the cursor stays where it was.
void take_emulation_prefix(decoded_instruction* insn) {
    if (remaining(insn) < emulation_prefix_length) {
        return;
    }
    for (const auto& prefix : emulation_prefixes) {
        bool match = true;
        for (unsigned i = 0; i < emulation_prefix_length; ++i) {
            match = match && insn->cursor[i] == prefix[i];
        }
        if (match) {
            insn->emulation_prefix_length = emulation_prefix_length;
            insn->cursor += emulation_prefix_length;
            return;
        }
    }
}

// Stores the distinct legacy prefixes; the fifth distinct one is left to be read as the opcode.
[[nodiscard]] int take_legacy_prefixes(decoded_instruction* insn, std::uint8_t* last) {
    decoded_field& p = insn->prefixes;
    unsigned stored = 0;
    // The caller has checked that the cursor is not at `end`, and the check at the bottom of the
    // loop keeps that true for every further turn, so this read stays within the window.
    while (is_legacy_prefix(primary_prefix(*insn->cursor))) {
        const std::uint8_t b = *insn->cursor;
        bool repeat = false;
        for (unsigned i = 0; i < stored; ++i) {
            repeat = repeat || p.byte(i) == b;
        }
        // A repeated prefix toggles nothing, so 66 66 leaves the operand size at 2 just as a
        // single 66 does. It still advances the cursor, counts in byte_count and becomes the last
        // prefix.
        if (!repeat) {
            if (stored == 4) {
                break;
            }
            p.set_byte(stored++, b);
            if (primary_prefix(b) == prefix_kind::address_size) {
                // The address-size prefix picks the other size of the mode: 8 becomes 4 in 64-bit
                // code, and 4 becomes 2 in 32-bit code.
                if (insn->long_mode) {
                    insn->address_size = insn->address_size == 8 ? 4 : 8;
                } else {
                    insn->address_size = insn->address_size == 4 ? 2 : 4;
                }
            } else if (primary_prefix(b) == prefix_kind::operand_size) {
                insn->operand_size = insn->operand_size == 4 ? 2 : 4;
            }
        }
        ++p.byte_count;
        ++insn->cursor;
        *last = b;
        // Prefixes alone are not an instruction, so running out here is an error, and returning at
        // once keeps the loop condition from reading at `end`.
        if (insn->cursor == insn->end) {
            return decode_bytes_exhausted;
        }
    }
    return decode_ok;
}

// Byte 3 holds the last prefix; with four distinct prefixes it trades places with the slot
// that held the last one.
void place_last_prefix(decoded_field* p, std::uint8_t last) {
    // Nothing to do without a prefix, or when the fourth distinct prefix was also the last one.
    if (last == 0 || p->byte(3) == last) {
        return;
    }
    // Only four distinct prefixes fill slot 3. With 66 f3 2e 36 66 the slots hold 66 f3 2e 36 and
    // the last is 66, so the result is 36 f3 2e 66 and no prefix is lost. With fewer, slot 3 just
    // gets a copy: 66 f3 gives 66 f3 00 f3.
    if (p->byte(3) != 0) {
        for (unsigned i = 0; i < 3; ++i) {
            if (p->byte(i) == last) {
                p->set_byte(i, p->byte(3));
            }
        }
    }
    p->set_byte(3, last);
}

// Stores a VEX or EVEX prefix and moves past it, or leaves the cursor alone when the byte is an
// ordinary opcode. The cursor must not be at `end` on entry.
[[nodiscard]] int take_vex(decoded_instruction* insn) {
    const prefix_kind kind = primary_prefix(*insn->cursor);
    if (kind != prefix_kind::vex2 && kind != prefix_kind::vex3 && kind != prefix_kind::evex) {
        return decode_ok;
    }
    // Asking for a second byte turns away no complete instruction, since LDS, LES and BOUND also
    // need a ModRM byte.
    if (remaining(insn) < 2) {
        return decode_bytes_exhausted;
    }
    // Outside long mode these bytes are LDS, LES or BOUND unless ModRM.mod would be 3.
    if (!insn->long_mode && (insn->cursor[1] & 0xc0) != 0xc0) {
        return decode_ok;
    }
    decoded_field& v = insn->vex;
    v.set_byte(0, insn->cursor[0]);
    v.set_byte(1, insn->cursor[1]);
    const unsigned count = kind == prefix_kind::evex ? 4 : kind == prefix_kind::vex3 ? 3 : 2;
    if (kind == prefix_kind::vex2) {
        // Bit 7 of the C5 payload is not W, though W sits there in the longer forms. Clearing it
        // keeps a reader of byte 2 from seeing a wide operand: c5 f8 is stored with 78 as byte 2.
        v.set_byte(2, insn->cursor[1] & 0x7f);
    } else {
        // The cursor still stands on the first prefix byte, so byte i is available only when more
        // than i bytes remain.
        for (unsigned i = 2; i < count; ++i) {
            if (remaining(insn) <= i) {
                return decode_bytes_exhausted;
            }
            v.set_byte(i, insn->cursor[i]);
        }
        // W widens the operand in 64-bit code only, and it overrides a size set by an earlier
        // prefix.
        if (insn->long_mode && (v.byte(2) & vex_w) != 0) {
            insn->operand_size = 8;
        }
    }
    v.byte_count = static_cast<std::uint8_t>(count);
    insn->cursor += count;
    return decode_ok;
}

// Under VEX/EVEX the opcode map named by the prefix.
[[nodiscard]] unsigned vex_map(const decoded_instruction* insn) {
    // The two-byte form has no map field and implies map 1, the one legacy code reaches through
    // 0f. The longer forms name it in the low bits of byte 1: five bits for VEX, three for EVEX.
    switch (insn->vex.byte_count) {
    case 2:
        return 1;
    case 3:
        return insn->vex.byte(1) & 0x1fu;
    default:
        return insn->vex.byte(1) & 0x07u;
    }
}

// Clearing the attribute keeps a caller from acting on flags of an encoding that was refused.
[[nodiscard]] int reject(decoded_instruction* insn) {
    insn->attribute = 0;
    return decode_invalid;
}

} // namespace

// Without VEX this relies on place_last_prefix having run, because only byte 3 is looked at;
// decode_opcode therefore asks for the column after decode_prefixes.
unsigned prefix_column(const decoded_instruction* insn) {
    if (has_vex(insn)) {
        return (insn->vex.byte_count == 2 ? insn->vex.byte(1) : insn->vex.byte(2)) & 3u;
    }
    const std::uint8_t last = insn->prefixes.byte(3);
    if (last == 0) {
        return 0;
    }
    const auto kind = primary_prefix(last);
    return kind == prefix_kind::operand_size || kind == prefix_kind::rep ||
                   kind == prefix_kind::repne
               ? static_cast<unsigned>(kind)
               : 0;
}

void decoder_init(decoded_instruction* insn, const std::uint8_t* bytes, std::size_t window_length,
                  int long_mode) {
    *insn = decoded_instruction{};
    // The cap holds even for a larger buffer, so a run of prefixes ends in decode_bytes_exhausted
    // after 15 bytes.
    const std::size_t capped =
        window_length < max_instruction_length ? window_length : max_instruction_length;
    insn->start = bytes;
    insn->cursor = bytes;
    insn->end = bytes + capped;
    insn->long_mode = long_mode != 0 ? 1 : 0;
    // These are the defaults before any prefix: 4-byte operands in both modes, and addresses of 8
    // bytes in 64-bit code or 4 in 32-bit code. Later steps adjust them in place.
    insn->operand_size = 4;
    insn->address_size = insn->long_mode ? 8 : 4;
}

int decode_prefixes(decoded_instruction* insn) {
    // Run once, like the other steps: a caller looking for a REP prefix after a full decode
    // must not consume the opcode bytes as prefixes again.
    if (insn->prefixes.parsed) {
        return decode_ok;
    }
    // This has to come first: the tag begins with 0f 0b, which would otherwise be decoded as a UD2
    // opcode.
    take_emulation_prefix(insn);
    if (insn->cursor == insn->end) {
        return decode_bytes_exhausted;
    }
    std::uint8_t last = 0;
    if (const int r = take_legacy_prefixes(insn, &last); r != decode_ok) {
        return r;
    }
    place_last_prefix(&insn->prefixes, last);
    // REX exists only in 64-bit code; in 32-bit code 40 to 4f are INC and DEC opcodes. It is
    // looked for after the legacy prefixes because it must directly precede the opcode.
    if (insn->long_mode && primary_prefix(*insn->cursor) == prefix_kind::rex) {
        insn->rex.set_byte(0, *insn->cursor);
        insn->rex.byte_count = 1;
        // REX.W wins over an operand-size prefix, so 66 48 gives 8 and not 2.
        if ((*insn->cursor & rex_w) != 0) {
            insn->operand_size = 8;
        }
        ++insn->cursor;
    }
    insn->rex.parsed = 1;
    // take_vex reads the byte at the cursor without a check of its own, so the end is tested here,
    // after REX may have moved the cursor.
    if (insn->cursor == insn->end) {
        return decode_bytes_exhausted;
    }
    if (const int r = take_vex(insn); r != decode_ok) {
        return r;
    }
    insn->vex.parsed = 1;
    // Set last, after every part of the prefixes has been read, since this flag is the one that
    // makes a repeated call return early.
    insn->prefixes.parsed = 1;
    return decode_ok;
}

int decode_opcode(decoded_instruction* insn) {
    if (insn->opcode.parsed) {
        return decode_ok;
    }
    if (const int r = decode_prefixes(insn); r != decode_ok) {
        return r;
    }
    decoded_field& op = insn->opcode;
    if (insn->cursor == insn->end) {
        return decode_bytes_exhausted;
    }
    const std::uint8_t first = *insn->cursor++;
    op.set_byte(0, first);
    op.byte_count = 1;
    const unsigned column = prefix_column(insn);
    // The VEX prefix already names the map, so a single opcode byte follows and there are no
    // escape bytes to walk.
    if (has_vex(insn)) {
        const opcode_attribute a = vex_map_attribute(first, vex_map(insn), column);
        insn->attribute = a;
        if ((a & attribute_evex_only) != 0 && insn->vex.byte_count != 4) {
            return reject(insn);
        }
        // A group opcode passes even without the VEX flag, because its real attribute depends on
        // ModRM; decode_modrm_byte makes the same test once the group is resolved.
        if ((a & attribute_vex_allowed) == 0 && group_of(a) == 0) {
            return reject(insn);
        }
    } else {
        opcode_attribute a = primary_attribute_table.entry[first];
        // Each escape byte leads to a further table, chosen by the escape's attribute and the
        // prefix column, until a plain opcode is found. A three-byte opcode such as 0f 38 f0 ends
        // with byte_count 3.
        while (escape_of(a) != 0) {
            if (insn->cursor == insn->end) {
                insn->attribute = a;
                return decode_bytes_exhausted;
            }
            const std::uint8_t next = *insn->cursor++;
            op.set_byte(op.byte_count++, next);
            a = escape_attribute(next, column, a);
        }
        insn->attribute = a;
        // This opcode exists only with a VEX or EVEX prefix, and none was present.
        if ((a & (attribute_vex_only | attribute_evex_only)) != 0) {
            return reject(insn);
        }
    }
    op.parsed = 1;
    return decode_ok;
}

int decode_modrm_byte(decoded_instruction* insn) {
    if (insn->modrm.parsed) {
        return decode_ok;
    }
    if (const int r = decode_opcode(insn); r != decode_ok) {
        return r;
    }
    if ((insn->attribute & attribute_modrm) != 0) {
        if (const int r = read_field(insn, &insn->modrm, 1, extension::zero); r != decode_ok) {
            return r;
        }
        // A group opcode gets its final attribute from the ModRM byte, and it replaces the first
        // one. Later steps depend on that: in x86, f6 takes an immediate when the reg field is 0
        // and none when it is 2.
        if (group_of(insn->attribute) != 0) {
            insn->attribute =
                group_attribute(insn->modrm.byte(0), prefix_column(insn), insn->attribute);
            if (has_vex(insn) && (insn->attribute & attribute_vex_allowed) == 0) {
                return reject(insn);
            }
        }
    }
    // Tested after the group lookup, since the flag may come from the group member. It sets 8
    // whatever the prefixes chose.
    if (insn->long_mode && (insn->attribute & attribute_default_64) != 0) {
        insn->operand_size = 8;
    }
    // Marked parsed even when the opcode has no ModRM; byte_count 0 then tells the SIB and
    // displacement steps so, as a value of 0 is also a valid ModRM byte.
    insn->modrm.parsed = 1;
    return decode_ok;
}

int decode_sib(decoded_instruction* insn) {
    if (insn->sib.parsed) {
        return decode_ok;
    }
    if (const int r = decode_modrm_byte(insn); r != decode_ok) {
        return r;
    }
    const std::uint8_t modrm = insn->modrm.byte(0);
    // A SIB byte follows only a memory operand with rm 4, and never with 16-bit addressing, where
    // rm 4 is an ordinary register form.
    if (insn->modrm.byte_count != 0 && insn->address_size != 2 && (modrm >> 6) != 3 &&
        (modrm & 7) == 4) {
        if (const int r = read_field(insn, &insn->sib, 1, extension::zero); r != decode_ok) {
            return r;
        }
    }
    insn->sib.parsed = 1;
    return decode_ok;
}

int decode_displacement(decoded_instruction* insn) {
    if (insn->displacement.parsed) {
        return decode_ok;
    }
    if (const int r = decode_sib(insn); r != decode_ok) {
        return r;
    }
    const std::uint8_t modrm = insn->modrm.byte(0);
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7u;
    unsigned count = 0;
    if (insn->modrm.byte_count != 0 && mod != 3) {
        if (mod == 1) {
            count = 1;
        } else if (insn->address_size == 2) {
            // In 16-bit addressing mod 0 with rm 6 is a bare 2-byte address, with no base
            // register.
            count = mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
        } else {
            // Without a SIB byte the field is zero, so its base is 0 and cannot match 5. With
            // ModRM 04 and SIB 25, mod is 0 and the base is 5, so four bytes follow.
            const unsigned sib_base = insn->sib.byte(0) & 7u;
            count = mod == 2 || (mod == 0 && (rm == 5 || sib_base == 5)) ? 4 : 0;
        }
    }
    if (count != 0) {
        if (const int r = read_field(insn, &insn->displacement, count); r != decode_ok) {
            return r;
        }
    }
    insn->displacement.parsed = 1;
    return decode_ok;
}

namespace {

// A value of `size` bytes (2 or 4, or 8 split in two when `allow_quad`; 4 bytes of an 8-byte
// size otherwise), as the operand or address size gives it.
[[nodiscard]] int read_sized(decoded_instruction* insn, std::uint8_t size, bool allow_quad) {
    // The quad form serves full-size immediates and memory offsets. Other immediates stay at four
    // bytes for 8-byte operands, and read_field's sign extension applies to them.
    switch (size) {
    case 2:
        return read_field(insn, &insn->immediate, 2);
    case 4:
        return read_field(insn, &insn->immediate, 4);
    case 8:
        return allow_quad ? read_quad(insn, &insn->immediate, &insn->second_immediate)
                          : read_field(insn, &insn->immediate, 4);
    default:
        return decode_bytes_exhausted;
    }
}

// An offset of operand size, then the selector (not signed).
[[nodiscard]] int read_far_pointer(decoded_instruction* insn) {
    if (insn->operand_size != 2 && insn->operand_size != 4) {
        return decode_bytes_exhausted;
    }
    const int r = read_field(insn, &insn->immediate, insn->operand_size);
    return r != decode_ok ? r : read_field(insn, &insn->second_immediate, 2, extension::zero);
}

[[nodiscard]] int read_immediate(decoded_instruction* insn, immediate_kind kind) {
    switch (kind) {
    case immediate_kind::none:
        return decode_ok;
    case immediate_kind::byte:
        return read_field(insn, &insn->immediate, 1);
    case immediate_kind::word:
        return read_field(insn, &insn->immediate, 2);
    case immediate_kind::dword:
        return read_field(insn, &insn->immediate, 4);
    case immediate_kind::qword:
        return read_quad(insn, &insn->immediate, &insn->second_immediate);
    case immediate_kind::far_pointer:
        return read_far_pointer(insn);
    case immediate_kind::operand_capped:
        return read_sized(insn, insn->operand_size, false);
    case immediate_kind::operand_full:
        return read_sized(insn, insn->operand_size, true);
    }
    return decode_ok;
}

// Kinds whose second field is owned by the immediate itself.
[[nodiscard]] bool fills_second_immediate(immediate_kind kind) {
    return kind == immediate_kind::qword || kind == immediate_kind::far_pointer ||
           kind == immediate_kind::operand_full;
}

} // namespace

// Fields are marked parsed only once read in full, so a step that failed fails again when run
// a second time instead of reporting success.
int decode_immediates(decoded_instruction* insn) {
    if (insn->immediate.parsed) {
        return decode_ok;
    }
    if (const int r = decode_displacement(insn); r != decode_ok) {
        return r;
    }
    // A memory offset is sized by the address, not the operand: in 64-bit code it takes eight
    // bytes, or four after an address-size prefix. It uses both immediate fields, so no further
    // immediate is read.
    if ((insn->attribute & attribute_memory_offset) != 0) {
        if (const int r = read_sized(insn, insn->address_size, true); r != decode_ok) {
            return r;
        }
        insn->second_immediate.parsed = 1;
        insn->immediate.parsed = 1;
        return decode_ok;
    }
    const immediate_kind kind = immediate_of(insn->attribute);
    if (const int r = read_immediate(insn, kind); r != decode_ok) {
        return r;
    }
    // The extra byte follows the first immediate, as in ENTER, which has a 2-byte frame size and
    // then a 1-byte nesting level.
    if (kind != immediate_kind::none && (insn->attribute & attribute_second_immediate) != 0) {
        if (const int r = read_field(insn, &insn->second_immediate, 1); r != decode_ok) {
            return r;
        }
        insn->second_immediate.parsed = 1;
    }
    if (fills_second_immediate(kind)) {
        insn->second_immediate.parsed = 1;
    }
    insn->immediate.parsed = 1;
    return decode_ok;
}

int decode_length(decoded_instruction* insn) {
    // Zero can stand for "not decoded" because a finished instruction has consumed at least its
    // opcode byte.
    if (insn->length != 0) {
        return decode_ok;
    }
    if (const int r = decode_immediates(insn); r != decode_ok) {
        return r;
    }
    // Counted from `start`, so a caller can add it to the instruction pointer to skip a tag too: a
    // 5-byte tag before a 2-byte instruction gives 7.
    insn->length = static_cast<std::uint8_t>(insn->cursor - insn->start);
    return decode_ok;
}

int decode_instruction(decoded_instruction* insn, const std::uint8_t* bytes,
                       std::size_t window_length, int mode) {
    const bool long_mode = mode == decode_mode_64 || mode == decode_mode_loader;
    // Clearing the record matters when it is reused: a length or parsed flag left from an earlier
    // instruction would make the steps return at once with old results.
    decoder_init(insn, bytes, window_length, long_mode ? 1 : 0);
    if (const int r = decode_length(insn); r != decode_ok) {
        return r;
    }
    const bool complete = insn->opcode.parsed && insn->modrm.parsed && insn->sib.parsed &&
                          insn->displacement.parsed && insn->immediate.parsed;
    return complete ? decode_ok : decode_invalid;
}

} // namespace boot
