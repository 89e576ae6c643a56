// The two #VC handlers on real instruction bytes at the saved RIP, against the simulated
// hypervisor and port bus: what the hypervisor is told, what the ports and memory see, and the
// registers, RIP and flags the handler leaves, as the processor would leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/vc_handlers.h"
#include "boot/memory/exceptions.h"
#include "tests/sim/sim_halt.h"
#include "tests/unit/sev_support.h"

namespace {

using boot::exit_code_cpuid;
using boot::exit_code_ioio;
using boot::exit_code_rdtsc;
using boot::exit_code_rdtscp;
using sim::guest_termination;
using sim::read_from;
using sim::wrote;
using test::terminated_by;
using bytes = std::vector<uint8_t>;

constexpr uint64_t code_page = 0x200000;
// The saved RIP equals this address until a handler completes the instruction, and run() takes a
// different RIP as the sign of completion.
constexpr uint64_t instruction = code_page + 0x7f0;
constexpr uint64_t data_area = 0x300000;
constexpr uint64_t data_area_size = 0x10000;
constexpr uint64_t rflags_direction = 1u << 10;
constexpr guest_termination general_termination{0, 0, std::nullopt};

// IOIO exit information 1: direction, string, REP, data size, address size, segment.
constexpr uint64_t in = 0x1, string = 0x4, rep = 0x8, d8 = 0x10, d16 = 0x20, d32 = 0x40,
                   a32 = 0x100, a64 = 0x200, ds = 3u << 10;
// The port number fills bits 16 to 31 of exit information 1. Port 0x3f8 gives 0x3f80000, which
// leaves the low 16 bits to the type, size and segment flags above.
constexpr uint64_t port_bits(uint16_t port) {
    return uint64_t{port} << 16;
}

// An SEV-ES guest whose GHCB is already established, with a page of code and an area of data.
struct VcHandlerTest : ::testing::Test {
    // Members are constructed in the order of their declaration, so the machine exists before
    // `data` maps its area.
    test::sev_machine machine;
    boot::exception_frame frame{};
    uint8_t* data = sim::physical_memory().map(data_area, data_area_size);

    // Sets by hand the globals that stand for an established GHCB: the SEV-ES status, protocol
    // version 2, the opcode index and the active GHCB. A test can then raise an exception at once;
    // tests of the time before the GHCB set active_ghcb back to null themselves.
    VcHandlerTest() {
        sim::physical_memory().map(code_page, 0x1000);
        boot::sev_status_bits = test::sev_es;
        boot::ghcb_protocol_version = 2;
        boot::fill_opcode_table_index();
        boot::active_ghcb = &boot::loader_ghcb_page;
        // The GHCB is a global that outlives a test. Without the clearing, valid bits of an
        // earlier exit could pass for registers the hypervisor has not answered.
        std::memset(&boot::loader_ghcb_page, 0, sizeof boot::loader_ghcb_page);
        frame.rip = instruction;
        frame.rflags = 0x2;
    }

    void place(const bytes& code) {
        std::memcpy(sim::physical_memory().at(instruction, code.size()), code.data(), code.size());
    }
    // Raises the exception for `code` at the saved RIP until the instruction completes (RIP
    // moves on), at most `limit` times; the number of exceptions taken.
    unsigned run(const bytes& code, uint64_t exit_code, unsigned limit = 8) {
        // The caller sets frame.rip to `instruction` beforehand. Registers carry over from one
        // exception to the next, so a test may also call this to finish an instruction that is
        // already under way.
        place(code);
        // An unchanged RIP means that the processor would execute the same instruction again and
        // raise the exception anew, which is how a long REP gets through the GHCB buffer piece by
        // piece.
        for (unsigned taken = 1; taken <= limit; ++taken) {
            boot::handle_vc_exception(&frame, exit_code);
            if (frame.rip != instruction)
                return taken;
        }
        // ADD_FAILURE records the failure without throwing or returning. The limit is what keeps a
        // handler that makes no progress from looping forever.
        ADD_FAILURE() << "the instruction did not complete in " << limit << " exceptions";
        return limit;
    }
    static std::vector<uint64_t> exit_info_1s() {
        std::vector<uint64_t> infos;
        for (const auto& [info_1, info_2] : sim::hypervisor().exit_infos)
            infos.push_back(info_1);
        return infos;
    }
    // For string instructions exit information 2 carries the number of elements exchanged, so
    // these values show how a long REP was split. For plain IN and OUT it is 0.
    static std::vector<uint64_t> exit_info_2s() {
        std::vector<uint64_t> infos;
        for (const auto& [info_1, info_2] : sim::hypervisor().exit_infos)
            infos.push_back(info_2);
        return infos;
    }
    // A port that reads as `value` at every width.
    static void port_reads(uint16_t port, uint32_t value) {
        // The lambda ignores the width it is given. A one-byte read of 0x8765a55a is still
        // expected in the log as 0x5a, so the cut to the width is the port bus's work and not the
        // reader's.
        sim::ports().readers[port] = [value](unsigned) { return value; };
    }
};

// Runs each encoding with fresh logs and a fresh frame and expects one exit and one access. The
// port comes from DX or the immediate byte, the width from the opcode's low bit and the 66 prefix,
// and REX.W does not widen the access beyond four bytes.
TEST_F(VcHandlerTest, InAndOutOfEveryWidthAndForm) {
    constexpr uint64_t ones = ~uint64_t{0};
    // Bit 31 is set, so an IN EAX that sign-extended its result would leave ones in the upper half
    // of RAX. The low byte is 0x5a and the low word 0xa55a, so each width gives a different
    // result.
    constexpr uint32_t v = 0x8765a55a; // what every port reads
    struct io_case {
        const char* name;
        bytes code;
        uint64_t rax;
        // The whole value is compared, so a stray flag fails just as a missing one does. OUT DX,
        // AX gives 0x3f80000 | 0x20 | 0x200 = 0x3f80220.
        uint64_t info_1; // besides the port
        sim::port_access access;
        uint64_t rax_after;
    } const cases[] = {
        // clang-format off
        {"OUT DX, AL", {0xee}, 0x1234, d8 | a64, wrote(0x3f8, 0x34, 1), 0x1234},
        {"OUT DX, AX", {0x66, 0xef}, 0xdeadbeef, d16 | a64, wrote(0x3f8, 0xbeef, 2), 0xdeadbeef},
        {"OUT DX, EAX", {0xef}, 0x1'23456789, d32 | a64, wrote(0x3f8, 0x23456789, 4), 0x1'23456789},
        {"REX.W OUT DX, EAX", {0x48, 0xef}, 0x1234, d32 | a64, wrote(0x3f8, 0x1234, 4), 0x1234},
        {"OUT 0x80, AL", {0xe6, 0x80}, 0xff, d8 | a64, wrote(0x80, 0xff, 1), 0xff},
        {"OUT 0x70, AX", {0x66, 0xe7, 0x70}, 0x10070, d16 | a64, wrote(0x70, 0x70, 2), 0x10070},
        {"OUT 0xcf, EAX", {0xe7, 0xcf}, 0x1'00000002, d32 | a64, wrote(0xcf, 2, 4), 0x1'00000002},
        {"REP OUT DX, AL", {0xf3, 0xee}, 0x41, rep | d8 | a64, wrote(0x3f8, 0x41, 1), 0x41},
        {"67 OUT DX, AL", {0x67, 0xee}, 0x41, d8 | a32, wrote(0x3f8, 0x41, 1), 0x41},
        // IN AL and IN AX keep the rest of RAX; IN EAX clears its upper half.
        {"IN AL, DX", {0xec}, ones, in | d8 | a64, read_from(0x3f8, 0x5a, 1), 0xffffffff'ffffff5a},
        {"IN AX, DX", {0x66, 0xed}, ones, in | d16 | a64, read_from(0x3f8, 0xa55a, 2), 0xffffffff'ffffa55a},
        {"IN EAX, DX", {0xed}, ones, in | d32 | a64, read_from(0x3f8, v, 4), v},
        {"IN AL, 0x60", {0xe4, 0x60}, 0x1200, in | d8 | a64, read_from(0x60, 0x5a, 1), 0x125a},
        {"IN AX, 0x92", {0x66, 0xe5, 0x92}, 0, in | d16 | a64, read_from(0x92, 0xa55a, 2), 0xa55a},
        {"IN EAX, 0x71", {0xe5, 0x71}, ones, in | d32 | a64, read_from(0x71, v, 4), v},
        // clang-format on
    };
    for (const io_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        sim::reset_ports();
        port_reads(c.access.port, v);
        frame = {};
        frame.rip = instruction;
        frame.rax = c.rax;
        // A repeat prefix does not make plain IN or OUT repeat. The REP OUT DX, AL case must make
        // one access and leave this 7 alone, although its exit information carries the REP bit.
        frame.rcx = 7;
        frame.rdx = 0xffff'0000'0000'03f8; // only DX names the port
        EXPECT_EQ(run(c.code, exit_code_ioio), 1u);
        EXPECT_EQ(frame.rip, instruction + c.code.size());
        EXPECT_EQ(exit_info_1s(), (std::vector<uint64_t>{port_bits(c.access.port) | c.info_1}));
        EXPECT_EQ(exit_info_2s(), (std::vector<uint64_t>{0}));
        EXPECT_EQ(sim::ports().log, (std::vector<sim::port_access>{c.access}));
        EXPECT_EQ(frame.rax, c.rax_after);
        EXPECT_EQ(frame.rcx, 7u);
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
    }
}

// One GHCB buffer of 2032 bytes holds 1016 words, so 3000 words are split as 1016 + 1016 + 968.
// Between the parts RSI, RCX and RIP must describe exactly the words still to be sent: after the
// first, 3000 - 1016 = 1984.
TEST_F(VcHandlerTest, RepOutswMovesABufferfulPerExceptionUntilRcxRunsOut) {
    for (unsigned i = 0; i < 3000; ++i) {
        // The words run from 0x8000 to 0x8bb7 without a repeat, so one that is lost, sent twice or
        // out of order shows in the port log.
        const uint16_t word = static_cast<uint16_t>(0x8000 + i);
        std::memcpy(data + 2 * i, &word, 2);
    }
    frame.rsi = data_area;
    frame.rcx = 3000;
    frame.rdx = 0x1f0;
    place({0x66, 0xf3, 0x6f});

    boot::handle_vc_exception(&frame, exit_code_ioio);
    EXPECT_EQ(frame.rip, instruction); // runs again for the rest
    EXPECT_EQ(frame.rsi, data_area + 2032);
    EXPECT_EQ(frame.rcx, 1984u);
    EXPECT_EQ(exit_info_1s(),
              (std::vector<uint64_t>{port_bits(0x1f0) | string | rep | d16 | a64 | ds}));
    EXPECT_EQ(exit_info_2s(), (std::vector<uint64_t>{1016}));

    // Writes the same bytes again and goes on with the frame as the first exception left it. The
    // logs are not reset either, so the checks below cover all three parts.
    EXPECT_EQ(run({0x66, 0xf3, 0x6f}, exit_code_ioio), 2u);
    EXPECT_EQ(frame.rip, instruction + 3);
    EXPECT_EQ(frame.rsi, data_area + 6000);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(exit_info_2s(), (std::vector<uint64_t>{1016, 1016, 968}));
    std::vector<sim::port_access> expected;
    for (unsigned i = 0; i < 3000; ++i)
        expected.push_back(wrote(0x1f0, 0x8000 + i, 2));
    EXPECT_EQ(sim::ports().log, expected);
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
}

// The index register ends one element beyond the last one moved, RCX changes only under a repeat
// prefix, and the index register the instruction does not use keeps its value. REP INSB with the
// direction flag stores at 0x100, 0xff and 0xfe and leaves RDI at 0xfd.
TEST_F(VcHandlerTest, StringInstructionsMoveTheirElementsAndRegistersAsTheProcessorDoes) {
    struct string_case {
        const char* name;
        bytes code;
        uint64_t rcx;
        bool direction_down;
        uint64_t index_offset; // RSI or RDI, from the data area
        std::vector<uint64_t> element_offsets;
        unsigned width;
        uint64_t rcx_after;
        uint64_t index_offset_after;
    } const cases[] = {
        {"REP INSB, DF", {0xf3, 0x6c}, 3, true, 0x100, {0x100, 0xff, 0xfe}, 1, 0, 0xfd},
        {"OUTSB without REP", {0x6e}, 5, false, 0x100, {0x100}, 1, 5, 0x101},
        {"INSW without REP, DF", {0x66, 0x6d}, 5, true, 0x100, {0x100}, 2, 5, 0xfe},
        {"REP OUTSD, DF", {0xf3, 0x6f}, 2, true, 0x100, {0x100, 0xfc}, 4, 0, 0xf8},
        {"REPNE INSD", {0xf2, 0x6d}, 2, false, 0x100, {0x100, 0x104}, 4, 0, 0x108},
        // Segment overrides change nothing: the addresses are flat.
        {"FS REP OUTSB", {0x64, 0xf3, 0x6e}, 2, false, 0x100, {0x100, 0x101}, 1, 0, 0x102},
        {"REP INSB with a count of 0", {0xf3, 0x6c}, 0, false, 0x100, {}, 1, 0, 0x100},
    };
    for (const string_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        sim::reset_ports();
        std::memset(data, 0, data_area_size);
        uint32_t next_value = 0x44332211;
        // Each read adds one to every byte, so successive elements differ at any width. The first
        // read returns 0x45342312, of which INSB stores 0x12.
        sim::ports().readers[0x60] = [&](unsigned) { return next_value += 0x01010101; };
        for (unsigned i = 0; i < 0x200; ++i)
            data[i] = static_cast<uint8_t>(i);
        frame = {};
        frame.rip = instruction;
        frame.rflags = 0x2 | (c.direction_down ? rflags_direction : 0);
        frame.rcx = c.rcx;
        frame.rdx = 0x60;
        // This works because the string encodings end with their opcode. Clearing the lowest bit
        // turns the INS pair 0x6c and 0x6d into 0x6c, while the OUTS pair gives 0x6e.
        const bool is_in = (c.code.back() & ~1) == 0x6c;
        uint64_t& index = is_in ? frame.rdi : frame.rsi;
        index = data_area + c.index_offset;
        const uint64_t other_index = 0x5555;
        (is_in ? frame.rsi : frame.rdi) = other_index;

        EXPECT_EQ(run(c.code, exit_code_ioio), 1u);
        EXPECT_EQ(frame.rip, instruction + c.code.size());
        EXPECT_EQ(frame.rcx, c.rcx_after);
        EXPECT_EQ(index, data_area + c.index_offset_after);
        EXPECT_EQ(is_in ? frame.rsi : frame.rdi, other_index);
        EXPECT_EQ(sim::hypervisor().exits.size(), c.element_offsets.empty() ? 0u : 1u);

        std::vector<sim::port_access> expected;
        uint32_t value = 0x44332211;
        // Computed in 64 bits because a width of 4 shifts by 32, which is undefined for a 32-bit
        // type. A width of 2 gives 0x10000 - 1 = 0xffff.
        const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << (8 * c.width)) - 1);
        for (const uint64_t offset : c.element_offsets) {
            if (is_in) {
                value += 0x01010101;
                uint32_t stored = 0;
                std::memcpy(&stored, data + offset, c.width);
                EXPECT_EQ(stored, value & mask) << offset;
                expected.push_back(read_from(0x60, value & mask, c.width));
            } else {
                uint32_t element = 0;
                // Elements are little-endian. REP OUTSD with the direction flag sends 0x03020100
                // from offset 0x100 and then 0xfffefdfc from offset 0xfc.
                std::memcpy(&element, data + offset, c.width);
                expected.push_back(wrote(0x60, element, c.width));
            }
        }
        EXPECT_EQ(sim::ports().log, expected);
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
    }
}

TEST_F(VcHandlerTest, RepCountsWithTheRegisterItsAddressSizeNames) {
    auto& memory = sim::physical_memory();
    memory.map(0, 0x1000);
    // Together with page 0 this backs both sides of the 4 GiB boundary. With ESI at 0xfffffffe,
    // four bytes come from 0xfffffffe, 0xffffffff, 0 and 1, and ESI ends at 2. Addresses counted
    // in 64 bits would go on at 0x100000000 instead.
    uint8_t* const top = memory.map(0xfffff000, 0x1000);
    top[0xffe] = 0xa1;
    top[0xfff] = 0xa2;
    *memory.at(0, 2) = 0xa3;
    *memory.at(1, 1) = 0xa4;
    for (unsigned i = 0; i < 3; ++i)
        data[i] = static_cast<uint8_t>(0x10 + i);
    struct count_case {
        const char* name;
        bytes code;
        uint64_t rcx, rsi;
        std::vector<uint64_t> counts; // elements moved by each exception
        uint64_t rcx_after, rsi_after;
        std::vector<uint32_t> bytes_out; // when the case names them
    } const cases[] = {
        // clang-format off
        // RCX's upper half counts: the first exception moves a whole bufferful.
        {"RCX 0x1_0000_0000", {0xf3, 0x6e}, 0x1'00000000, data_area, {2032},
         0x1'00000000 - 2032, data_area + 2032, {}},
        // Under a 67 prefix ECX counts and ESI addresses; their writes clear the upper halves.
        {"ECX under a 67 prefix", {0x67, 0xf3, 0x6e}, 0xffffffff'00000003, 0xdead0000'00300000, {3},
         0, data_area + 3, {0x10, 0x11, 0x12}},
        {"ESI wrapping under a 67 prefix", {0x67, 0xf3, 0x6e}, 4, 0xfffffffe, {4},
         0, 2, {0xa1, 0xa2, 0xa3, 0xa4}},
        // Nothing to repeat: no exit, and the registers stay as they are.
        {"ECX 0 under a 67 prefix", {0x67, 0xf3, 0x6e}, 0xffffffff'00000000, data_area, {},
         0xffffffff'00000000, data_area, {}},
        // clang-format on
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        sim::reset_ports();
        frame = {};
        frame.rip = instruction;
        frame.rflags = 0x2;
        frame.rcx = c.rcx;
        frame.rsi = c.rsi;
        frame.rdx = 0x80;
        place(c.code);
        // RCX alone cannot tell whether the instruction is done. With ECX 0 under a 67 prefix the
        // full register still holds 0xffffffff00000000, yet nothing is left to move, so an empty
        // list of counts also means completion.
        const bool completes = c.rcx_after == 0 || c.counts.empty();
        // One exception without a loop: at 2032 bytes each, a count of 0x1_0000_0000 would take
        // about two million of them.
        boot::handle_vc_exception(&frame, exit_code_ioio);
        EXPECT_EQ(exit_info_2s(), c.counts);
        EXPECT_EQ(frame.rcx, c.rcx_after);
        EXPECT_EQ(frame.rsi, c.rsi_after);
        EXPECT_EQ(frame.rip, instruction + (completes ? c.code.size() : 0));
        uint64_t moved = 0;
        for (const uint64_t count : c.counts)
            moved += count;
        EXPECT_EQ(sim::ports().writes_to(0x80).size(), moved);
        if (!c.bytes_out.empty()) {
            EXPECT_EQ(sim::ports().writes_to(0x80), c.bytes_out);
        }
    }
}

TEST_F(VcHandlerTest, RandomPortInstructionsMakeExactlyTheAccessesTheyDescribe) {
    std::mt19937_64 random(23);
    constexpr uint8_t opcodes[] = {0xe4, 0xe5, 0xe6, 0xe7, 0xec, 0xed,
                                   0xee, 0xef, 0x6c, 0x6d, 0x6e, 0x6f};
    constexpr uint8_t prefixes[] = {0x66, 0xf3, 0xf2, 0x67, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36};
    // The longest transfer has 2499 elements of 4 bytes, or 9996 bytes, and the window has 16384.
    // It takes five exceptions of up to 508 elements, which stays below the default limit of
    // run().
    constexpr uint64_t window = 0x4000; // where string elements lie, within the data area
    for (unsigned round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        sim::reset_hypervisor();
        sim::reset_ports();
        const uint8_t opcode = opcodes[random() % std::size(opcodes)];
        bytes code;
        bool operand_16 = false, address_32 = false, repeated = false;
        for (unsigned n = random() % 4; n > 0; --n) {
            const uint8_t prefix = prefixes[random() % std::size(prefixes)];
            // A prefix that occurs twice has no further effect, so the flag flips at its first
            // occurrence alone. The search has to precede push_back, or the prefix would find
            // itself.
            if (std::find(code.begin(), code.end(), prefix) == code.end()) {
                operand_16 ^= prefix == 0x66;
                address_32 ^= prefix == 0x67;
            }
            repeated |= prefix == 0xf3 || prefix == 0xf2;
            code.push_back(prefix);
        }
        const bool rex_w = random() % 4 == 0;
        if (rex_w)
            code.push_back(0x48);
        code.push_back(opcode);
        const uint8_t immediate = static_cast<uint8_t>(random());
        // Selects 0xe4 to 0xe7. Bit 3 is set in 0xec to 0xef, which take the port from DX, and the
        // string opcodes fail the first comparison.
        const bool with_immediate = (opcode & 0xf0) == 0xe0 && (opcode & 0x08) == 0;
        if (with_immediate)
            code.push_back(immediate);

        // An even opcode moves bytes. Otherwise REX.W overrides the 66 prefix, and as port
        // instructions have no 64-bit form, the width with REX.W is 4 and not 8.
        const unsigned width = !(opcode & 1) ? 1 : operand_16 && !rex_w ? 2 : 4;
        const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << (8 * width)) - 1);
        const bool is_string = (opcode & 0xf0) == 0x60;
        const bool is_in = (opcode & 2) == 0;
        const uint16_t port = with_immediate ? immediate : static_cast<uint16_t>(random());
        const uint64_t register_mask = address_32 ? 0xffffffff : ~uint64_t{0};
        // IN and OUT make one access even under a repeat prefix. A quarter of the repeated string
        // rounds get a count of 0, which random() % 2500 would rarely give.
        const uint64_t count = !is_string ? 1
                               : repeated ? (random() % 4 == 0 ? 0 : random() % 2500)
                                          : 1;
        const bool down = random() % 2;
        const uint64_t start = down ? data_area + window - width : data_area;
        for (uint64_t i = 0; i < window; ++i)
            data[i] = static_cast<uint8_t>(random());

        frame = {};
        frame.rip = instruction;
        frame.rflags = 0x2 | (down ? rflags_direction : 0);
        frame.rax = random();
        frame.rdx = (random() & ~uint64_t{0xffff}) | port;
        // Random bits go above the part of the register that counts. Under a 67 prefix that is the
        // upper half; otherwise the complement of the mask is zero and RCX equals the count.
        frame.rcx = (random() & ~register_mask) | count;
        frame.rsi = (random() & ~register_mask) | start;
        frame.rdi = (random() & ~register_mask) | start;
        const boot::exception_frame before = frame;
        uint32_t reads = 0;
        sim::ports().readers[port] = [&](unsigned) { return ++reads * 0x01030507u; };
        const std::vector<uint8_t> memory_before(data, data + window);

        run(code, exit_code_ioio);
        std::vector<sim::port_access> expected;
        const int64_t step = down ? -int64_t{width} : int64_t{width};
        for (uint64_t i = 0; i < count; ++i) {
            // The product is unsigned and wraps for a negative step, and the sum wraps back. With
            // width 4 downwards, 0x3ffc plus one step gives 0x3ff8.
            const uint64_t offset = start - data_area + i * step;
            uint32_t value = 0;
            if (is_in) {
                value = ((i + 1) * 0x01030507u) & mask;
                expected.push_back(read_from(port, value, width));
                if (is_string) {
                    uint32_t stored = 0;
                    std::memcpy(&stored, data + offset, width);
                    EXPECT_EQ(stored, value) << i;
                }
            } else {
                value = is_string ? 0 : static_cast<uint32_t>(before.rax) & mask;
                if (is_string)
                    std::memcpy(&value, memory_before.data() + offset, width);
                expected.push_back(wrote(port, value, width));
            }
        }
        ASSERT_EQ(sim::ports().log, expected) << std::hex << "opcode " << int{opcode};
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
        EXPECT_EQ(frame.rip, instruction + code.size());
        if (!is_string) {
            const uint64_t last = is_in ? expected.back().value : 0;
            EXPECT_EQ(frame.rax, !is_in       ? before.rax
                                 : width == 4 ? last
                                              : (before.rax & ~uint64_t{mask}) | last);
            continue;
        }
        if (!is_in) {
            EXPECT_EQ(std::vector<uint8_t>(data, data + window), memory_before);
        }
        // A REP with nothing to repeat writes no register.
        const uint64_t index_before = is_in ? before.rdi : before.rsi;
        // Under a 67 prefix the index written back is cut to 32 bits and loses its random upper
        // half. With a count of 0 the register keeps that half, hence the separate branch.
        const uint64_t moved =
            count == 0 ? index_before : (index_before + count * step) & register_mask;
        EXPECT_EQ(is_in ? frame.rdi : frame.rsi, moved);
        EXPECT_EQ(is_in ? frame.rsi : frame.rdi, is_in ? before.rsi : before.rdi);
        EXPECT_EQ(frame.rcx, repeated && count != 0 ? 0 : before.rcx);
    }
}

// Table and simulated processor differ on leaf 0x80000008, 0x2828 against 0x3030, so the answer
// reveals its source. Once there is a table no exit may take place, not even for a leaf the table
// lacks.
TEST_F(VcHandlerTest, CpuidGoesToTheHypervisorWithoutATableAndToTheTableWithOne) {
    sim::cpu().set_cpuid(0x80000008, {0x3030, 0x11, 0x22, 0x33});
    sim::cpu().set_cpuid(7, {0, 0x44, 0x55, 0x66}, 1);
    constexpr uint64_t high = ~uint64_t{0} << 32;
    struct cpuid_case {
        const char* name;
        bool with_table;
        uint64_t rax, rcx;
        std::vector<uint64_t> answer; // RAX, RBX, RCX, RDX
        std::vector<uint64_t> exits;
    } const cases[] = {
        // Only the low halves of RAX and RCX ask.
        {"a leaf", false, high | 0x80000008, high, {0x3030, 0x11, 0x22, 0x33}, {exit_code_cpuid}},
        {"a sub-leaf", false, 7, 1, {0, 0x44, 0x55, 0x66}, {exit_code_cpuid}},
        {"a leaf from the table", true, 0x80000008, 0, {0x2828, 0x1, 0x2, 0x3}, {}},
        {"a leaf the table lacks, in range", true, 0x80000001, 0, {0, 0, 0, 0}, {}},
    };
    for (const cpuid_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        test::sev_machine::reset_cpuid_table();
        if (c.with_table) {
            boot::cpuid_page_copy.count = 2;
            // An entry begins with its leaf, and its fifth to eighth values are the answer for
            // EAX, EBX, ECX and EDX. This one names 0x80000008 as the highest extended leaf, which
            // puts the absent leaf 0x80000001 in range, so it reads as zeros.
            boot::cpuid_page_copy.entries[0] = {0x80000000, 0, 1, 0, 0x80000008, 0, 0, 0, 0};
            boot::cpuid_page_copy.entries[1] = {0x80000008, 0, 1, 0, 0x2828, 1, 2, 3, 0};
            boot::cpuid_max_extended_leaf = 0x80000008;
        }
        frame = {};
        frame.rip = instruction;
        frame.rax = c.rax;
        frame.rcx = c.rcx;
        // All ones beforehand, because CPUID clears the upper halves of its four output registers.
        // A handler that wrote only 32 bits would leave ones there.
        frame.rbx = frame.rdx = ~uint64_t{0};
        EXPECT_EQ(run({0x0f, 0xa2}, exit_code_cpuid), 1u);
        EXPECT_EQ(frame.rip, instruction + 2);
        EXPECT_EQ((std::vector<uint64_t>{frame.rax, frame.rbx, frame.rcx, frame.rdx}), c.answer);
        EXPECT_EQ(sim::hypervisor().exits, c.exits);
        EXPECT_TRUE(sim::hypervisor().breaches.empty());
    }
}

TEST_F(VcHandlerTest, RdtscAndRdtscpTakeTheCounterZeroExtended) {
    struct tsc_case {
        const char* name;
        bytes code;
        uint64_t exit_code;
        uint64_t rcx_after;
    } const cases[] = {
        {"RDTSC", {0x0f, 0x31}, exit_code_rdtsc, ~uint64_t{0}},
        {"RDTSCP", {0x0f, 0x01, 0xf9}, exit_code_rdtscp, 3},
    };
    for (const tsc_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        frame = {};
        frame.rip = instruction;
        frame.rax = frame.rcx = frame.rdx = ~uint64_t{0};
        EXPECT_EQ(run(c.code, c.exit_code), 1u);
        EXPECT_EQ(frame.rip, instruction + c.code.size());
        EXPECT_EQ(frame.rax, 0x80001000u);
        EXPECT_EQ(frame.rdx, 0x1234u);
        EXPECT_EQ(frame.rcx, c.rcx_after);
        EXPECT_EQ(sim::hypervisor().exit_infos,
                  (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
    }
}

TEST_F(VcHandlerTest, WhatCannotBeServedEndsTheGuest) {
    const auto nothing = [] {};
    const auto exit_fails = [] {
        sim::hypervisor().scripted_exit_answers[exit_code_ioio] = {2, 2};
    };
    const auto exception_forwarded = [] {
        sim::hypervisor().scripted_exit_answers[exit_code_ioio] = {1, 0x8000030d};
    };
    const auto registers_missing = [] { sim::hypervisor().omit_output_valid_bits = true; };
    // Leaf 0xD sub-leaf 1 (in RCX below) whose table answer has neither XSAVEC nor XSAVES.
    const auto xsave_size_unknown = [] {
        boot::cpuid_page_copy.count = 1;
        boot::cpuid_page_copy.entries[0] = {0, 0, 1, 0, 0xd, 0, 0, 0, 0};
        boot::cpuid_max_standard_leaf = 0xd;
    };
    struct failure {
        const char* name;
        // Fifteen 66 prefixes use up the longest instruction x86 allows, so the opcode would have
        // to be a sixteenth byte.
        bytes code;
        uint64_t exit_code;
        std::function<void()> arrange;
    } const cases[] = {
        {"an MSR access", {0x0f, 0x32}, 0x7c, nothing},
        {"port I/O of an instruction that is none", {0x90}, exit_code_ioio, nothing},
        {"port I/O of an escaped opcode", {0x0f, 0xe4, 0xc0}, exit_code_ioio, nothing},
        {"an instruction longer than 15 bytes", bytes(15, 0x66), exit_code_ioio, nothing},
        {"a hypervisor error", {0xee}, exit_code_ioio, exit_fails},
        {"an exception to forward", {0xec}, exit_code_ioio, exception_forwarded},
        {"a string exit the hypervisor fails", {0xf3, 0x6e}, exit_code_ioio, exit_fails},
        {"IN answered without RAX", {0xec}, exit_code_ioio, registers_missing},
        {"RDTSC answered without RAX", {0x0f, 0x31}, exit_code_rdtsc, registers_missing},
        {"RDTSCP answered without RAX", {0x0f, 0x01, 0xf9}, exit_code_rdtscp, registers_missing},
        {"CPUID answered without RAX", {0x0f, 0xa2}, exit_code_cpuid, registers_missing},
        {"an XSAVE size the table cannot give", {0x0f, 0xa2}, exit_code_cpuid, xsave_size_unknown},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        sim::reset_ports();
        test::sev_machine::reset_cpuid_table();
        boot::active_ghcb = &boot::loader_ghcb_page;
        frame = {};
        frame.rip = instruction;
        // RAX and RCX select leaf 0xd, sub-leaf 1, for the XSAVE case. In the string case RCX is
        // the count, and with 0 the instruction would complete without an exit and never meet the
        // scripted failure.
        frame.rax = 0xd;
        frame.rcx = 1;
        frame.rsi = frame.rdi = data_area;
        // Runs after the resets, which would otherwise undo the scripted answers and the table it
        // sets up.
        c.arrange();
        const boot::exception_frame before = frame;
        place(c.code);
        EXPECT_EQ(terminated_by([&] { boot::handle_vc_exception(&frame, c.exit_code); }),
                  general_termination);
        EXPECT_EQ(frame.rip, before.rip);
        EXPECT_EQ(frame.rax, before.rax);
    }
}

TEST_F(VcHandlerTest, ValidBitsOfAnEarlierExitDoNotCountForTheNext) {
    place({0x0f, 0x31});
    boot::handle_vc_exception(&frame, exit_code_rdtsc);
    ASSERT_TRUE(boot::ghcb_is_valid(boot::loader_ghcb_page, boot::ghcb_field::rdx));
    // A hypervisor that answers without touching the GHCB leaves the bits of the last answer.
    frame.rip = instruction;
    // Reports success without supplying registers. The handler can notice this only if it clears
    // the valid bits before the exit; otherwise the RAX and RDX of the first answer would pass for
    // new ones.
    sim::hypervisor().scripted_exit_answers[exit_code_rdtsc] = {0, 0};
    EXPECT_EQ(terminated_by([&] { boot::handle_vc_exception(&frame, exit_code_rdtsc); }),
              general_termination);
}

// These exit codes must be refused on the number alone. RIP points at unmapped memory, so a
// handler that fetched the instruction first would fail there instead of ending the guest as
// expected.
TEST_F(VcHandlerTest, InterceptedExceptionsEndTheGuestBeforeTheInstructionIsRead) {
    for (const uint64_t exit_code : {0x40, 0x41, 0x5f}) {
        SCOPED_TRACE(exit_code);
        sim::reset_hypervisor();
        frame.rip = 0xdead0000; // nothing mapped there
        EXPECT_EQ(terminated_by([&] { boot::handle_vc_exception(&frame, exit_code); }),
                  general_termination);
        EXPECT_EQ(frame.rip, 0xdead0000u);
    }
}

// Detection and the loader's page tables as on the boot-protocol road, with no GHCB yet.
struct FirstVcTest : VcHandlerTest {
    // The base constructor has already made the GHCB active. This one runs after it and clears the
    // pointer last, once the guest is set up.
    FirstVcTest() {
        test::sev_machine::set_up_guest(test::sev_es,
                                        reinterpret_cast<boot::boot_parameter_block*>(
                                            sim::physical_memory().map(0x7000, 0x1000)),
                                        false);
        boot::active_ghcb = nullptr;
        frame.rax = 0x41;
        frame.rdx = 0x3f8;
    }
};

TEST_F(FirstVcTest, TheFirstExceptionEstablishesTheGhcb) {
    EXPECT_EQ(run({0xee}, exit_code_ioio), 1u);
    EXPECT_EQ(boot::active_ghcb, &boot::loader_ghcb_page);
    EXPECT_EQ(sim::ports().log, (std::vector<sim::port_access>{wrote(0x3f8, 0x41)}));
    EXPECT_TRUE(sim::hypervisor().breaches.empty());
}

TEST_F(FirstVcTest, AGhcbThatCannotBeSetUpEndsTheGuest) {
    // With its pool marked as used up, the loader has no page left for a new page table, and the
    // GHCB set-up fails. The guest must then end before a port is touched, with active_ghcb still
    // null.
    boot::loader_table_pool.used = boot::loader_table_pool.size;
    place({0xee});
    EXPECT_EQ(terminated_by([&] { boot::handle_vc_exception(&frame, exit_code_ioio); }),
              general_termination);
    EXPECT_EQ(boot::active_ghcb, nullptr);
    EXPECT_TRUE(sim::ports().log.empty());
    EXPECT_EQ(frame.rip, instruction);
}

struct EarlyVcHandlerTest : VcHandlerTest {
    void raise(uint64_t exit_code) { boot::handle_vc_without_ghcb(&frame, exit_code); }
};

// Without a table each of the four output registers takes one MSR request, hence the 4. A table
// answers with no request, and neither way may cause a GHCB exit.
TEST_F(EarlyVcHandlerTest, CpuidComesFromTheTableOrThroughTheMsrProtocol) {
    sim::cpu().set_cpuid(0x80000000, {0x80000021, 1, 2, 3});
    sim::cpu().set_cpuid(0x8000001f, {0x2, 0x133, 0, 0});
    boot::active_ghcb = nullptr;
    struct early_case {
        const char* name;
        bool with_table;
        uint32_t leaf;
        std::vector<uint64_t> answer;
        size_t msr_requests;
    } const cases[] = {
        {"through the MSR protocol", false, 0x80000000, {0x80000021, 1, 2, 3}, 4},
        {"the encryption leaf through the MSR protocol", false, 0x8000001f, {0x2, 0x133, 0, 0}, 4},
        {"from the table", true, 0x80000000, {0x8000001f, 4, 5, 6}, 0},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        test::sev_machine::reset_cpuid_table();
        if (c.with_table) {
            boot::cpuid_page_copy.count = 1;
            boot::cpuid_page_copy.entries[0] = {0x80000000, 0, 1, 0, 0x8000001f, 4, 5, 6, 0};
            boot::cpuid_max_extended_leaf = 0x8000001f;
        }
        frame = {};
        frame.rip = instruction;
        frame.rax = 0xffffffff'00000000 | c.leaf;
        // The sub-leaf in ECX is therefore 0xffffffff. These leaves are served in spite of it,
        // while leaf 7 with sub-leaf 1 ends the guest in the next test.
        frame.rbx = frame.rcx = frame.rdx = ~uint64_t{0};
        place({0x0f, 0xa2});
        raise(exit_code_cpuid);
        EXPECT_EQ(frame.rip, instruction + 2);
        EXPECT_EQ((std::vector<uint64_t>{frame.rax, frame.rbx, frame.rcx, frame.rdx}), c.answer);
        EXPECT_EQ(sim::hypervisor().msr_requests.size(), c.msr_requests);
        EXPECT_TRUE(sim::hypervisor().exits.empty());
    }
}

TEST_F(EarlyVcHandlerTest, WhatCannotBeServedOrFailsItsSanityCheckEndsTheGuest) {
    boot::active_ghcb = nullptr;
    struct early_failure {
        const char* name;
        uint64_t exit_code;
        uint32_t leaf, subleaf;
        std::function<void()> arrange;
    } const cases[] = {
        {"port I/O", exit_code_ioio, 0, 0, [] {}},
        {"RDTSC", exit_code_rdtsc, 0, 0, [] {}},
        {"a sub-leaf the MSR protocol cannot carry", exit_code_cpuid, 7, 1, [] {}},
        {"a wrong MSR answer", exit_code_cpuid, 1, 0,
         [] { sim::hypervisor().scripted_msr_answers[boot::msr_cpuid_request] = 0x006; }},
        {"extended leaves ending below 0x8000001F", exit_code_cpuid, 0x80000000, 0,
         [] {
             // The highest extended leaf is now one below the encryption leaf, which an SEV guest
             // must be able to read.
             sim::cpu().set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
         }},
        {"the encryption leaf without SEV", exit_code_cpuid, 0x8000001f, 0,
         [] {
             // Bit 1 of EAX reports SEV. Here EAX is 0x1, so the bit is clear, whereas the test
             // above is served with 0x2.
             sim::cpu().set_cpuid(0x8000001f, {0x1, 0x133, 0, 0});
         }},
        {"a table that cannot size the XSAVE area", exit_code_cpuid, 0xd, 1,
         [] {
             boot::cpuid_page_copy.count = 1;
             boot::cpuid_page_copy.entries[0] = {0xd, 1, 1, 0, 0, 0, 0, 0, 0};
             boot::cpuid_max_standard_leaf = 0xd;
         }},
    };
    for (const early_failure& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset_hypervisor();
        sim::reset_cpu();
        test::sev_machine::reset_cpuid_table();
        c.arrange();
        frame = {};
        frame.rip = instruction;
        frame.rax = c.leaf;
        frame.rcx = c.subleaf;
        place({0x0f, 0xa2});
        EXPECT_EQ(terminated_by([&] { raise(c.exit_code); }), general_termination);
        EXPECT_EQ(frame.rip, instruction);
    }
}

} // namespace
