// The boot random value: known answers, every combination of hardware sources, the i8254
// read-back (bounded, and without the port table on the UEFI roads), and what the hash covers.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "boot/arch/port_instructions.h"
#include "boot/core/boot_params.h"
#include "boot/core/build_identification.h"
#include "boot/core/cpu_features.h"
#include "boot/core/entropy.h"
#include "boot/core/port_io.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_ports.h"

namespace {

// Six characters and the NUL fill no word, so the text adds nothing to the hash.
constexpr const char* silent_text = "abcdef";
constexpr uint64_t multiplier = 0x5D6008CBF3848DD3;

// The final step, for expectations: both halves of the 128-bit product added.
uint64_t spread(uint64_t h) {
    // The operand is widened before multiplying. A plain 64-bit product would already have lost
    // the upper half that is added below.
    const unsigned __int128 p = static_cast<unsigned __int128>(h) * multiplier;
    return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}

uint64_t word_of(const char* bytes) {
    uint64_t w;
    // Loads the bytes in memory order, so on x86 the first character is the lowest byte. The
    // caller must supply eight readable bytes; memcpy avoids any alignment demand on the literal.
    std::memcpy(&w, bytes, 8);
    return w;
}

class Entropy : public ::testing::Test {
  protected:
    boot::boot_parameter_block page{};
    std::deque<uint8_t> timer_bytes; // status, low, high, ... as counter 0 answers them

    void SetUp() override {
        sim::reset_cpu();
        sim::reset_ports();
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
        // An empty table sends timer access straight to the port instructions. A test that wants
        // the table path installs its own afterwards.
        boot::port_io_ops = {};
        // boot_random_u64 is given no page, so it has to find this one through the global pointer.
        boot::active_boot_parameters = &page;
        // Must follow reset_ports, which would discard the reader. Once the queue is empty it
        // answers 0, which reads as a valid status and a count of zero, so a test without timer
        // bytes adds nothing to the hash.
        sim::ports().readers[0x40] = [this](unsigned) -> uint32_t {
            if (timer_bytes.empty())
                return 0;
            const uint8_t b = timer_bytes.front();
            timer_bytes.pop_front();
            return b;
        };
    }

    // Sets RDRAND (leaf 1 ECX bit 30) and TSC (EDX bit 4). It only scripts CPUID answers, so it
    // must run before the first random value, or features_loaded must be cleared again.
    static void processor(bool rdrand, bool tsc) {
        sim::cpu().set_cpuid(0, {1, 0, 0, 0});
        sim::cpu().set_cpuid(1, {0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0});
    }
    static bool timer_touched() { return !sim::ports().log.empty(); }
    uint64_t random() { return boot::random_u64_from(silent_text, page); }
};

TEST_F(Entropy, KnownAnswers) {
    processor(false, false);
    // With no text word, a zero page and a count of 0 the hash is 0, and the final multiplication
    // keeps it 0. A count of 1 below gives the multiplier itself, since the upper half of the
    // product is then 0.
    timer_bytes = {0x00, 0x00, 0x00};
    EXPECT_EQ(random(), 0u);

    timer_bytes = {0x00, 0x01, 0x00};
    EXPECT_EQ(random(), multiplier);

    // The first call has already recorded a processor without RDRAND; without this reset the new
    // CPUID answers would be ignored.
    boot::features_loaded = 0;
    processor(true, false);
    // For a hash of 2^64 - 1 and multiplier m the product is m * 2^64 - m. Its low half is 2^64 -
    // m and its high half m - 1, which add up to 2^64 - 1 again.
    sim::cpu().rdrand_answers = {~uint64_t{0}};
    EXPECT_EQ(random(), ~uint64_t{0});
}

struct source_case {
    const char* name;
    bool rdrand, tsc;
    // An empty optional stands for an RDRAND that reports failure, a value for one that succeeds.
    std::vector<std::optional<uint64_t>> rdrand_answers;
    unsigned expected_attempts;
    bool expected_timer;
    // The hash before the final step; the test applies spread to it.
    uint64_t expected_hash;
};

// The two bytes of timer_count differ, so swapping low and high would change the result.
constexpr uint64_t tsc_value = 0xabc000, random_value = 0x1234'5678'9abc'def0, timer_count = 0x4321;
const std::vector<std::optional<uint64_t>> nine_failures(9, std::nullopt);

// With 9 failures the value is the tenth answer and is used. With 10 it is the eleventh, which
// must stay in the queue because the retries stop after ten.
std::vector<std::optional<uint64_t>> failures_then(size_t failures, uint64_t value) {
    std::vector<std::optional<uint64_t>> answers(failures, std::nullopt);
    answers.push_back(value);
    return answers;
}

class EntropySources : public Entropy, public ::testing::WithParamInterface<source_case> {};

TEST_P(EntropySources, MixWhatTheProcessorOffers) {
    const source_case& c = GetParam();
    processor(c.rdrand, c.tsc);
    sim::cpu().rdrand_answers.assign(c.rdrand_answers.begin(), c.rdrand_answers.end());
    sim::cpu().tsc = tsc_value;
    timer_bytes = {0x00, timer_count & 0xff, timer_count >> 8};

    EXPECT_EQ(random(), spread(c.expected_hash));
    // Each attempt takes one answer off the simulated queue, so the shrinkage counts them. For ten
    // failures and a value, 11 - 1 = 10.
    EXPECT_EQ(c.rdrand_answers.size() - sim::cpu().rdrand_answers.size(), c.expected_attempts);
    EXPECT_EQ(timer_touched(), c.expected_timer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntropySources,
    ::testing::Values(
        source_case{
            "RdrandThenTsc", true, true, {random_value}, 1, false, random_value ^ tsc_value},
        source_case{"RdrandOnly", true, false, {random_value}, 1, false, random_value},
        source_case{"RdrandSucceedsAtTheTenthTry", true, false, failures_then(9, random_value), 10,
                    false, random_value},
        source_case{"RdrandFailsTenTimesWithTsc", true, true, failures_then(10, random_value), 10,
                    false, tsc_value},
        source_case{"RdrandFailsTenTimesWithoutTsc", true, false, failures_then(10, random_value),
                    10, true, timer_count},
        source_case{
            "NoRdrandCapabilityIsNotTried", false, true, {random_value}, 0, false, tsc_value},
        source_case{"NeitherSource", false, false, {random_value}, 0, true, timer_count}),
    [](const auto& info) { return info.param.name; });

TEST_F(Entropy, TimerIsReadBackUntilTheCountIsValid) {
    processor(false, false);
    // Bit 6 of the status 0x40 means that the count is not yet loaded, so 0x11 and 0x22 are read
    // but discarded. The second round has status 0 and gives 0x12 << 8 | 0x34 = 0x1234.
    timer_bytes = {0x40, 0x11, 0x22, 0x00, 0x34, 0x12};
    EXPECT_EQ(random(), spread(0x1234));
    using sim::read_from, sim::wrote;
    // Both count bytes are fetched even after a bad status. Leaving them latched would shift the
    // next round, which would take a count byte for its status.
    const std::vector<sim::port_access> expected = {
        wrote(0x43, 0xc2), read_from(0x40, 0x40), read_from(0x40, 0x11), read_from(0x40, 0x22),
        wrote(0x43, 0xc2), read_from(0x40, 0x00), read_from(0x40, 0x34), read_from(0x40, 0x12),
    };
    EXPECT_EQ(sim::ports().log, expected);
}

TEST_F(Entropy, TimerThatNeverReportsAValidCountStillYieldsAValue) {
    processor(false, false);
    // Each read now yields 0xff, so bit 6 of the status never clears. The loop has to give up and
    // use the last count, 0xffff.
    sim::ports().readers.erase(0x40); // no timer: the bus floats high, null count for ever
    EXPECT_EQ(random(), spread(0xffff));
    EXPECT_LE(sim::ports().writes_to(0x43).size(), 1000u);
}

// The port table is empty on the UEFI roads; calling through it there would jump to address 0.
TEST_F(Entropy, TimerWithoutPortTableUsesDirectPortAccess) {
    processor(false, false);
    timer_bytes = {0x00, 0x01, 0x00};
    EXPECT_EQ(random(), spread(1));
    EXPECT_EQ(sim::ports().writes_to(0x43), std::vector<uint32_t>{0xc2});
}

// A table whose reads set bit 7, so that the result shows which way the bytes came.
uint8_t marked_read(uint16_t port) {
    // Bit 7 is usable as a mark because bit 6 of the status stays clear; setting bit 6 would make
    // the count look invalid.
    return arch::inb(port) | 0x80;
}
void plain_write(uint16_t port, uint8_t value) {
    arch::outb(port, value);
}

TEST_F(Entropy, TimerGoesThroughAnInstalledPortTable) {
    boot::port_io_ops = {marked_read, plain_write, nullptr};
    processor(false, false);
    timer_bytes = {0x00, 0x01, 0x00};
    // Status 0x00 becomes 0x80 and still counts as valid, low 0x01 becomes 0x81 and high 0x00
    // becomes 0x80, giving 0x8081. Direct access would have given 1.
    EXPECT_EQ(random(), spread(0x8081));
    EXPECT_EQ(sim::ports().writes_to(0x43), std::vector<uint32_t>{0xc2});
}

struct text_case {
    const char* text;
    uint64_t expected_hash;
};

// With a zero page the 512 page words rotate the hash by 512 * 7 bits, a whole multiple of 64, so
// the hash is exactly the text's contribution.
TEST_F(Entropy, TextCountsOnlyWholeWordsWithItsTerminator) {
    // For each word the hash is rotated right by 7 and then XORed with the word. The first meets a
    // hash of 0 and enters unchanged; a second turns it into rotr(w0, 7) ^ w1.
    const uint64_t w0 = word_of("abcdefgh");
    const text_case cases[] = {
        {"abcdef", 0},                                                // 7 bytes: no word
        {"abcdefg", word_of("abcdefg\0")},                            // 8 bytes: one
        {"abcdefghijklmno", std::rotr(w0, 7) ^ word_of("ijklmno\0")}, // 16 bytes: two
        {"abcdefghijklmnop", std::rotr(w0, 7) ^ word_of("ijklmnop")}, // 17 bytes: two, no NUL
    };
    processor(false, false);
    for (const text_case& c : cases) {
        timer_bytes = {0x00, 0x00, 0x00};
        EXPECT_EQ(boot::random_u64_from(c.text, page), spread(c.expected_hash)) << c.text;
    }
}

TEST_F(Entropy, WholePageIsFoldedInOrder) {
    processor(false, false);
    const uint64_t w = 0x0123456789abcdef;
    // Offset 4088 is the last of the 512 words, so no rotation follows it and the hash is w
    // itself.
    std::memcpy(reinterpret_cast<uint8_t*>(&page) + 4088, &w, 8);
    EXPECT_EQ(random(), spread(w));

    page = {};
    std::memcpy(&page, &w, 8);
    // The first word is rotated once for each of the 511 words after it: 511 * 7 = 3577 bits,
    // which is 57 modulo 64.
    EXPECT_EQ(random(), spread(std::rotr(w, 511 * 7 % 64)));
}

TEST_F(Entropy, SameInputsGiveTheSameValueWhateverThePurpose) {
    processor(true, true);
    // The flag lies inside the hashed page, so it has to be set before the first value is drawn
    // for all of them to cover the same bytes.
    page.header.boot_load_flags = boot::load_flag_randomised;
    sim::cpu().rdrand_answers = {random_value, random_value};
    // A counter that advanced between calls would change the hash, so it is held still. For the
    // same reason the RDRAND queue holds one equal answer per call.
    sim::cpu().tsc_step = 0;
    sim::cpu().tsc = tsc_value;
    const uint64_t physical = boot::boot_random_u64("Physical");
    EXPECT_EQ(boot::boot_random_u64("Virtual"), physical);
    sim::cpu().rdrand_answers = {random_value};
    // Equality here shows that boot_random_u64 hashes the build identification text and the active
    // page, and that the purpose string does not enter the hash.
    EXPECT_EQ(boot::random_u64_from(boot::build_identification_text, page), physical);
    EXPECT_NE(boot::random_u64_from(silent_text, page), physical);
}

} // namespace
