// Opcode attribute words and the tables that hold them: for every opcode byte of the one-byte
// map, the 0F, 0F 38 and 0F 3A maps, the EVEX maps 5 and 6 and the ModRM.reg groups, what the
// instruction decoder must know to find the instruction's length and parts.
#pragma once

#include <cstdint>

namespace boot {

// Bits 0-3 prefix identifier, 4-5 escape identifier, 6-10 group identifier, 11-13 immediate
// kind, then single flags; bits 22-31 are always zero.
using opcode_attribute = std::uint32_t;

inline constexpr opcode_attribute attribute_prefix_mask = 0xfu;
inline constexpr unsigned attribute_escape_shift = 4;
inline constexpr opcode_attribute attribute_escape_mask = 0x3u << attribute_escape_shift;
inline constexpr unsigned attribute_group_shift = 6;
inline constexpr opcode_attribute attribute_group_mask = 0x1fu << attribute_group_shift;
inline constexpr unsigned attribute_immediate_shift = 11;
inline constexpr opcode_attribute attribute_immediate_mask = 0x7u << attribute_immediate_shift;
inline constexpr opcode_attribute attribute_modrm = 1u << 14;
inline constexpr opcode_attribute attribute_default_64 = 1u << 15;
inline constexpr opcode_attribute attribute_second_immediate = 1u << 16;
inline constexpr opcode_attribute attribute_memory_offset = 1u << 17;
inline constexpr opcode_attribute attribute_prefix_variant = 1u << 18;
inline constexpr opcode_attribute attribute_vex_allowed = 1u << 19;
inline constexpr opcode_attribute attribute_vex_only = 1u << 20;
inline constexpr opcode_attribute attribute_evex_only = 1u << 21;
inline constexpr opcode_attribute attribute_defined_bits = (1u << 22) - 1;

// Prefix identifiers. 1-3 double as prefix column numbers; 1-11 are the legacy prefixes.
enum class prefix_kind : std::uint8_t {
    none = 0,
    operand_size = 1,  // 66
    rep = 2,           // F3
    repne = 3,         // F2
    lock = 4,          // F0
    cs = 5,            // 2E
    ds = 6,            // 3E
    es = 7,            // 26
    fs = 8,            // 64
    gs = 9,            // 65
    ss = 10,           // 36
    address_size = 11, // 67
    rex = 12,          // 40-4F
    vex2 = 13,         // C5
    vex3 = 14,         // C4
    evex = 15,         // 62
};

enum class immediate_kind : std::uint8_t {
    none = 0,
    byte = 1,
    word = 2,
    dword = 3,
    qword = 4,
    far_pointer = 5,    // offset of operand size, then a 16-bit selector
    operand_capped = 6, // operand size, at most 4 bytes
    operand_full = 7,   // operand size, up to 8 bytes
};

// Escape identifiers: which map the byte after an escape is looked up in.
inline constexpr unsigned escape_0f = 1;
inline constexpr unsigned escape_0f38 = 2;
inline constexpr unsigned escape_0f3a = 3;

[[nodiscard]] constexpr prefix_kind prefix_of(opcode_attribute a) {
    return static_cast<prefix_kind>(a & attribute_prefix_mask);
}
[[nodiscard]] constexpr unsigned escape_of(opcode_attribute a) {
    return (a & attribute_escape_mask) >> attribute_escape_shift;
}
[[nodiscard]] constexpr unsigned group_of(opcode_attribute a) {
    return (a & attribute_group_mask) >> attribute_group_shift;
}
[[nodiscard]] constexpr immediate_kind immediate_of(opcode_attribute a) {
    return static_cast<immediate_kind>((a & attribute_immediate_mask) >> attribute_immediate_shift);
}
[[nodiscard]] constexpr bool is_legacy_prefix(prefix_kind p) {
    return p >= prefix_kind::operand_size && p <= prefix_kind::address_size;
}

// Every distinct attribute word of the map tables, once. A map table holds a one-byte index into
// it per opcode in place of the word: the maps use a few dozen distinct words, so this keeps the
// twenty tables at a quarter of their size.
inline constexpr unsigned map_attribute_palette_size = 77;
struct attribute_palette {
    opcode_attribute word[map_attribute_palette_size];
};
extern const attribute_palette map_attribute_palette;

// One opcode map for one prefix column; `entry[opcode]` is the opcode's attribute word.
struct opcode_map_table {
    struct palette_indices {
        std::uint8_t index[256];
        [[nodiscard]] opcode_attribute operator[](unsigned opcode) const {
            return map_attribute_palette.word[index[opcode]];
        }
    } entry;
};

// The members of one ModRM.reg group for one prefix column, indexed by ModRM.reg.
struct opcode_group_table {
    opcode_attribute member[8];
};

inline constexpr unsigned prefix_column_count = 4; // none, 66, F3, F2
inline constexpr unsigned escape_row_count = 4;
inline constexpr unsigned vex_map_row_count = 32; // the width of the three-byte VEX map field
inline constexpr unsigned group_row_count = 32;

extern const opcode_map_table primary_attribute_table;

// Run-time addresses of the map and group tables, in uninitialised data: the loader is linked
// without run-time relocations, so no pointer can be stored at build time. An empty slot is
// null. Filled by fill_opcode_table_index before the first decode.
extern const opcode_map_table* escape_table_index[escape_row_count][prefix_column_count];
extern const opcode_map_table* vex_map_table_index[vex_map_row_count][prefix_column_count];
extern const opcode_group_table* group_table_index[group_row_count][prefix_column_count];

// Stores every table address into its index slot. Called by the GHCB set-up each time it has
// mapped the GHCB page; calling it again writes the same addresses.
void fill_opcode_table_index();

// The attribute of the byte after an escape; `attribute` carries the escape identifier. 0 when
// the map or its column has no table.
[[nodiscard]] opcode_attribute escape_attribute(std::uint8_t opcode, unsigned column,
                                                opcode_attribute attribute);

// The attribute of the opcode byte after a VEX or EVEX prefix naming `map` (0-31) with the
// prefix column taken from its pp bits. 0 when the map has no table.
[[nodiscard]] opcode_attribute vex_map_attribute(std::uint8_t opcode, unsigned map,
                                                 unsigned column);

// The attribute of a group member chosen by ModRM.reg: the opcode's own attribute without its
// group identifier, ORed with the member's entry (nothing when the group has no table).
[[nodiscard]] opcode_attribute group_attribute(std::uint8_t modrm, unsigned column,
                                               opcode_attribute attribute);

} // namespace boot
