// The decoder beside Zydis, an independent decoder used as a black box: on random and
// structured windows and on the code of real binaries, both must agree on the length, ModRM,
// SIB, displacement and immediates. Where they differ, the difference must fall in one of the
// named classes where this decoder deliberately departs from hardware; any other is a fault.
//
// DECODER_DIFFERENTIAL_WINDOWS sets the number of random windows per mode and generator;
// DECODER_REAL_BINARIES (colon-separated) adds binaries to walk.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "boot/confidential/decoder.h"
#include "tests/unit/opcode_index_environment.h"
#include "tools/elf64.h"

namespace boot {
namespace {

using bytes = std::vector<std::uint8_t>;

// The parts that both decoders report, in one form.
struct parts {
    // Both ours_parts and zydis_parts fill this struct and the default comparison checks every
    // member, so an absent field must have one agreed form: -1 for ModRM and SIB, because 0 is a
    // real byte value, and size 0 with value 0 for the others.
    int length = 0;
    int modrm = -1; // -1: none
    int sib = -1;
    int displacement_size = 0; // bytes; a memory offset counts as a displacement
    std::uint64_t displacement = 0;
    int immediate_size[2]{};
    std::uint64_t immediate[2]{};

    bool operator==(const parts&) const = default;
};

// Keeps the low `size` bytes, so a one-byte -128 becomes 0x80. Size 0 gives 0, which makes absent
// fields compare equal. Sizes from 8 up return early because shifting a 64-bit value by 64 is
// undefined.
std::uint64_t masked(std::uint64_t v, int size) {
    return size >= 8 ? v : v & ((std::uint64_t{1} << (8 * size)) - 1);
}

// The decoder may hold a value sign-extended to 32 bits (the byte 80 can read as -128). Cutting it
// to the bytes really encoded gives the same raw bits that zydis_parts extracts.
std::uint64_t field_bits(const decoded_field& f) {
    return masked(static_cast<std::uint32_t>(f.value), f.byte_count);
}

parts ours_parts(const decoded_instruction& insn) {
    parts p;
    p.length = insn.length;
    // byte_count tells whether the field was present; the value alone cannot, since a ModRM byte
    // of 0 is legal.
    p.modrm = insn.modrm.byte_count ? insn.modrm.byte(0) : -1;
    p.sib = insn.sib.byte_count ? insn.sib.byte(0) : -1;
    p.displacement_size = insn.displacement.byte_count;
    p.displacement = field_bits(insn.displacement);
    // A 64-bit value arrives as two four-byte halves, the low one first: 48 b8 01..08 gives
    // 0x04030201 and 0x08070605, joined to 0x0807060504030201. Other pairs, such as the 4+2 bytes
    // of a far pointer, stay two separate immediates.
    const bool quad = insn.immediate.byte_count == 4 && insn.second_immediate.byte_count == 4;
    const std::uint64_t joined =
        field_bits(insn.immediate) | (field_bits(insn.second_immediate) << 32);
    // The decoder keeps a memory offset (opcodes a0-a3) in its immediate fields, while Zydis
    // reports it as a displacement. It is moved here and the immediates stay empty; otherwise
    // every such instruction would count as a difference.
    if ((insn.attribute & attribute_memory_offset) != 0) {
        p.displacement_size = insn.immediate.byte_count + insn.second_immediate.byte_count;
        p.displacement = quad ? joined : field_bits(insn.immediate);
    } else if (quad) {
        p.immediate_size[0] = 8;
        p.immediate[0] = joined;
    } else {
        p.immediate_size[0] = insn.immediate.byte_count;
        p.immediate[0] = field_bits(insn.immediate);
        p.immediate_size[1] = insn.second_immediate.byte_count;
        p.immediate[1] = field_bits(insn.second_immediate);
    }
    return p;
}

parts zydis_parts(const ZydisDecodedInstruction& z) {
    parts p;
    p.length = z.length;
    // Zydis gives ModRM split into its bit fields, so the byte is rebuilt: mod 3, reg 0, rm 1
    // gives 0xc1. The attribute must be tested first, because an absent ModRM would otherwise look
    // like the byte 00.
    p.modrm = (z.attributes & ZYDIS_ATTRIB_HAS_MODRM)
                  ? z.raw.modrm.mod << 6 | z.raw.modrm.reg << 3 | z.raw.modrm.rm
                  : -1;
    p.sib = (z.attributes & ZYDIS_ATTRIB_HAS_SIB)
                ? z.raw.sib.scale << 6 | z.raw.sib.index << 3 | z.raw.sib.base
                : -1;
    // Zydis gives sizes in bits and the displacement as a signed value; dividing and masking bring
    // both to the form of ours_parts.
    p.displacement_size = z.raw.disp.size / 8;
    p.displacement = masked(static_cast<std::uint64_t>(z.raw.disp.value), p.displacement_size);
    for (int i = 0; i < 2; ++i) {
        p.immediate_size[i] = z.raw.imm[i].size / 8;
        p.immediate[i] = masked(z.raw.imm[i].value.u, p.immediate_size[i]);
    }
    return p;
}

// The prefix bytes at the start of a window, as hardware reads them: legacy prefixes and REX.
struct prefix_scan {
    // A repeated prefix counts once, because the decoder's limit of four is on different prefixes.
    unsigned distinct_legacy = 0;
    bool rex_before_prefix = false; // a REX byte followed by a further prefix
    unsigned hardware_column = 0;   // F2/F3 (the last of them) outrank 66 as mandatory prefix
    // Index of the first byte that is neither a legacy prefix nor REX; equal to the window size if
    // there is none.
    std::size_t opcode_at = 0;
};

// Asks the decoder's own table, so scan_prefixes and the decoder share one notion of which bytes
// are legacy prefixes.
bool is_legacy(std::uint8_t b) {
    return is_legacy_prefix(prefix_of(primary_attribute_table.entry[b]));
}

// Walks the leading prefixes without using the decode result, so that classify can set hardware's
// reading beside the decoder's. For 66 f2 48 0f 10 in long mode it finds two distinct prefixes,
// column 3, a well-placed REX and opcode_at 3.
prefix_scan scan_prefixes(const bytes& w, bool long_mode) {
    prefix_scan s;
    bool seen[256]{};
    bool operand_size = false;
    bool rex_pending = false;
    std::size_t i = 0;
    for (; i < w.size(); ++i) {
        const std::uint8_t b = w[i];
        // Bytes 40-4f are REX in long mode only; in 32-bit code they are INC and DEC, and so end
        // the scan.
        const bool rex = long_mode && (b & 0xf0) == 0x40;
        if (!is_legacy(b) && !rex) {
            break;
        }
        // Reached only if the byte after a REX is again a prefix or a REX. A REX directly before
        // the opcode leaves the loop first and is not flagged.
        if (rex_pending) {
            s.rex_before_prefix = true;
        }
        rex_pending = rex;
        if (rex) {
            continue;
        }
        if (!seen[b]) {
            seen[b] = true;
            ++s.distinct_legacy;
        }
        // The later of f2 and f3 overwrites the earlier one. 66 is remembered apart, because its
        // place among the prefixes does not matter: it counts only if neither f2 nor f3 occurs.
        if (b == 0xf3 || b == 0xf2) {
            s.hardware_column = b == 0xf3 ? 2 : 3;
        }
        operand_size = operand_size || b == 0x66;
    }
    if (s.hardware_column == 0 && operand_size) {
        s.hardware_column = 1;
    }
    s.opcode_at = i;
    return s;
}

// Classes of deliberate departure from hardware, tried in this order.
enum class departure {
    // The numeric values index the array in departure_name, so a new class needs its name at the
    // same position there. They are also the map keys, so reports list the classes in this order.
    emulation_prefix,
    more_than_four_prefixes,
    rex_not_before_opcode,
    last_prefix_chooses_column,
    stray_prefix_on_two_byte_opcode,
    hint_nop_or_ud0_without_modrm,
    control_register_move,
    invalid_in_64_bit_mode,
    undefined_group_member,
    vex_legality_not_checked,
    fma4_absent,
    knights_corner_absent,
    key_locker_absent,
    xop,
    sse4a,
    amd_3dnow_reporting,
    lock_placement,
    unexplained,
};

const char* departure_name(departure d) {
    static const char* const names[] = {
        "emulation prefix",
        "more than four prefixes",
        "REX not directly before the opcode",
        "last prefix chooses the column",
        "stray prefix on a two-byte opcode",
        "hint NOP or UD0 without ModRM",
        "MOV to or from a control register",
        "opcode invalid in 64-bit mode",
        "undefined group member",
        "no VEX/EVEX legality check",
        "FMA4 absent",
        "Knights Corner absent",
        "Key Locker absent",
        "XOP",
        "SSE4a",
        "3DNow! reporting",
        "LOCK placement",
        "UNEXPLAINED",
    };
    return names[static_cast<int>(d)];
}

// The prefix-variant entry of column none whose column table has nothing for the opcode: the
// prefix is ignored by hardware but selects an empty entry here.
bool column_entry_missing(const decoded_instruction& insn) {
    // Column 0 means that no mandatory prefix applies, so nothing can be missing. VEX-encoded
    // instructions and one-byte opcodes are not looked up through these prefix columns and are
    // left to other classes.
    const unsigned column = prefix_column(&insn);
    if (column == 0 || insn.vex.byte_count != 0 || insn.opcode.byte_count < 2) {
        return false;
    }
    // The last opcode byte is the index within its map, and the bytes before it name the map: 0f
    // a2 is entry a2 of the 0f map, 0f 38 f2 is entry f2 of the 0f 38 map.
    const unsigned last = insn.opcode.byte(insn.opcode.byte_count - 1);
    const unsigned escape = insn.opcode.byte_count == 2   ? escape_0f
                            : insn.opcode.byte(1) == 0x38 ? escape_0f38
                                                          : escape_0f3a;
    const opcode_attribute row = escape << attribute_escape_shift;
    const opcode_attribute plain = escape_attribute(static_cast<std::uint8_t>(last), 0, row);
    // First form: the opcode's own entry varies by prefix, but the entry for the prefix in use is
    // empty.
    if ((plain & attribute_prefix_variant) != 0 &&
        escape_attribute(static_cast<std::uint8_t>(last), column, row) == 0) {
        return true;
    }
    // Second form, one level down: the opcode leads to a group, the chosen member varies by
    // prefix, and the group has no table for this column. Without a group or a ModRM byte there is
    // no member to look at.
    if (group_of(plain) == 0 || insn.modrm.byte_count == 0) {
        return false;
    }
    const auto* none_table = group_table_index[group_of(plain)][0];
    // Bits 3 to 5 of ModRM choose the group member: 0xd0 gives member 2.
    const unsigned reg = (insn.modrm.byte(0) >> 3) & 7;
    // The null test must come first, as a group may lack a table for column none.
    return none_table != nullptr && (none_table->member[reg] & attribute_prefix_variant) != 0 &&
           group_table_index[group_of(plain)][column] == nullptr;
}

// Repeats the table lookup for the decoded opcode and tells whether it ends in a group whose
// member, chosen by ModRM, is empty in the table for column none. VEX-encoded instructions give
// false and fall to their own class at the end of classify.
bool member_undefined(const decoded_instruction& insn) {
    if (insn.modrm.byte_count == 0) {
        return false;
    }
    const unsigned last = insn.opcode.byte(insn.opcode.byte_count - 1);
    opcode_attribute a = primary_attribute_table.entry[insn.opcode.byte(0)];
    if (insn.vex.byte_count != 0) {
        return false;
    }
    if (insn.opcode.byte_count > 1) {
        const unsigned escape = insn.opcode.byte_count == 2   ? escape_0f
                                : insn.opcode.byte(1) == 0x38 ? escape_0f38
                                                              : escape_0f3a;
        a = escape_attribute(static_cast<std::uint8_t>(last), prefix_column(&insn),
                             escape << attribute_escape_shift);
    }
    const unsigned g = group_of(a);
    if (g == 0) {
        return false;
    }
    const auto* table = group_table_index[g][0];
    return table != nullptr && table->member[(insn.modrm.byte(0) >> 3) & 7] == 0;
}

departure classify(const bytes& w, bool long_mode, const decoded_instruction& ours,
                   const ZydisDecodedInstruction* z) {
    // Must come first: after an emulation prefix the scan below would stop at its UD2 and describe
    // those bytes instead of the instruction behind them. The first class that fits wins
    // throughout, so moving a test changes the counts of the classes after it.
    if (ours.emulation_prefix_length != 0) {
        return departure::emulation_prefix;
    }
    const prefix_scan s = scan_prefixes(w, long_mode);
    // The decoder holds four different prefixes and takes a fifth as the opcode, so from there on
    // the two decoders read different instructions.
    if (s.distinct_legacy > 4) {
        return departure::more_than_four_prefixes;
    }
    if (s.rex_before_prefix) {
        return departure::rex_not_before_opcode;
    }
    // With f3 66 hardware takes column 2 for f3, while this decoder goes by the last prefix, 66,
    // and takes column 1. VEX and EVEX carry the column in their own bits, so the legacy prefixes
    // do not decide it there.
    if (ours.vex.byte_count == 0 && prefix_column(&ours) != s.hardware_column) {
        return departure::last_prefix_chooses_column;
    }
    const std::size_t at = s.opcode_at;
    // Reads the window relative to the opcode found by the scan. Past the end it gives -1, which
    // equals no opcode byte, so a short window neither matches by accident nor reads out of range.
    const auto op = [&](std::size_t k) -> int { return at + k < w.size() ? w[at + k] : -1; };
    if (op(0) == 0x0f && ours.vex.byte_count == 0) {
        const int second = op(1);
        if (second == 0x19 || second == 0x1d || second == 0xff) {
            return departure::hint_nop_or_ud0_without_modrm;
        }
        // Hardware treats the operand of a move to or from a control or debug register as a
        // register whatever mod says, so a mod below 3 brings no SIB or displacement there.
        if (second >= 0x20 && second <= 0x26) {
            return departure::control_register_move;
        }
    }
    // Extensions the tables leave out, as the reference names them.
    if (z != nullptr && z->encoding == ZYDIS_INSTRUCTION_ENCODING_XOP) {
        return departure::xop; // TBM is XOP-encoded too
    }
    // Without an instruction from Zydis there is no extension to go by; the remaining classes rest
    // on the window and on this decoder's result.
    if (z != nullptr) {
        switch (z->meta.isa_ext) {
        case ZYDIS_ISA_EXT_FMA4:
            return departure::fma4_absent;
        case ZYDIS_ISA_EXT_KNC:
        case ZYDIS_ISA_EXT_KNCE:
        case ZYDIS_ISA_EXT_KNCV:
            return departure::knights_corner_absent;
        case ZYDIS_ISA_EXT_KEYLOCKER:
        case ZYDIS_ISA_EXT_KEYLOCKER_WIDE:
            return departure::key_locker_absent;
        case ZYDIS_ISA_EXT_XOP:
            return departure::xop;
        case ZYDIS_ISA_EXT_SSE4A:
            return departure::sse4a;
        case ZYDIS_ISA_EXT_AMD3DNOW:
            return departure::amd_3dnow_reporting;
        default:
            break;
        }
    }
    if (column_entry_missing(ours)) {
        return departure::stray_prefix_on_two_byte_opcode;
    }
    // One-byte opcodes that 64-bit mode removed, such as 06 (PUSH ES), 9a (far call) and ea (far
    // jump). 62, c4 and c5 are not listed because in 64-bit mode they start EVEX and VEX prefixes.
    if (long_mode && ours.vex.byte_count == 0 && ours.opcode.byte_count == 1) {
        static const std::uint8_t invalid[] = {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f,
                                               0x27, 0x2f, 0x37, 0x3f, 0x60, 0x61, 0x82,
                                               0x9a, 0xce, 0xd4, 0xd5, 0xd6, 0xea};
        for (std::uint8_t b : invalid) {
            if (ours.opcode.byte(0) == b) {
                return departure::invalid_in_64_bit_mode;
            }
        }
    }
    if (member_undefined(ours)) {
        return departure::undefined_group_member;
    }
    // Takes whatever VEX and EVEX cases no earlier class claimed, so it has to stay behind all the
    // more specific tests.
    if (ours.vex.byte_count != 0) {
        return departure::vex_legality_not_checked;
    }
    return departure::unexplained;
}

class differential {
  public:
    // One object serves one mode. Its counters grow with every compare, and report and unexplained
    // read them after the last window.
    explicit differential(bool long_mode) : long_mode_(long_mode) {
        ZydisDecoderInit(&zydis_,
                         long_mode ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         long_mode ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    }

    // Decodes one window with both; returns the length to step by when walking code.
    std::size_t compare(const bytes& w) {
        // Every window ends in one of three counts: agreed_, rejected_here_accepted_ (Zydis calls
        // the bytes invalid, this decoder takes them) or departures_ (any other difference).
        ++windows_;
        decoded_instruction insn{};
        const int r = decode_instruction(&insn, w.data(), w.size(), long_mode_ ? 1 : 0);
        ZydisDecodedInstruction z;
        // The null context asks Zydis for the instruction alone without its operands, which is all
        // that zydis_parts reads.
        const ZyanStatus st =
            ZydisDecoderDecodeInstruction(&zydis_, nullptr, w.data(), w.size(), &z);
        const bool z_ok = ZYAN_SUCCESS(st);
        // Running out of bytes and running past 15 bytes are one case here, because this decoder
        // caps its window at 15 and reports both as an exhausted window.
        const bool z_short =
            st == ZYDIS_STATUS_NO_MORE_DATA || st == ZYDIS_STATUS_INSTRUCTION_TOO_LONG;
        if (!z_ok && !z_short) {
            // Accepting what hardware rejects is deliberate: nothing to compare, but say why.
            if (r == decode_ok) {
                // A misplaced LOCK is known from the status Zydis returns, so it is named here;
                // classify has no test for it. Null is passed because a failed Zydis decode leaves
                // no instruction to inspect.
                ++rejected_here_accepted_[st == ZYDIS_STATUS_ILLEGAL_LOCK
                                              ? departure::lock_placement
                                              : classify(w, long_mode_, insn, nullptr)];
            } else {
                ++agreed_;
            }
            // After a rejected window the walk moves on by one byte, so it keeps making progress.
            return r == decode_ok ? insn.length : 1;
        }
        // Both must succeed before the parts are compared, as neither result is meaningful after a
        // failure.
        if (z_ok && r == decode_ok && ours_parts(insn) == zydis_parts(z)) {
            ++agreed_;
            return insn.length;
        }
        // Any failure of this decoder counts as agreement when Zydis ran short; the error code is
        // not compared.
        if (z_short && r != decode_ok) {
            ++agreed_;
            return 1;
        }
        // Three cases remain: both accept but the parts differ, Zydis alone accepts, or Zydis runs
        // short where this decoder accepts. In the last one `z` holds no instruction, hence the
        // null.
        const departure d = classify(w, long_mode_, insn, z_ok ? &z : nullptr);
        ++departures_[d];
        // Six examples per class are kept, so a frequent departure neither floods the report nor
        // piles up strings over millions of windows.
        if ((d == departure::unexplained || show_all_) && examples_[d].size() < 6) {
            std::ostringstream o;
            o << (long_mode_ ? "64:" : "32:");
            for (std::uint8_t b : w) {
                char h[4];
                std::snprintf(h, sizeof h, " %02x", b);
                o << h;
            }
            // The casts matter: Zydis stores the length in a single byte, which a stream would
            // print as a character.
            o << "  ours r=" << r << " len=" << int(insn.length) << " zydis st=" << std::hex << st
              << std::dec << " len=" << int(z_ok ? z.length : 0);
            examples_[d].push_back(o.str());
        }
        // Where Zydis has a length it leads, so that a walk through real code stays on hardware's
        // instruction boundaries after a deliberate departure.
        return z_ok ? z.length : r == decode_ok ? insn.length : 1;
    }

    void report(const std::string& what) const {
        std::printf("%s (%s): %llu windows, %llu agree\n", what.c_str(),
                    long_mode_ ? "64-bit" : "32-bit", windows_, agreed_);
        for (const auto& [d, n] : departures_) {
            std::printf("    %-36s %llu\n", departure_name(d), n);
            if (const auto it = examples_.find(d); it != examples_.end()) {
                for (const auto& e : it->second) {
                    std::printf("        %s\n", e.c_str());
                }
            }
        }
        std::printf("  accepted here, rejected by Zydis:\n");
        // Here an unexplained class is printed as just another invalid encoding: accepting what
        // Zydis rejects does not fail the tests.
        for (const auto& [d, n] : rejected_here_accepted_) {
            std::printf("    %-36s %llu\n",
                        d == departure::unexplained ? "other invalid encoding" : departure_name(d),
                        n);
        }
    }

    // Counts real differences only, not the entries of rejected_here_accepted_. The lookup uses
    // find because operator[] would insert an entry and cannot be called on a const map.
    unsigned long long unexplained() const {
        const auto it = departures_.find(departure::unexplained);
        return it == departures_.end() ? 0 : it->second;
    }

  private:
    bool long_mode_;
    ZydisDecoder zydis_{};
    unsigned long long windows_ = 0;
    unsigned long long agreed_ = 0;
    std::map<departure, unsigned long long> rejected_here_accepted_;
    std::map<departure, unsigned long long> departures_;
    std::map<departure, std::vector<std::string>> examples_;
    // DECODER_DIFFERENTIAL_EXAMPLES shows examples of every class, not just unexplained ones.
    bool show_all_ = std::getenv("DECODER_DIFFERENTIAL_EXAMPLES") != nullptr;
};

// Unset gives a million windows. Text that does not start with a number reads as 0, and the loops
// then run no windows at all.
unsigned long long window_count() {
    const char* v = std::getenv("DECODER_DIFFERENTIAL_WINDOWS");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

TEST(decoder_differential, random_windows) {
    for (bool long_mode : {false, true}) {
        differential diff(long_mode);
        // Fixed seeds, one per mode, make every run try the same windows, so a failure can be
        // repeated.
        std::mt19937_64 random(long_mode ? 64 : 32);
        bytes w(max_instruction_length);
        for (unsigned long long i = 0, n = window_count(); i < n; ++i) {
            for (auto& b : w) {
                b = static_cast<std::uint8_t>(random());
            }
            diff.compare(w);
        }
        diff.report("random windows");
        EXPECT_EQ(diff.unexplained(), 0u);
    }
}

// Instructions built field by field: a subset of prefixes, REX, then a one-byte, escaped, VEX
// or EVEX opcode of every map and column, followed by random ModRM, SIB, displacement and
// immediate bytes.
bytes structured_window(std::mt19937_64& random, bool long_mode) {
    // These are all eleven legacy prefixes: operand size, the two repeats, LOCK, the six segment
    // overrides and address size.
    static const std::uint8_t legacy[] = {0x66, 0xf3, 0xf2, 0xf0, 0x2e, 0x3e,
                                          0x26, 0x64, 0x65, 0x36, 0x67};
    bytes w;
    // Zero to three prefixes, possibly repeated, so a built window does not start with more than
    // four different ones on purpose; random_windows leaves that to chance.
    const unsigned prefix_count = random() % 4;
    for (unsigned i = 0; i < prefix_count; ++i) {
        w.push_back(legacy[random() % std::size(legacy)]);
    }
    // Half of the long-mode windows get a REX, placed directly before the opcode where hardware
    // honours it. The low four bits are random, so W, R, X and B all vary.
    if (long_mode && random() % 2) {
        w.push_back(static_cast<std::uint8_t>(0x40 | (random() & 15)));
    }
    const std::uint8_t opcode = static_cast<std::uint8_t>(random());
    // The two-bit field by which VEX and EVEX name their mandatory prefix: 0 none, 1 for 66, 2 for
    // f3, 3 for f2.
    const std::uint8_t pp = random() % 4;
    // In 32-bit code a VEX/EVEX prefix needs the top bits of its next byte set.
    const std::uint8_t top = long_mode ? 0 : 0xc0;
    switch (random() % 7) {
    case 0:
        w.push_back(opcode);
        break;
    case 1:
        w.insert(w.end(), {0x0f, opcode});
        break;
    case 2:
        w.insert(w.end(), {0x0f, 0x38, opcode});
        break;
    case 3:
        w.insert(w.end(), {0x0f, 0x3a, opcode});
        break;
    case 4: // two-byte VEX
        // 0x7c keeps a random vvvv and L, and 0x80 sets the inverted R bit. A draw of 0x48 with pp
        // 1 gives 0xc9. The elements of a braced list are evaluated from left to right, so the
        // sequence of draws is fixed.
        w.insert(w.end(),
                 {0xc5, static_cast<std::uint8_t>((random() & 0x7c) | top | 0x80 | pp), opcode});
        break;
    case 5: { // three-byte VEX, maps 1-3
        const std::uint8_t map = 1 + random() % 3;
        // The top three bits hold the inverted R, X and B, the low five the map. The next byte
        // keeps W, vvvv and L random above pp.
        w.insert(w.end(), {0xc4, static_cast<std::uint8_t>((random() & 0xe0) | top | map),
                           static_cast<std::uint8_t>((random() & 0xfc) | pp), opcode});
        break;
    }
    default: { // EVEX, maps 1, 2, 3, 5, 6
        static const std::uint8_t maps[] = {1, 2, 3, 5, 6};
        const std::uint8_t map = maps[random() % std::size(maps)];
        // The first payload byte holds the map in its low bits with bit 3 clear. In the second,
        // 0x04 is the bit that EVEX requires to be set; without it the bytes would be no valid
        // EVEX prefix.
        w.insert(w.end(), {0x62, static_cast<std::uint8_t>((random() & 0xf0) | top | map),
                           static_cast<std::uint8_t>((random() & 0xf8) | 0x04 | pp),
                           static_cast<std::uint8_t>(random()), opcode});
        break;
    }
    }
    // The longest head is three prefixes, a REX and five EVEX bytes, nine in all, so at least six
    // random bytes follow for ModRM, SIB, displacement and immediates.
    while (w.size() < max_instruction_length) {
        w.push_back(static_cast<std::uint8_t>(random()));
    }
    return w;
}

TEST(decoder_differential, structured_instructions) {
    for (bool long_mode : {false, true}) {
        differential diff(long_mode);
        std::mt19937_64 random(long_mode ? 6464 : 3232);
        for (unsigned long long i = 0, n = window_count(); i < n; ++i) {
            diff.compare(structured_window(random, long_mode));
        }
        diff.report("structured instructions");
        EXPECT_EQ(diff.unexplained(), 0u);
    }
}

// The executable sections of an ELF file, 32-bit or 64-bit.
std::vector<bytes> code_sections(const std::string& path, bool* is_64) {
    // Returns an empty list for a file that is too short or not ELF, and then leaves `is_64`
    // untouched, so the caller has to initialise it.
    std::vector<bytes> out;
    const bytes file = tools::read_file(path);
    // 0x34 is the size of a 32-bit ELF header, so the header fields read below lie inside the
    // file. The magic is split into two literals because E is a hex digit and would otherwise be
    // taken into the \x7f escape.
    if (file.size() < 0x34 || std::memcmp(file.data(),
                                          "\x7f"
                                          "ELF",
                                          4) != 0) {
        return out;
    }
    *is_64 = file[4] == 2;
    if (*is_64) {
        const tools::elf64_file elf(file, path);
        for (const auto& s : elf.sections()) {
            // A NOBITS section occupies no bytes in the file, so there is nothing to walk.
            if ((s.flags & tools::elf_section_flag_exec) && s.type != tools::elf_section_nobits) {
                out.push_back(elf.section_bytes(s));
            }
        }
        return out;
    }
    // Little-endian reads without bounds checks; the callers must make sure that the offset fits.
    // The result is unsigned so that u32 can shift the upper half by 16 without signed overflow.
    auto u16 = [&](std::size_t at) { return std::uint32_t(file[at] | file[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Offset, entry size and entry count of the section header table, at their places in a 32-bit
    // ELF header.
    const std::uint32_t table = u32(0x20);
    const std::uint32_t entry_size = u16(0x2e);
    const std::uint32_t count = u16(0x30);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Computed in size_t, so that a large index times entry size does not wrap in 32 bits and
        // pass the check below.
        const std::size_t at = table + std::size_t{i} * entry_size;
        // A 32-bit section header takes 0x28 bytes. A table that runs off the file ends the loop,
        // and the sections found so far are kept.
        if (at + 0x28 > file.size()) {
            break;
        }
        const std::uint32_t flags = u32(at + 8), offset = u32(at + 0x10), size = u32(at + 0x14);
        // Flag 4 marks executable sections and type 8 is NOBITS. The sum is taken in size_t, so an
        // offset near 4 GiB cannot wrap round and look valid.
        if ((flags & 4) && u32(at + 4) != 8 && std::size_t{offset} + size <= file.size()) {
            out.emplace_back(file.begin() + offset, file.begin() + offset + size);
        }
    }
    return out;
}

std::vector<std::string> real_binaries() {
    std::vector<std::string> paths = {"/lib/x86_64-linux-gnu/libc.so.6",
                                      "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                                      "/usr/bin/qemu-system-x86_64", "/usr/lib32/libc.so.6"};
    // Our own image's loader and the test kernel, when the build has them.
    std::string extra = OWN_BINARIES;
    if (const char* more = std::getenv("DECODER_REAL_BINARIES")) {
        extra = extra + ":" + more;
    }
    std::stringstream list(extra);
    for (std::string p; std::getline(list, p, ':');) {
        // Doubled colons or a colon at the start give empty pieces, which are not paths.
        if (!p.empty()) {
            paths.push_back(p);
        }
    }
    return paths;
}

TEST(decoder_differential, real_binaries) {
    int walked = 0;
    for (const std::string& path : real_binaries()) {
        // The list names files that a given machine may not have; those are skipped, and the final
        // check on `walked` demands that at least one was there.
        if (!std::ifstream(path)) {
            continue;
        }
        bool is_64 = false;
        const std::vector<bytes> sections = code_sections(path, &is_64);
        // The mode follows the file's class, so code_sections must have run before this object is
        // made.
        differential diff(is_64);
        for (const bytes& code : sections) {
            // A linear walk: each window starts where the last instruction ended. compare returns
            // at least 1, so the loop ends. Near the end of the section the window shrinks, which
            // also exercises instructions cut short.
            for (std::size_t at = 0; at < code.size();) {
                const std::size_t n = std::min(max_instruction_length, code.size() - at);
                at += diff.compare(bytes(code.begin() + at, code.begin() + at + n));
            }
        }
        diff.report(path);
        EXPECT_EQ(diff.unexplained(), 0u) << path;
        ++walked;
    }
    EXPECT_GT(walked, 0);
}

} // namespace
} // namespace boot
