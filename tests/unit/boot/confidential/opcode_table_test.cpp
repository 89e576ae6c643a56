// Opcode attribute tables: the lookups on known opcodes, the index arrays, and properties that
// span every table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot/confidential/opcode_attribute.h"
#include "tests/unit/opcode_index_environment.h"

namespace boot {
namespace {

// Short names that let the expected values below read like rows of an opcode table. The
// single-letter and F64 names are flags; the I, E and G names fill a numeric field at its shift,
// so two values of the same field must not be combined.
constexpr opcode_attribute M = attribute_modrm;
constexpr opcode_attribute PV = attribute_prefix_variant;
constexpr opcode_attribute VA = attribute_vex_allowed;
constexpr opcode_attribute VO = attribute_vex_only;
constexpr opcode_attribute F64 = attribute_default_64;
constexpr opcode_attribute I1 = static_cast<opcode_attribute>(immediate_kind::byte)
                                << attribute_immediate_shift;
constexpr opcode_attribute I6 = static_cast<opcode_attribute>(immediate_kind::operand_capped)
                                << attribute_immediate_shift;
constexpr opcode_attribute E1 = escape_0f << attribute_escape_shift;
constexpr opcode_attribute E2 = escape_0f38 << attribute_escape_shift;
// Places a group number in its field. Group 0 leaves the field empty, which is why real groups
// count from 1.
constexpr opcode_attribute G(unsigned g) {
    return g << attribute_group_shift;
}

// Column numbers of the mandatory prefixes. The column_names arrays further down list the same
// order and have to change together with it.
constexpr unsigned none = 0, c66 = 1, cf3 = 2, cf2 = 3;
// Builds a ModRM byte in register form with the given reg field and rm 0: reg(2) is 0xc0 | 0x10 =
// 0xd0. Group lookups pick their member by that field, so r must stay below 8.
constexpr std::uint8_t reg(unsigned r) {
    return static_cast<std::uint8_t>(0xc0 | (r << 3));
}

struct lookup_case {
    const char* name;
    opcode_attribute got;
    opcode_attribute expected;
};

// The rows pin down the fallbacks. A legacy lookup leaves the unprefixed column only if the entry
// there has PV: 0F 77 with 66 still yields VA, whereas the VEX lookup of the same byte and prefix
// yields 0. A group lookup drops the group number, keeps the opcode's own bits and adds the
// member's: group 6 member 0 turns M into M | I1. If the prefix has no table of its own, as with
// F2 in group 11, the unprefixed one serves. RDTSCP's 0xf9 has reg field 7.
TEST(opcode_tables, known_lookups) {
    const lookup_case cases[] = {
        {"cpuid", escape_attribute(0xa2, none, E1), 0},
        {"rdtsc", escape_attribute(0x31, none, E1), 0},
        {"0f_01_is_group_11", escape_attribute(0x01, none, E1), G(11) | M},
        {"rdtscp_member", group_attribute(0xf9, none, G(11) | M), M},
        {"popcnt_f3", escape_attribute(0xb8, cf3, E1), M},
        {"0f_b8_without_prefix", escape_attribute(0xb8, none, E1), PV},
        {"0f_71_is_group_16", escape_attribute(0x71, c66, E1), G(16) | M},
        {"shift_imm_66", group_attribute(reg(2), c66, G(16) | M), M | I1 | VA},
        {"shift_imm_none", group_attribute(reg(2), none, G(16) | M), M | I1 | PV},
        {"group_11_f2_slot_empty", group_attribute(reg(5), cf2, G(11) | M), M},
        {"group_11_f3_member", group_attribute(reg(5), cf3, G(11) | M), M},
        {"andn_legacy", escape_attribute(0xf2, none, E2), M | VA | VO},
        {"andn_vex", vex_map_attribute(0xf2, 2, none), M | VA | VO},
        {"escape_to_0f38_in_any_column", escape_attribute(0x38, c66, E1), E2},
        {"vex_map_4_empty", vex_map_attribute(0x10, 4, none), 0},
        {"vex_map_7_empty", vex_map_attribute(0x10, 7, c66), 0},
        {"vex_pp_ignores_prefix_variant", vex_map_attribute(0x10, 1, c66), M | VA},
        {"vex_pp_column_without_entry", vex_map_attribute(0x77, 1, c66), 0},
        {"legacy_column_needs_prefix_variant", escape_attribute(0x77, c66, E1), VA},
        {"vex_group_keeps_group", vex_map_attribute(0x71, 1, c66), G(16) | M},
        {"evex_map_5", vex_map_attribute(0x58, 5, cf3), M | VA | attribute_evex_only},
        {"group_without_table", group_attribute(reg(3), cf2, G(1) | M | I1), M | I1},
        {"member_keeps_opcode_bits", group_attribute(reg(7), none, G(4) | M | I1), M | I1},
        {"member_adds_immediate", group_attribute(reg(0), none, G(6) | M), M | I1},
        {"push_member_default_64", group_attribute(reg(6), none, G(9) | M), M | F64},
        {"escape_row_0_empty", escape_attribute(0x90, none, 0), 0},
    };
    for (const lookup_case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.name;
    }
}

// The sixteen near conditional jumps carry an immediate and the 64-bit default and nothing else;
// in particular they have no ModRM byte.
TEST(opcode_tables, near_conditional_jumps) {
    for (unsigned b = 0x80; b <= 0x8f; ++b) {
        // The message streams the unsigned counter, so it shows a number such as 128; a uint8_t
        // would be printed as a character.
        EXPECT_EQ(escape_attribute(static_cast<std::uint8_t>(b), none, E1), I6 | F64) << b;
    }
}

// Group 23 has no table in the index, as the list of tables further down shows. Every prefix and
// every reg value must therefore fall back to the attributes of 0F BA itself, with the group
// number removed.
TEST(opcode_tables, group_23_members_all_alike) {
    const opcode_attribute bt = escape_attribute(0xba, none, E1);
    EXPECT_EQ(group_of(bt), 23u);
    for (unsigned column = 0; column < prefix_column_count; ++column) {
        for (unsigned r = 0; r < 8; ++r) {
            EXPECT_EQ(group_attribute(reg(r), column, bt), M | I1) << column << " /" << r;
        }
    }
}

// Every table reached through the index arrays, named for messages.
std::vector<std::pair<std::string, const opcode_map_table*>> every_map() {
    const char* column_names[] = {"none", "66", "F3", "F2"};
    // The one-byte map is not part of the VEX index, so it is added by hand. The escape tables
    // need no loop of their own: a later test proves that they are the same objects as the VEX
    // rows.
    std::vector<std::pair<std::string, const opcode_map_table*>> maps{
        {"primary", &primary_attribute_table}};
    for (unsigned map = 0; map < vex_map_row_count; ++map) {
        for (unsigned c = 0; c < prefix_column_count; ++c) {
            if (vex_map_table_index[map][c] != nullptr) {
                maps.emplace_back("map" + std::to_string(map) + "/" + column_names[c],
                                  vex_map_table_index[map][c]);
            }
        }
    }
    return maps;
}

// Empty slots are skipped, so the names returned also tell which tables exist.
std::vector<std::pair<std::string, const opcode_group_table*>> every_group() {
    const char* column_names[] = {"none", "66", "F3", "F2"};
    std::vector<std::pair<std::string, const opcode_group_table*>> groups;
    for (unsigned g = 0; g < group_row_count; ++g) {
        for (unsigned c = 0; c < prefix_column_count; ++c) {
            if (group_table_index[g][c] != nullptr) {
                groups.emplace_back("group" + std::to_string(g) + "/" + column_names[c],
                                    group_table_index[g][c]);
            }
        }
    }
    return groups;
}

// Always two digits, 0x8f giving "8F", so that expected and found names compare as equal strings.
// The argument must be below 256, or the first index runs past the digits.
std::string hex(unsigned b) {
    const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}

// Builds the full list of names on one side, collects it from the tables on the other and compares
// the sets. A flag that is missing and a flag set by mistake both fail, and the message names the
// entry.
TEST(opcode_tables, default_64_exactly_where_listed) {
    std::set<std::string> expected;
    // Both ends are included, so a single opcode is added by passing it twice.
    auto add_range = [&](const std::string& table, unsigned first, unsigned last) {
        for (unsigned b = first; b <= last; ++b) {
            expected.insert(table + " " + hex(b));
        }
    };
    add_range("primary", 0x50, 0x5f);
    for (unsigned b :
         {0x6a, 0x8f, 0x9c, 0x9d, 0xc2, 0xc9, 0xe0, 0xe1, 0xe2, 0xe3, 0xe8, 0xe9, 0xeb}) {
        add_range("primary", b, b);
    }
    add_range("map1/none", 0x80, 0x8f);
    for (unsigned b : {0xa0, 0xa1, 0xa8, 0xa9}) {
        add_range("map1/none", b, b);
    }
    // In group 9 the default belongs to single members and not to the opcode, so these are named
    // by reg value: "group9/none /2".
    for (unsigned r : {2, 4, 6}) {
        expected.insert("group9/none /" + std::to_string(r));
    }

    std::set<std::string> found;
    for (const auto& [name, table] : every_map()) {
        for (unsigned b = 0; b < 256; ++b) {
            if ((table->entry[b] & F64) != 0) {
                found.insert(name + " " + hex(b));
            }
        }
    }
    for (const auto& [name, table] : every_group()) {
        for (unsigned r = 0; r < 8; ++r) {
            if ((table->member[r] & F64) != 0) {
                found.insert(name + " /" + std::to_string(r));
            }
        }
    }
    EXPECT_EQ(found, expected);
}

TEST(opcode_tables, index_holds_exactly_the_listed_tables) {
    std::set<std::string> groups;
    for (const auto& entry : every_group()) {
        groups.insert(entry.first);
    }
    // Groups 1, 2, 3, 12, 19, 20, 22 and 23 are absent on purpose of the lookup: without a table,
    // the opcode's own attributes stand for all members. The order written here does not matter,
    // as a set sorts itself.
    const std::set<std::string> expected_groups{
        "group4/none",  "group5/none",  "group6/none",  "group7/none",  "group8/none",
        "group9/none",  "group10/none", "group11/none", "group11/F3",   "group13/none",
        "group14/none", "group15/none", "group15/F3",   "group16/none", "group16/66",
        "group17/none", "group17/66",   "group18/none", "group18/66",   "group21/none",
        "group21/66",   "group21/F3",   "group21/F2",   "group24/none", "group24/66",
        "group24/F3",   "group25/none", "group25/66",   "group26/none", "group26/66",
        "group27/none"};
    EXPECT_EQ(groups, expected_groups);

    for (unsigned map = 0; map < vex_map_row_count; ++map) {
        // Maps 1 to 3, 5 and 6 have a table in each prefix column. In the other rows each slot is
        // null, and lookups there yield 0, as the rows for maps 4 and 7 above expect.
        const bool filled = (map >= 1 && map <= 3) || map == 5 || map == 6;
        for (unsigned c = 0; c < prefix_column_count; ++c) {
            EXPECT_EQ(vex_map_table_index[map][c] != nullptr, filled) << map << "/" << c;
        }
    }
    for (unsigned row = 0; row < escape_row_count; ++row) {
        for (unsigned c = 0; c < prefix_column_count; ++c) {
            // Compares pointers, not contents: legacy and VEX lookups must read the same table, so
            // one edit serves both. Row 0 stands for "no escape" and stays empty.
            const opcode_map_table* same_map = row == 0 ? nullptr : vex_map_table_index[row][c];
            EXPECT_EQ(escape_table_index[row][c], same_map) << row << "/" << c;
        }
    }
}

// Group identifiers are numbered in the order in which the groups first appear when the maps
// are read one-byte, 0F, 0F 38.
TEST(opcode_tables, group_identifiers_in_order_of_appearance) {
    // Column 0, the unprefixed one, is enough for the two escape maps, because the numbering
    // follows the order of first appearance there.
    const opcode_map_table* in_order[] = {&primary_attribute_table,
                                          escape_table_index[escape_0f][0],
                                          escape_table_index[escape_0f38][0]};
    unsigned next = 1;
    for (const opcode_map_table* table : in_order) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned g = group_of(table->entry[b]);
            // Smaller numbers are repeats or 0 for no group. A larger one than expected is
            // reported once, then counting resumes behind it: with 5 due and 7 found, the next due
            // is 8, so one gap does not fail every later group.
            if (g >= next) {
                EXPECT_EQ(g, next) << "byte " << hex(b);
                next = g + 1;
            }
        }
    }
    // One past the last identifier, so groups 1 to 27 have all appeared.
    EXPECT_EQ(next, 28u);
}

} // namespace
} // namespace boot
