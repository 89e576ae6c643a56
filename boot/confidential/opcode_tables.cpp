// Content of the opcode attribute tables, transcribed once from the published x86 opcode maps
// (Intel SDM vol. 2, appendix A; AMD APM vol. 3, appendix A). Each table is built at compile
// time from rows of "attribute: opcode bytes"; a byte listed twice in one table fails the build.
#include "boot/confidential/opcode_attribute.h"

#include <cstddef>

namespace boot {
namespace {

constexpr opcode_attribute M = attribute_modrm;
constexpr opcode_attribute F64 = attribute_default_64;
constexpr opcode_attribute MO = attribute_memory_offset;
constexpr opcode_attribute PV = attribute_prefix_variant;
constexpr opcode_attribute VA = attribute_vex_allowed;
constexpr opcode_attribute VO = attribute_vex_only;
constexpr opcode_attribute EO = attribute_evex_only;
constexpr opcode_attribute SI = attribute_second_immediate;

constexpr opcode_attribute I(immediate_kind kind) {
    return static_cast<opcode_attribute>(kind) << attribute_immediate_shift;
}
constexpr opcode_attribute I1 = I(immediate_kind::byte);
constexpr opcode_attribute I2 = I(immediate_kind::word);
constexpr opcode_attribute I5 = I(immediate_kind::far_pointer);
constexpr opcode_attribute I6 = I(immediate_kind::operand_capped);
constexpr opcode_attribute I7 = I(immediate_kind::operand_full);

constexpr opcode_attribute E(unsigned escape) {
    return escape << attribute_escape_shift;
}
constexpr opcode_attribute G(unsigned group) {
    return group << attribute_group_shift;
}
constexpr opcode_attribute P(prefix_kind prefix) {
    return static_cast<opcode_attribute>(prefix);
}

// One row of a map table: an attribute and the opcode bytes that carry it, written as
// space-separated hex bytes or ranges ("00-03 08").
struct map_row {
    opcode_attribute attribute;
    const char* bytes;
};

// Not constexpr: reaching it while building a table makes the build fail.
void malformed_table_text() {}

constexpr unsigned hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    malformed_table_text();
    return 0;
}

constexpr unsigned hex_byte(const char* text) {
    return hex_digit(text[0]) * 16 + hex_digit(text[1]);
}

enum class coverage { partial, every_byte };

// A map table with its attribute words written out, as the rows give it; only the build reads
// these, the image holds the palette indices made from them.
struct attribute_words {
    opcode_attribute entry[256];
};

template <std::size_t N>
consteval attribute_words build_map(const map_row (&rows)[N], coverage wanted = coverage::partial) {
    attribute_words table{};
    bool listed[256]{};
    for (const map_row& row : rows) {
        const char* p = row.bytes;
        while (*p != '\0') {
            const unsigned first = hex_byte(p);
            unsigned last = first;
            p += 2;
            if (*p == '-') {
                last = hex_byte(p + 1);
                p += 3;
            }
            if (last < first || (*p != ' ' && *p != '\0')) {
                malformed_table_text();
            }
            for (unsigned b = first; b <= last; ++b) {
                if (listed[b]) {
                    malformed_table_text();
                }
                listed[b] = true;
                table.entry[b] = row.attribute;
            }
            while (*p == ' ') {
                ++p;
            }
        }
    }
    if (wanted == coverage::every_byte) {
        for (bool b : listed) {
            if (!b) {
                malformed_table_text();
            }
        }
    }
    return table;
}

// The one-byte map lists every byte, those of attribute 0 included, so none is forgotten.
constexpr attribute_words primary_words = build_map(
    {
        {M, "00-03 08-0B 10-13 18-1B 20-23 28-2B 30-33 38-3B 63 84-8E D8-DF"},
        {I1, "04 0C 14 1C 24 2C 34 3C 70-7F A8 B0-B7 CD D4-D5 E4-E7"},
        {I6, "05 0D 15 1D 25 2D 35 3D 68 A9"},
        {M | I6, "69"},
        {M | I1, "6B"},
        {I1 | F64, "6A E0-E3 EB"},
        {I6 | F64, "E8-E9"},
        {I7, "B8-BF"},
        {I5, "9A EA"},
        {I2, "CA"},
        {I2 | F64, "C2"},
        {I2 | SI, "C8"},
        {F64, "50-5F 9C-9D C9"},
        {MO, "A0-A3"},
        {E(escape_0f), "0F"},
        {P(prefix_kind::operand_size), "66"},
        {P(prefix_kind::rep), "F3"},
        {P(prefix_kind::repne), "F2"},
        {P(prefix_kind::lock), "F0"},
        {P(prefix_kind::cs), "2E"},
        {P(prefix_kind::ds), "3E"},
        {P(prefix_kind::es), "26"},
        {P(prefix_kind::fs), "64"},
        {P(prefix_kind::gs), "65"},
        {P(prefix_kind::ss), "36"},
        {P(prefix_kind::address_size), "67"},
        {P(prefix_kind::rex), "40-4F"},
        // In 32-bit code these may be LDS, LES and BOUND, which have a ModRM byte.
        {M | P(prefix_kind::vex2), "C5"},
        {M | P(prefix_kind::vex3), "C4"},
        {M | P(prefix_kind::evex), "62"},
        {G(1) | M | I1, "80 82 83"},
        {G(1) | M | I6, "81"},
        {G(2) | M | F64, "8F"},
        {G(3) | M | I1, "C0-C1"},
        {G(3) | M, "D0-D3"},
        {G(4) | M | I1, "C6"},
        {G(5) | M | I6, "C7"},
        {G(6) | M, "F6"},
        {G(7) | M, "F7"},
        {G(8) | M, "FE"},
        {G(9) | M, "FF"},
        {0, "06-07 0E 16-17 1E-1F 27 2F 37 3F 60-61 6C-6F 90-99 9B 9E-9F A4-A7 AA-AF C3 CB-CC "
            "CE-CF D6-D7 EC-EF F1 F4-F5 F8-FD"},
    },
    coverage::every_byte);

// Map 1 (0F).
constexpr attribute_words map1_none_words = build_map({
    {G(10) | M, "00"},
    {G(11) | M, "01"},
    {M, "02-03 1F-23 40 43 48-49 4C-4F 94-97 9A-9F A3 A5 AB AD AF-B7 BB BE-C1 C3"},
    {G(12) | M, "0D"},
    {M | I1, "0F A4 AC"},
    {M | PV | VA, "10-17 28-29 2B 2E-2F 41-42 44-47 4A-4B 50-5F 78-79 90-93 98-99"},
    {G(13) | M, "18"},
    {M | PV, "1A-1B 2A 2C-2D 60-6B 6E-6F 74-76 7E-7F BC-BD D1-D5 D7-E5 E7-EF F1-FE"},
    {G(14) | M, "1C"},
    {G(15) | M, "1E"},
    {E(escape_0f38), "38"},
    {E(escape_0f3a), "3A"},
    {PV, "6C-6D 7A-7D B8 D0 D6 E6 F0"},
    {M | I1 | PV, "70 C4-C5"},
    {G(16) | M, "71"},
    {G(17) | M, "72"},
    {G(18) | M, "73"},
    {VA, "77"},
    {I6 | F64, "80-8F"},
    {F64, "A0-A1 A8-A9"},
    {G(19) | M, "A6"},
    {G(20) | M, "A7"},
    {G(21) | M, "AE"},
    {G(22) | M, "B9"},
    {G(23) | M | I1, "BA"},
    {M | I1 | PV | VA, "C2 C6"},
    {G(24) | M, "C7"},
});
constexpr attribute_words map1_66_words = build_map({
    {M | VA, "10-17 28-29 2B 2E-2F 41-42 44-47 4A-4B 50-51 54-6F 74-76 7C-7F 90-93 98-99 D0-EF "
             "F1-FE"},
    {M, "1A-1B 2A 2C-2D BC-BD"},
    {M | I1 | VA, "70 C2 C4-C6"},
    {M | VA | EO, "78-7B"},
});
constexpr attribute_words map1_f3_words = build_map({
    {M | VA, "10-12 16 2A 2C-2D 51-53 58-5F 6F 7E-7F E6"},
    {M, "1A-1B B8 BC-BD D6"},
    {M | I1 | VA, "70 C2"},
    {M | VA | EO, "78-7B"},
});
constexpr attribute_words map1_f2_words = build_map({
    {M | VA, "10-12 2A 2C-2D 51 58-5A 5C-5F 7C-7D 92-93 D0 E6 F0"},
    {M, "1A-1B BC-BD D6"},
    {M | VA | EO, "6F 78-7B 7F"},
    {M | I1 | VA, "70 C2"},
});

// Map 2 (0F 38).
constexpr attribute_words map2_none_words = build_map({
    {M | PV, "00-0B 1C-1E C8 CA-CD F0-F1 F6"},
    {PV, "0C-1B 1F-47 4B-55 58-5C 62-66 68 70-73 75-83 88-93 96-A3 A6-AF B4-BF C4 CF DB-DF F8"},
    {M | PV | VA, "49 5E"},
    {G(25) | M, "C6"},
    {G(26) | M, "C7"},
    {M, "C9 F9"},
    {M | VA | VO, "F2"},
    {G(27) | M, "F3"},
    {M | PV | VA | VO, "F5 F7"},
});
constexpr attribute_words map2_66_words = build_map({
    {M | VA, "00-0B 10 14-15 17 1C-1E 20-25 28-2B 30-35 37-41 49 4B 50-53 5E CF DB-DF"},
    {M | VA | VO, "0C-0F 13 16 18-1A 2C-2F 36 45-47 58-5A 78-79 8C 8E 90-93 96-9F A6-AF B6-BF "
                  "F7"},
    {M | VA | EO, "11-12 1B 1F 26-27 42-44 4C-4F 54-55 5B 62-66 70-73 75-77 7A-7F 83 88-8B 8D "
                  "8F A0-A3 B4-B5 C4 C8 CA-CD"},
    {M, "80-82 F0-F1 F5-F6 F8"},
});
constexpr attribute_words map2_f3_words = build_map({
    {M | VA | EO, "10-15 20-2A 30-35 38-3A 52 72"},
    {M | VA | VO, "4B F5 F7"},
    {M | VA, "5C 5E"},
    {M, "F6 F8"},
});
constexpr attribute_words map2_f2_words = build_map({
    {M | VA, "49 4B 5E"},
    {M | VA | EO, "52-53 68 72 9A-9B AA-AB"},
    {M, "F0-F1 F8"},
    {M | VA | VO, "F5-F7"},
});

// Map 3 (0F 3A).
constexpr attribute_words map3_none_words = build_map({
    {PV, "00-06 09 0B-0E 14-1B 1D-23 25 30-33 38-3B 3E-44 46 4A-4C 50-51 54-55 60-63 70-73 "
         "CE-CF DF F0"},
    {M | I1 | PV | VA, "08 0A"},
    {M | I1 | PV, "0F"},
    {M | I1 | PV | VA | EO, "26-27 56-57 66-67 C2"},
    {M | I1, "CC"},
});
constexpr attribute_words map3_66_words = build_map({
    {M | I1 | VA | VO, "00-02 04-06 18-19 1D 30-33 38-39 46 4A-4B"},
    {M | I1 | VA | EO, "03 1A-1B 1E-1F 23 25-27 3A-3B 3E-3F 43 50-51 54-57 66-67 70-73"},
    {M | I1 | VA, "08-0F 14-17 20-22 40-42 44 4C 60-63 CE-CF DF"},
});
constexpr attribute_words map3_f3_words = build_map({
    {M | I1 | VA | EO, "C2"},
    {M | I1, "F0"},
});
constexpr attribute_words map3_f2_words = build_map({
    {M | I1 | VA | VO, "F0"},
});

// Map 5 (EVEX only).
constexpr attribute_words map5_none_words = build_map({
    {PV, "10-11 2A 2C-2D 6E 7A-7B 7E"},
    {M | PV | VA | EO, "1D 51 58-5F 78-79 7C-7D"},
    {M | VA | EO, "2E-2F"},
});
constexpr attribute_words map5_66_words = build_map({
    {M | VA | EO, "1D 5A-5B 6E 78-7E"},
});
constexpr attribute_words map5_f3_words = build_map({
    {M | VA | EO, "10-11 2A 2C-2D 51 58-5F 78-79 7B 7D"},
});
constexpr attribute_words map5_f2_words = build_map({
    {M | VA | EO, "5A 7A 7D"},
});

// Map 6 (EVEX only).
constexpr attribute_words map6_none_words = build_map({
    {M | PV | VA | EO, "13"},
    {PV, "2C-2D 42-43 4C-4F 56-57 96-9F A6-AF B6-BF D6-D7"},
});
constexpr attribute_words map6_66_words = build_map({
    {M | VA | EO, "13 2C-2D 42-43 4C-4F 96-9F A6-AF B6-BF"},
});
// The F3 and F2 columns of map 6 hold the same forms (complex multiply and its conjugate).
constexpr attribute_words map6_f3_f2_words = build_map({
    {M | VA | EO, "56-57 D6-D7"},
});

// Groups, members /0 to /7. Groups 1, 2, 3, 12, 19, 20, 22 and 23 have all members alike and
// no table.
constexpr opcode_group_table group4_none{{M | I1, 0, 0, 0, 0, 0, 0, I1}};
constexpr opcode_group_table group5_none{{M | I6, 0, 0, 0, 0, 0, 0, I6}};
constexpr opcode_group_table group6_none{{M | I1, M | I1, M, M, M, M, M, M}};
constexpr opcode_group_table group7_none{{M | I6, M | I6, M, M, M, M, M, M}};
constexpr opcode_group_table group8_none{{M, M, 0, 0, 0, 0, 0, 0}};
constexpr opcode_group_table group9_none{{M, M, M | F64, M, M | F64, M, M | F64, 0}};
constexpr opcode_group_table group10_none{{M, M, M, M, M, M, 0, 0}};
constexpr opcode_group_table group11_none{{M, M, M, M, M, PV, M, M}};
constexpr opcode_group_table group11_f3{{0, 0, 0, 0, 0, M, 0, 0}};
constexpr opcode_group_table group13_none{{M, M, M, M, 0, 0, 0, 0}};
constexpr opcode_group_table group14_none{{M, 0, 0, 0, 0, 0, 0, 0}};
constexpr opcode_group_table group15_none{{0, PV, 0, 0, 0, 0, 0, 0}};
constexpr opcode_group_table group15_f3{{0, M, 0, 0, 0, 0, 0, 0}};
constexpr opcode_group_table group16_none{{0, 0, M | I1 | PV, 0, M | I1 | PV, 0, M | I1 | PV, 0}};
constexpr opcode_group_table group16_66{{0, 0, M | I1 | VA, 0, M | I1 | VA, 0, M | I1 | VA, 0}};
constexpr opcode_group_table group17_none{{PV, PV, M | I1 | PV, 0, M | I1 | PV, 0, M | I1 | PV, 0}};
constexpr opcode_group_table group17_66{
    {M | I1 | VA | EO, M | I1 | VA | EO, M | I1 | VA, 0, M | I1 | VA, 0, M | I1 | VA, 0}};
constexpr opcode_group_table group18_none{{0, 0, M | I1 | PV, PV, 0, 0, M | I1 | PV, PV}};
constexpr opcode_group_table group18_66{
    {0, 0, M | I1 | VA, M | I1 | VA, 0, 0, M | I1 | VA, M | I1 | VA}};
constexpr opcode_group_table group21_none{{PV, PV, M | PV | VA, M | PV | VA, PV, PV, PV, 0}};
// Columns 66 and F2 of group 21 both hold only /6 (TPAUSE and UMWAIT).
constexpr opcode_group_table group21_66_f2{{0, 0, 0, 0, 0, 0, M, 0}};
constexpr opcode_group_table group21_f3{{M, M, M, M, M, M, M, 0}};
constexpr opcode_group_table group24_none{{0, M, 0, 0, 0, 0, M | PV, M | PV}};
constexpr opcode_group_table group24_66{{0, 0, 0, 0, 0, 0, M, 0}};
constexpr opcode_group_table group24_f3{{0, 0, 0, 0, 0, 0, M, M}};
// Groups 25 and 26 (gather and scatter prefetches, 0F 38 C6 and C7) have the same members.
constexpr opcode_group_table prefetch_group_none{{0, PV, PV, 0, 0, PV, PV, 0}};
constexpr opcode_group_table prefetch_group_66{
    {0, M | VA | EO, M | VA | EO, 0, 0, M | VA | EO, M | VA | EO, 0}};
constexpr opcode_group_table group27_none{{0, M | VA | VO, M | VA | VO, M | VA | VO, 0, 0, 0, 0}};

enum column : unsigned { column_none = 0, column_66 = 1, column_f3 = 2, column_f2 = 3 };

// Every map table, in the order the palette collects their words.
constexpr const attribute_words* every_map_words[] = {
    &primary_words,   &map1_none_words, &map1_66_words,   &map1_f3_words,   &map1_f2_words,
    &map2_none_words, &map2_66_words,   &map2_f3_words,   &map2_f2_words,   &map3_none_words,
    &map3_66_words,   &map3_f3_words,   &map3_f2_words,   &map5_none_words, &map5_66_words,
    &map5_f3_words,   &map5_f2_words,   &map6_none_words, &map6_66_words,   &map6_f3_f2_words};

// Every VEX-only or EVEX-only form is also VEX-allowed, as the decoder relies on.
consteval bool marks_are_consistent(const opcode_attribute* entries, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const opcode_attribute a = entries[i];
        if ((a & (VO | EO)) != 0 && (a & VA) == 0) {
            return false;
        }
        if ((a & ~attribute_defined_bits) != 0) {
            return false;
        }
    }
    return true;
}
consteval bool all_marks_consistent() {
    const opcode_group_table* groups[] = {
        &group4_none,         &group5_none,       &group6_none,  &group7_none,  &group8_none,
        &group9_none,         &group10_none,      &group11_none, &group11_f3,   &group13_none,
        &group14_none,        &group15_none,      &group15_f3,   &group16_none, &group16_66,
        &group17_none,        &group17_66,        &group18_none, &group18_66,   &group21_none,
        &group21_66_f2,       &group21_f3,        &group24_none, &group24_66,   &group24_f3,
        &prefetch_group_none, &prefetch_group_66, &group27_none};
    for (const attribute_words* t : every_map_words) {
        if (!marks_are_consistent(t->entry, 256)) {
            return false;
        }
    }
    for (const opcode_group_table* t : groups) {
        if (!marks_are_consistent(t->member, 8)) {
            return false;
        }
    }
    return true;
}
static_assert(all_marks_consistent());

struct distinct_words {
    opcode_attribute word[256];
    unsigned count;
};

// A palette index is one byte, so at most 256 distinct words can be told apart.
consteval distinct_words collect_distinct_map_words() {
    distinct_words found{};
    for (const attribute_words* t : every_map_words) {
        for (const opcode_attribute a : t->entry) {
            unsigned i = 0;
            while (i < found.count && found.word[i] != a) {
                ++i;
            }
            if (i == found.count) {
                if (found.count == 256) {
                    malformed_table_text();
                }
                found.word[found.count++] = a;
            }
        }
    }
    return found;
}
constexpr distinct_words distinct_map_words = collect_distinct_map_words();
static_assert(distinct_map_words.count == map_attribute_palette_size,
              "map_attribute_palette_size must be the number of distinct map attribute words");

consteval attribute_palette make_palette() {
    attribute_palette palette{};
    for (unsigned i = 0; i < map_attribute_palette_size; ++i) {
        palette.word[i] = distinct_map_words.word[i];
    }
    return palette;
}

consteval opcode_map_table palette_indices_of(const attribute_words& words) {
    opcode_map_table table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned i = 0;
        while (distinct_map_words.word[i] != words.entry[b]) {
            ++i;
        }
        table.entry.index[b] = static_cast<std::uint8_t>(i);
    }
    return table;
}

} // namespace

constexpr attribute_palette map_attribute_palette = make_palette();
constexpr opcode_map_table primary_attribute_table = palette_indices_of(primary_words);

namespace {

constexpr opcode_map_table map1_none = palette_indices_of(map1_none_words);
constexpr opcode_map_table map1_66 = palette_indices_of(map1_66_words);
constexpr opcode_map_table map1_f3 = palette_indices_of(map1_f3_words);
constexpr opcode_map_table map1_f2 = palette_indices_of(map1_f2_words);
constexpr opcode_map_table map2_none = palette_indices_of(map2_none_words);
constexpr opcode_map_table map2_66 = palette_indices_of(map2_66_words);
constexpr opcode_map_table map2_f3 = palette_indices_of(map2_f3_words);
constexpr opcode_map_table map2_f2 = palette_indices_of(map2_f2_words);
constexpr opcode_map_table map3_none = palette_indices_of(map3_none_words);
constexpr opcode_map_table map3_66 = palette_indices_of(map3_66_words);
constexpr opcode_map_table map3_f3 = palette_indices_of(map3_f3_words);
constexpr opcode_map_table map3_f2 = palette_indices_of(map3_f2_words);
constexpr opcode_map_table map5_none = palette_indices_of(map5_none_words);
constexpr opcode_map_table map5_66 = palette_indices_of(map5_66_words);
constexpr opcode_map_table map5_f3 = palette_indices_of(map5_f3_words);
constexpr opcode_map_table map5_f2 = palette_indices_of(map5_f2_words);
constexpr opcode_map_table map6_none = palette_indices_of(map6_none_words);
constexpr opcode_map_table map6_66 = palette_indices_of(map6_66_words);
constexpr opcode_map_table map6_f3_f2 = palette_indices_of(map6_f3_f2_words);

} // namespace

const opcode_map_table* escape_table_index[escape_row_count][prefix_column_count];
const opcode_map_table* vex_map_table_index[vex_map_row_count][prefix_column_count];
const opcode_group_table* group_table_index[group_row_count][prefix_column_count];

namespace {

void set_map_row(const opcode_map_table* (&row)[prefix_column_count], const opcode_map_table& none,
                 const opcode_map_table& with_66, const opcode_map_table& with_f3,
                 const opcode_map_table& with_f2) {
    row[column_none] = &none;
    row[column_66] = &with_66;
    row[column_f3] = &with_f3;
    row[column_f2] = &with_f2;
}

} // namespace

void fill_opcode_table_index() {
    set_map_row(escape_table_index[escape_0f], map1_none, map1_66, map1_f3, map1_f2);
    set_map_row(escape_table_index[escape_0f38], map2_none, map2_66, map2_f3, map2_f2);
    set_map_row(escape_table_index[escape_0f3a], map3_none, map3_66, map3_f3, map3_f2);
    for (unsigned map = 1; map <= 3; ++map) {
        for (unsigned column = 0; column < prefix_column_count; ++column) {
            vex_map_table_index[map][column] = escape_table_index[map][column];
        }
    }
    set_map_row(vex_map_table_index[5], map5_none, map5_66, map5_f3, map5_f2);
    set_map_row(vex_map_table_index[6], map6_none, map6_66, map6_f3_f2, map6_f3_f2);

    group_table_index[4][column_none] = &group4_none;
    group_table_index[5][column_none] = &group5_none;
    group_table_index[6][column_none] = &group6_none;
    group_table_index[7][column_none] = &group7_none;
    group_table_index[8][column_none] = &group8_none;
    group_table_index[9][column_none] = &group9_none;
    group_table_index[10][column_none] = &group10_none;
    group_table_index[11][column_none] = &group11_none;
    group_table_index[11][column_f3] = &group11_f3;
    group_table_index[13][column_none] = &group13_none;
    group_table_index[14][column_none] = &group14_none;
    group_table_index[15][column_none] = &group15_none;
    group_table_index[15][column_f3] = &group15_f3;
    group_table_index[16][column_none] = &group16_none;
    group_table_index[16][column_66] = &group16_66;
    group_table_index[17][column_none] = &group17_none;
    group_table_index[17][column_66] = &group17_66;
    group_table_index[18][column_none] = &group18_none;
    group_table_index[18][column_66] = &group18_66;
    group_table_index[21][column_none] = &group21_none;
    group_table_index[21][column_66] = &group21_66_f2;
    group_table_index[21][column_f3] = &group21_f3;
    group_table_index[21][column_f2] = &group21_66_f2;
    group_table_index[24][column_none] = &group24_none;
    group_table_index[24][column_66] = &group24_66;
    group_table_index[24][column_f3] = &group24_f3;
    group_table_index[25][column_none] = &prefetch_group_none;
    group_table_index[25][column_66] = &prefetch_group_66;
    group_table_index[26][column_none] = &prefetch_group_none;
    group_table_index[26][column_66] = &prefetch_group_66;
    group_table_index[27][column_none] = &group27_none;
}

} // namespace boot
