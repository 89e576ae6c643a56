// Instruction decoder: lengths, parts and effective sizes of single instructions, its failures,
// its step guards, and properties that hold for any window.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boot/confidential/decoder.h"
#include "tests/unit/opcode_index_environment.h"

namespace boot {
namespace {

using bytes = std::vector<std::uint8_t>;
using prefix_slots = std::array<std::uint8_t, 4>;

// One row of the table test. The defaults describe a 64-bit decode that succeeds with the whole
// code as its window, so a row names just what differs and what it wants checked.
struct decode_case {
    const char* name;
    int mode = decode_mode_64;
    bytes code;
    std::optional<std::size_t> window{}; // default: the whole of `code`
    int result = decode_ok;
    // Checked in every row. A row that expects a failure leaves it at 0, which demands that a
    // failed decode reports no length.
    int length = 0;
    int operand_size = 0; // 0: not checked
    int address_size = 0;
    // The four prefix slots. The last one also carries the prefix seen last: a lone f3 gives f3,
    // 0, 0, f3.
    std::optional<prefix_slots> prefixes{};
    // Counts repeats too, so it can exceed four. Zero is a possible expectation, which is why -1
    // stands for unchecked.
    int prefix_bytes = -1; // -1: not checked
    // Compared with the value as the decoder stores it, sign-extended where the decoder does so:
    // the port 80 in `in al, 0x80` is expected as -128.
    std::optional<std::int32_t> immediate{};
    std::optional<std::int32_t> second{};
};

// GoogleTest finds this function by argument lookup and prints a failing row by its name instead
// of dumping the bytes of the struct.
void PrintTo(const decode_case& c, std::ostream* os) {
    *os << c.name;
}

bool same_field(const decoded_field& a, const decoded_field& b) {
    return a.value == b.value && a.parsed == b.parsed && a.byte_count == b.byte_count;
}

// Every field but `end`, which names the window.
bool same_decode(const decoded_instruction& a, const decoded_instruction& b) {
    // `start` and `cursor` are compared as addresses, so two decodes are equal only if they ran
    // over the same buffer. Comparing `parsed` as well shows whether a later call ran a further
    // step.
    return same_field(a.prefixes, b.prefixes) && same_field(a.rex, b.rex) &&
           same_field(a.vex, b.vex) && same_field(a.opcode, b.opcode) &&
           same_field(a.modrm, b.modrm) && same_field(a.sib, b.sib) &&
           same_field(a.displacement, b.displacement) && same_field(a.immediate, b.immediate) &&
           same_field(a.second_immediate, b.second_immediate) &&
           a.emulation_prefix_length == b.emulation_prefix_length && a.attribute == b.attribute &&
           a.operand_size == b.operand_size && a.address_size == b.address_size &&
           a.length == b.length && a.long_mode == b.long_mode && a.start == b.start &&
           a.cursor == b.cursor;
}

// The fixture holds no state; it exists to tie the rows of decode_cases to the test below.
class decode_table : public ::testing::TestWithParam<decode_case> {};

TEST_P(decode_table, decodes_as_expected) {
    const decode_case& c = GetParam();
    decoded_instruction insn{};
    // The window is the size told to the decoder and defaults to the size of `code`. A row that
    // sets it must not exceed the bytes it supplies.
    const std::size_t window = c.window.value_or(c.code.size());
    // EXPECT rather than ASSERT, so a wrong row shows every field that differs in one run.
    EXPECT_EQ(decode_instruction(&insn, c.code.data(), window, c.mode), c.result);
    EXPECT_EQ(insn.length, c.length);
    if (c.operand_size != 0) {
        EXPECT_EQ(insn.operand_size, c.operand_size);
    }
    if (c.address_size != 0) {
        EXPECT_EQ(insn.address_size, c.address_size);
    }
    if (c.prefixes) {
        const prefix_slots got{insn.prefixes.byte(0), insn.prefixes.byte(1), insn.prefixes.byte(2),
                               insn.prefixes.byte(3)};
        EXPECT_EQ(got, *c.prefixes);
    }
    if (c.prefix_bytes >= 0) {
        EXPECT_EQ(insn.prefixes.byte_count, c.prefix_bytes);
    }
    if (c.immediate) {
        EXPECT_EQ(insn.immediate.value, *c.immediate);
    }
    if (c.second) {
        EXPECT_EQ(insn.second_immediate.value, *c.second);
    }
}

constexpr int m32 = decode_mode_32;
constexpr int m64 = decode_mode_64;
constexpr int exhausted = decode_bytes_exhausted;

// Builds prefix_count + 1 bytes. With 14 prefixes the NOP is byte 15 and still fits; with 15 it
// lies beyond the 15-byte cap, and the decode runs out although the window says 16.
bytes nops_after(std::size_t prefix_count, std::uint8_t prefix) {
    bytes b(prefix_count, prefix);
    b.push_back(0x90);
    return b;
}

// Two rows are worth tracing. In 26 2e 36 3e 26 90 the first four prefixes fill the slots; the
// repeated 26 then trades places with slot 3, giving 3e 2e 36 26 and a count of five. In
// moffs_cut_after_low_half the low four bytes are read and stored before the high half runs out,
// so the row expects both a failure and an immediate of 0x04030201.
const decode_case decode_cases[] = {
    {.name = "empty_window", .code = {}, .result = exhausted},
    {.name = "lone_operand_size_prefix", .code = {0x66}, .result = exhausted},
    {.name = "lone_rex", .code = {0x48}, .result = exhausted},
    {.name = "rex_after_prefix_then_end", .code = {0x66, 0x48}, .result = exhausted},
    {.name = "cpuid", .code = {0x0f, 0xa2}, .length = 2},
    {.name = "rdtsc", .code = {0x0f, 0x31}, .length = 2},
    {.name = "rdtscp_through_group_11", .code = {0x0f, 0x01, 0xf9}, .length = 3},
    {.name = "in_al_port", .code = {0xe4, 0x80}, .length = 2, .immediate = -128},
    {.name = "out_port_al", .code = {0xe6, 0x71}, .length = 2, .immediate = 0x71},
    {.name = "in_al_dx", .code = {0xec}, .length = 1},
    {.name = "rep_insb",
     .code = {0xf3, 0x6c},
     .length = 2,
     .prefixes = prefix_slots{0xf3, 0, 0, 0xf3},
     .prefix_bytes = 1},
    {.name = "repeated_operand_size_toggles_once",
     .code = {0x66, 0x66, 0xe5, 0x10},
     .length = 4,
     .operand_size = 2,
     .prefixes = prefix_slots{0x66, 0, 0, 0x66},
     .prefix_bytes = 2},
    {.name = "last_prefix_copied_to_slot_3",
     .code = {0xf3, 0x66, 0x6d},
     .length = 3,
     .operand_size = 2,
     .prefixes = prefix_slots{0xf3, 0x66, 0, 0x66}},
    {.name = "last_prefix_rep",
     .code = {0x66, 0xf3, 0x6d},
     .length = 3,
     .prefixes = prefix_slots{0x66, 0xf3, 0, 0xf3}},
    {.name = "repeated_last_prefix_trades_with_slot_3",
     .code = {0x26, 0x2e, 0x36, 0x3e, 0x26, 0x90},
     .length = 6,
     .prefixes = prefix_slots{0x3e, 0x2e, 0x36, 0x26},
     .prefix_bytes = 5},
    {.name = "fifth_distinct_prefix_is_the_opcode",
     .code = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90},
     .length = 5,
     .prefixes = prefix_slots{0x26, 0x2e, 0x36, 0x3e},
     .prefix_bytes = 4},
    {.name = "mov_rax_imm64",
     .code = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
     .length = 10,
     .operand_size = 8,
     .immediate = 0x04030201,
     .second = 0x08070605},
    {.name = "mov_eax_imm32", .code = {0xb8, 1, 2, 3, 4}, .length = 5, .operand_size = 4},
    {.name = "mov_ax_imm16",
     .code = {0x66, 0xb8, 0xfe, 0xff},
     .length = 4,
     .operand_size = 2,
     .immediate = -2},
    {.name = "moffs_8_bytes_in_long_mode",
     .code = {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
     .length = 9,
     .address_size = 8,
     .immediate = 0x04030201,
     .second = 0x08070605},
    {.name = "moffs_4_bytes_with_address_size_prefix",
     .code = {0x67, 0xa1, 1, 2, 3, 4},
     .length = 6,
     .address_size = 4},
    {.name = "moffs_cut_after_low_half",
     .code = {0xa1, 1, 2, 3, 4, 5},
     .result = exhausted,
     .immediate = 0x04030201},
    {.name = "far_call_32",
     .mode = m32,
     .code = {0x9a, 1, 2, 3, 4, 0xfe, 0xff},
     .length = 7,
     .immediate = 0x04030201,
     .second = 0xfffe},
    {.name = "far_call_16",
     .mode = m32,
     .code = {0x66, 0x9a, 1, 2, 0x08, 0x00},
     .length = 6,
     .operand_size = 2,
     .second = 8},
    {.name = "far_pointer_with_rex_w",
     .code = {0x48, 0x9a, 1, 2, 3, 4, 5, 6, 7, 8},
     .result = exhausted},
    {.name = "push_defaults_to_64", .code = {0x50}, .length = 1, .operand_size = 8},
    {.name = "push_64_overrides_operand_size_prefix",
     .code = {0x66, 0x50},
     .length = 2,
     .operand_size = 8},
    {.name = "push_32_in_32_bit_code", .mode = m32, .code = {0x50}, .length = 1, .operand_size = 4},
    {.name = "rex_byte_in_32_bit_code_is_an_instruction",
     .mode = m32,
     .code = {0x48, 0xb8, 1, 2, 3, 4},
     .length = 1,
     .operand_size = 4},
    {.name = "les_in_32_bit_code",
     .mode = m32,
     .code = {0xc4, 0x62, 0x79, 0x18, 0x00},
     .length = 3},
    {.name = "vex3_in_long_mode", .code = {0xc4, 0x62, 0x79, 0x18, 0x00}, .length = 5},
    {.name = "vex3_w_gives_operand_size_8",
     .code = {0xc4, 0xe2, 0xf9, 0x90, 0x04, 0x24},
     .length = 6,
     .operand_size = 8},
    {.name = "vex2", .code = {0xc5, 0xf8, 0x77}, .length = 3},
    {.name = "vex2_cut", .code = {0xc5}, .result = exhausted},
    {.name = "vex3_cut_before_third_byte", .code = {0xc4, 0xe2}, .result = exhausted},
    {.name = "vex_then_end_before_opcode", .code = {0xc5, 0xf8}, .result = exhausted},
    {.name = "evex_map5", .code = {0x62, 0xf5, 0x7c, 0x48, 0x58, 0xc1}, .length = 6},
    {.name = "evex_cut_before_fourth_byte", .code = {0x62, 0xf5, 0x7c}, .result = exhausted},
    {.name = "bound_in_32_bit_code", .mode = m32, .code = {0x62, 0x00}, .length = 2},
    {.name = "emulation_prefix_before_cpuid",
     .code = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2},
     .length = 7},
    {.name = "second_emulation_prefix",
     .code = {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0x31},
     .length = 7},
    {.name = "emulation_prefix_cut_by_window_is_ud2",
     .code = {0x0f, 0x0b, 0x78, 0x65},
     .length = 2},
    {.name = "emulation_prefix_alone", .code = {0x0f, 0x0b, 0x78, 0x65, 0x6e}, .result = exhausted},
    {.name = "rip_relative_displacement", .code = {0x8b, 0x05, 1, 2, 3, 4}, .length = 6},
    {.name = "sib_with_no_base_takes_disp32", .code = {0x8b, 0x04, 0x25, 1, 2, 3, 4}, .length = 7},
    {.name = "disp8_sign_extended", .code = {0x8b, 0x45, 0xf0}, .length = 3},
    {.name = "address_size_2_disp16",
     .mode = m32,
     .code = {0x67, 0x8b, 0x06, 0x34, 0x12},
     .length = 5,
     .address_size = 2},
    {.name = "address_size_2_never_reads_sib",
     .mode = m32,
     .code = {0x67, 0x8b, 0x04},
     .length = 3,
     .address_size = 2},
    {.name = "address_size_2_mod_2", .mode = m32, .code = {0x67, 0x8b, 0x84, 1, 2}, .length = 5},
    {.name = "enter",
     .code = {0xc8, 0x10, 0x00, 0x05},
     .length = 4,
     .immediate = 0x10,
     .second = 5},
    {.name = "group_member_adds_immediate", .code = {0xf6, 0x00, 0x7f}, .length = 3},
    {.name = "group_member_without_immediate", .code = {0xf6, 0x10}, .length = 2},
    {.name = "window_capped_at_15",
     .code = nops_after(15, 0x66),
     .window = 16,
     .result = exhausted},
    {.name = "fourteen_prefixes_fit", .code = nops_after(14, 0x66), .length = 15},
    {.name = "mode_2_is_long_mode",
     .mode = decode_mode_loader,
     .code = {0x50},
     .length = 1,
     .operand_size = 8},
    {.name = "unknown_mode_is_32_bit", .mode = 7, .code = {0x48}, .length = 1, .address_size = 4},
    {.name = "vex_only_without_vex", .code = {0x0f, 0x38, 0xf2, 0xc0}, .result = decode_invalid},
    {.name = "vex_only_with_vex", .code = {0xc4, 0xe2, 0x78, 0xf2, 0xc0}, .length = 5},
    {.name = "evex_only_under_vex",
     .code = {0xc4, 0xe1, 0x79, 0x78, 0xc0},
     .result = decode_invalid},
    {.name = "vex_map_4_is_empty",
     .code = {0xc4, 0xe4, 0x78, 0x10, 0xc0},
     .result = decode_invalid},
    {.name = "vex_legacy_only_opcode", .code = {0xc5, 0xf8, 0x05}, .result = decode_invalid},
    {.name = "vex_group_member_not_vex_allowed",
     .code = {0xc5, 0xf9, 0x71, 0xc0, 0x01},
     .result = decode_invalid},
    {.name = "vex_group_member_allowed", .code = {0xc5, 0xf9, 0x71, 0xd0, 0x01}, .length = 5},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, decode_table, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(decoder, reports_resolved_attribute) {
    // One object serves all three decodes, so the test also shows that a decode leaves nothing of
    // the previous one behind.
    decoded_instruction insn{};
    const std::uint8_t cpuid[] = {0x0f, 0xa2};
    ASSERT_EQ(decode_instruction(&insn, cpuid, sizeof cpuid, m64), decode_ok);
    // An attribute of 0 does not mean failure: CPUID has no flags and decodes well, while the
    // rejected opcode at the end of this test also reports 0. The result code is what tells them
    // apart.
    EXPECT_EQ(insn.attribute, 0u);
    EXPECT_EQ(insn.opcode.byte_count, 2);

    const std::uint8_t rdtscp[] = {0x0f, 0x01, 0xf9};
    ASSERT_EQ(decode_instruction(&insn, rdtscp, sizeof rdtscp, m64), decode_ok);
    // 0f 01 leads to a group, and f9 selects RDTSCP in it. What remains is the flag that a ModRM
    // byte was read, without traces of the lookup.
    EXPECT_EQ(insn.attribute, attribute_modrm);
    EXPECT_EQ(insn.modrm.byte_count, 1);
    EXPECT_EQ(insn.modrm.value, 0xf9);

    const std::uint8_t andn[] = {0x0f, 0x38, 0xf2, 0xc0};
    // 0f 38 f2 is ANDN, which exists only with a VEX prefix, so the plain form is invalid and not
    // merely cut short.
    EXPECT_EQ(decode_instruction(&insn, andn, sizeof andn, m64), decode_invalid);
    EXPECT_EQ(insn.attribute, 0u);
}

TEST(decoder, records_every_part) {
    // lock add dword [rax+rbx*4+0x12345678], 0x11223344 with a REX prefix
    const std::uint8_t code[] = {0xf0, 0x41, 0x81, 0x84, 0x98, 0x78, 0x56,
                                 0x34, 0x12, 0x44, 0x33, 0x22, 0x11};
    decoded_instruction insn{};
    ASSERT_EQ(decode_instruction(&insn, code, sizeof code, m64), decode_ok);
    // 13 bytes: LOCK, REX, opcode, ModRM and SIB take one each, displacement and immediate four
    // each. ModRM 84 is mod 2, rm 4, which calls for a SIB byte and a four-byte displacement.
    EXPECT_EQ(insn.length, sizeof code);
    EXPECT_EQ(insn.rex.value, 0x41);
    EXPECT_EQ(insn.rex.byte_count, 1);
    EXPECT_EQ(insn.opcode.value, 0x81);
    EXPECT_EQ(insn.modrm.value, 0x84);
    EXPECT_EQ(insn.sib.value, 0x98);
    EXPECT_EQ(insn.displacement.value, 0x12345678);
    EXPECT_EQ(insn.displacement.byte_count, 4);
    EXPECT_EQ(insn.immediate.value, 0x11223344);
    EXPECT_EQ(insn.immediate.byte_count, 4);
    // REX 41 has W clear, so the operand size stays 4, and with it the size of the immediate.
    EXPECT_EQ(insn.operand_size, 4);
}

TEST(decoder, vex2_byte_2_has_c4_layout) {
    const std::uint8_t code[] = {0xc5, 0xf9, 0x6f, 0xc1}; // vmovdqa xmm0, xmm1
    decoded_instruction insn{};
    ASSERT_EQ(decode_instruction(&insn, code, sizeof code, m64), decode_ok);
    EXPECT_EQ(insn.vex.byte(0), 0xc5);
    EXPECT_EQ(insn.vex.byte(1), 0xf9);
    // The two-byte form packs its fields into one byte, f9. The decoder also writes them to byte 2
    // where the three-byte form has them, with the top bit, W in that form, cleared: f9 becomes
    // 79. Code that reads vvvv, L or pp can then use byte 2 for both forms.
    EXPECT_EQ(insn.vex.byte(2), 0x79);
    // The count gives the bytes in the instruction stream, so the derived byte 2 is not included.
    EXPECT_EQ(insn.vex.byte_count, 2);
    // The low two bits of 79 are 1, which stands for the prefix 66 and so for column 1.
    EXPECT_EQ(prefix_column(&insn), 1u);
}

TEST(decoder, init_caps_window_and_sets_mode) {
    std::uint8_t code[20]{};
    decoded_instruction insn{};
    // A stale length, so that the check for 0 below proves that decoder_init clears the object.
    insn.length = 9;
    // The last argument acts as a flag here: 5 selects long mode and is stored as 1.
    // decode_instruction differs, as it takes the unknown mode 7 in the table above for 32-bit
    // code.
    decoder_init(&insn, code, sizeof code, 5);
    // 20 bytes are offered and 15 kept, the longest legal instruction. The smaller window of 3
    // below is kept as it is.
    EXPECT_EQ(insn.end, code + 15);
    EXPECT_EQ(insn.start, code);
    EXPECT_EQ(insn.cursor, code);
    EXPECT_EQ(insn.long_mode, 1);
    EXPECT_EQ(insn.address_size, 8);
    // The default operand size is 4 in long mode too; REX.W or an opcode that defaults to 64 bits
    // raises it later.
    EXPECT_EQ(insn.operand_size, 4);
    EXPECT_EQ(insn.length, 0);
    decoder_init(&insn, code, 3, 0);
    EXPECT_EQ(insn.end, code + 3);
    EXPECT_EQ(insn.address_size, 4);
}

TEST(decoder, a_later_step_runs_the_earlier_ones) {
    const std::uint8_t code[] = {0x66, 0xe5, 0x10};
    decoded_instruction insn{};
    decoder_init(&insn, code, sizeof code, 1);
    // Asks for a late step straight after init, which must run prefixes, opcode and ModRM by
    // itself.
    ASSERT_EQ(decode_sib(&insn), decode_ok);
    // `parsed` means that the step has run, not that the field exists: e5 has no ModRM byte, yet
    // its step counts as done. Presence is told by byte_count.
    EXPECT_TRUE(insn.prefixes.parsed && insn.opcode.parsed && insn.modrm.parsed);
    EXPECT_FALSE(insn.displacement.parsed);
    // Prefix and opcode are consumed, the immediate is not. decode_length then goes on from here
    // and arrives at 3 without reading the first two bytes again.
    EXPECT_EQ(insn.cursor, code + 2);
    ASSERT_EQ(decode_length(&insn), decode_ok);
    EXPECT_EQ(insn.length, 3);
    EXPECT_EQ(insn.immediate.value, 0x10);
}

// A handler that looks for a REP prefix after a complete decode must not see the opcode and
// its operands consumed as a second round of prefixes.
TEST(decoder, prefix_step_after_complete_decode_changes_nothing) {
    // The instruction is f3 66 6d, three bytes. The 66 90 behind it is bait: the cursor rests on
    // that 66, and a prefix step that ran again would swallow it.
    const std::uint8_t code[] = {0xf3, 0x66, 0x6d, 0x66, 0x90};
    decoded_instruction insn{};
    ASSERT_EQ(decode_instruction(&insn, code, sizeof code, m64), decode_ok);
    // A copy taken before the repeated calls; both objects point into the same array, as
    // same_decode needs.
    const decoded_instruction before = insn;
    EXPECT_EQ(decode_prefixes(&insn), decode_ok);
    EXPECT_TRUE(same_decode(before, insn));
    EXPECT_EQ(decode_opcode(&insn), decode_ok);
    EXPECT_EQ(decode_length(&insn), decode_ok);
    EXPECT_TRUE(same_decode(before, insn));
    // Checked on its own because same_decode leaves `end` out.
    EXPECT_EQ(insn.end, before.end);
}

TEST(decoder, failed_step_fails_again) {
    // a1 takes an eight-byte offset in long mode, but five bytes are there: the low half is read
    // and the high half fails.
    const std::uint8_t code[] = {0xa1, 1, 2, 3, 4, 5};
    decoded_instruction insn{};
    ASSERT_EQ(decode_instruction(&insn, code, sizeof code, m64), exhausted);
    // The half that was stored must not pass for a finished step, so a repeated call has to report
    // the same error instead of success.
    EXPECT_EQ(decode_immediates(&insn), exhausted);
    EXPECT_EQ(decode_length(&insn), exhausted);
    EXPECT_EQ(insn.length, 0);
}

// Windows that end on an inaccessible page: any read at or beyond `end` faults the test.
class guarded_window {
  public:
    // Maps two pages next to each other and takes all access away from the second, so that a read
    // across the boundary faults at once instead of returning stray bytes.
    guarded_window() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* p =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<std::uint8_t*>(p);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    // The object owns both pages. Copying is forbidden below because a second destructor would
    // unmap the same range again.
    ~guarded_window() { munmap(base_, 2 * page_); }
    guarded_window(const guarded_window&) = delete;
    guarded_window& operator=(const guarded_window&) = delete;

    // Copies `n` bytes so that they end right at the inaccessible page.
    const std::uint8_t* place(const std::uint8_t* code, std::size_t n) {
        // `n` may be at most one page. For n = 0 the result points at the inaccessible page
        // itself, so reading even one byte of an empty window faults. Each call reuses the same
        // page and may overwrite what the previous pointer refers to.
        std::uint8_t* at = base_ + page_ - n;
        std::memcpy(at, code, n);
        return at;
    }

  private:
    std::size_t page_ = 0;
    std::uint8_t* base_ = nullptr;
};

// Byte sequences that reach every reading path: prefixes, REX, VEX/EVEX, escapes, ModRM, SIB,
// displacements, immediates and memory offsets, in both modes.
std::vector<bytes> reading_paths() {
    // Fixed sequences make sure that these paths are reached and not left to chance. The last one,
    // f7 80, has ModRM with a four-byte displacement and then a four-byte immediate that the group
    // member adds, ten bytes in all. The bytes behind 9a are six because a far pointer in 32-bit
    // code is four plus two.
    return {
        {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2},
        {0x66, 0xf3, 0x48, 0x0f, 0x38, 0x00, 0x84, 0x24, 1, 2, 3, 4},
        {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
        {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x9a, 1, 2, 3, 4, 5, 6},
        {0xc8, 1, 2, 3},
        {0xc4, 0xe3, 0x79, 0x04, 0x44, 0x24, 0x10, 0x05},
        {0x62, 0xf1, 0x7d, 0x48, 0x72, 0x44, 0x24, 0x10, 0x05},
        {0xc5, 0xf9, 0x71, 0xd0, 0x01},
        {0x67, 0x8b, 0x06, 0x34, 0x12},
        {0x8b, 0x04, 0x25, 1, 2, 3, 4},
        {0xf7, 0x80, 1, 2, 3, 4, 5, 6, 7, 8},
    };
}

// The reading paths followed by `count` random 15-byte windows.
std::vector<bytes> windows_to_try(unsigned seed, int count) {
    // The seed is given by the caller, so each test sees the same windows in every run while two
    // tests can use different ones.
    std::mt19937 random(seed);
    std::vector<bytes> windows = reading_paths();
    for (int i = 0; i < count; ++i) {
        bytes b(max_instruction_length);
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(random());
        }
        windows.push_back(b);
    }
    return windows;
}

TEST(decoder, never_reads_at_or_beyond_end) {
    guarded_window guard;
    decoded_instruction insn{};
    for (const bytes& w : windows_to_try(1, 20000)) {
        // Every length from empty to full is placed against the inaccessible page, so that each
        // byte of the sequence is once the first one out of reach. A 15-byte window gives 16
        // lengths in each mode.
        for (std::size_t n = 0; n <= w.size(); ++n) {
            for (int mode : {m32, m64}) {
                const std::uint8_t* at = guard.place(w.data(), n);
                (void)decode_instruction(&insn, at, n, mode);
                // The result of the decode does not matter here: a read too far ends the test by a
                // fault. The cursor may equal `end` but must not pass it, even after a failure.
                EXPECT_LE(insn.cursor, insn.end);
            }
        }
    }
}

// Accepted with length L: identical from a window of exactly L, and -61 from every shorter one,
// except that an emulation prefix cut by the window leaves a plain UD2.
TEST(decoder, length_is_the_least_window) {
    int accepted = 0;
    // A different seed from the previous test, so the two do not go over the same random bytes.
    for (const bytes& w : windows_to_try(2, 50000)) {
        for (int mode : {m32, m64}) {
            decoded_instruction full{};
            // A window that the decoder rejects has no length to check; the count below makes sure
            // that enough of them remain.
            if (decode_instruction(&full, w.data(), w.size(), mode) != decode_ok) {
                continue;
            }
            ++accepted;
            decoded_instruction exact{};
            // Decodes again from the same address with just the bytes the first decode claimed.
            // Had it looked at a byte beyond its own length, the result could change here.
            ASSERT_EQ(decode_instruction(&exact, w.data(), full.length, mode), decode_ok);
            ASSERT_TRUE(same_decode(exact, full));
            for (std::size_t n = 0; n < full.length; ++n) {
                decoded_instruction shorter{};
                const int r = decode_instruction(&shorter, w.data(), n, mode);
                // For 0f 0b 78 65 6e 0f a2, of length 7, windows of 2, 3 and 4 bytes cut the
                // emulation prefix and give a UD2 of length 2. Windows of 0 and 1 cannot hold the
                // UD2, and 5 and 6 hold the whole prefix but not CPUID, so those run out like
                // others.
                if (full.emulation_prefix_length != 0 && n >= 2 && n < emulation_prefix_length) {
                    EXPECT_EQ(r, decode_ok);
                    EXPECT_EQ(shorter.length, 2);
                    continue;
                }
                // Being called invalid would fail here as well: a cut instruction has to be
                // reported as out of bytes. ASSERT stops at the first bad window rather than
                // printing thousands.
                ASSERT_EQ(r, exhausted) << "window " << n << " of " << int(full.length);
            }
        }
    }
    // 50012 windows in two modes make 100024 attempts, and about half must be accepted. A decoder
    // that rejected nearly everything would otherwise pass the loop without being tested.
    EXPECT_GT(accepted, 50000);
}

} // namespace
} // namespace boot
