// Addresses handed over by a boot loader or the user: which ranges the loader may touch, the
// processor's address width, and the warnings for what was dropped.
#include <gtest/gtest.h>

#include "boot/core/boot_addresses.h"
#include "tests/sim/sim_cpu.h"
#include "tests/unit/serial_capture.h"

namespace {

// One address range and the verdict expected for it. The range is sound when its last byte lies
// below both 2^bits and 2^47 and the sum of address and size does not wrap; name becomes the
// suffix of the generated test.
struct range_case {
    const char* name;
    uint64_t address;
    uint64_t size;
    uint32_t bits;
    bool sound;
};

class AddressRange : public ::testing::TestWithParam<range_case> {};

TEST_P(AddressRange, IsSoundOnlyWithinTheWidthAndWithoutWrapping) {
    const range_case& c = GetParam();
    EXPECT_EQ(boot::address_range_is_sound(c.address, c.size, c.bits), c.sound);
}

// The cases sit on both sides of each limit. 0xff0000000 + 0x10000000 is exactly 2^36, so that
// range just fits and one more byte does not. In the wrapping case 0x1000 + (2^64 - 1) comes out
// as 0xfff, which a bare comparison of the end with the limit would accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressRange,
    ::testing::Values(range_case{"Low", 0x20000, 0x800, 36, true},
                      range_case{"EndsAtTheWidth", 0xff0000000, 0x10000000, 36, true},
                      range_case{"EndsOneBytePastTheWidth", 0xff0000000, 0x10000001, 36, false},
                      range_case{"StartsAtTheWidth", 0x1000000000, 1, 36, false},
                      range_case{"SizeZeroCountsAsOneByte", 0xfffffffff, 0, 36, true},
                      range_case{"FarBeyondRamButWithinTheWidth", 0x1000000000, 0x800, 40, true},
                      range_case{"NonCanonical", 0x8000000000000000, 1, 40, false},
                      range_case{"UpperHalfCanonical", 0xffff800000000000, 1, 52, false},
                      range_case{"TopPage", 0xfffffffffffff000, 0x10, 52, false},
                      range_case{"WrapsPastTheTop", 0x1000, ~uint64_t{0}, 52, false},
                      // A 4-level identity map reaches 47 bits, whatever the processor reports.
                      range_case{"WideProcessorStopsAtTheIdentityMapsReach", 0x800000000000, 1, 52,
                                 false},
                      range_case{"WideProcessorBelowTheReach", 0x7ffffffff000, 0x1000, 52, true}),
    [](const auto& info) { return info.param.name; });

// The width is the low byte of EAX from leaf 0x80000008: 0x3028 gives 0x28 = 40. A width of 0 or
// above 52 (0x40 = 64) yields the default.
TEST(PhysicalAddressBits, ComesFromTheProcessorOrTheDefault) {
    const struct {
        uint32_t extended_maximum;
        uint32_t address_sizes_eax;
        uint32_t bits;
    } cases[] = {
        {0x80000008, 0x3028, 40},
        {0x80000008, 0x302e, 46},
        {0x80000007, 0x3028, boot::default_physical_address_bits}, // leaf absent
        {0x80000008, 0x3000, boot::default_physical_address_bits}, // no width given
        {0x80000008, 0x3040, boot::default_physical_address_bits}, // more than 52 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_sizes_eax);
        sim::reset_cpu();
        // Leaf 0x80000000 reports the highest extended leaf. The third row still fills 0x80000008
        // with a usable 40, so getting the default there shows that the maximum is consulted
        // first.
        sim::cpu().set_cpuid(0x80000000, {c.extended_maximum, 0, 0, 0});
        sim::cpu().set_cpuid(0x80000008, {c.address_sizes_eax, 0, 0, 0});
        EXPECT_EQ(boot::physical_address_bits(), c.bits);
    }
    sim::reset_cpu();
}

// Notes are only collected until the warn call prints them. The setup record is noted twice yet
// printed once, and the command line comes out first although it was noted later, so the output
// order does not follow the order of the notes.
TEST(IgnoredAddresses, EachKindIsWarnedAboutOnce) {
    test::serial_capture serial;
    boot::note_ignored_boot_address(boot::ignored_boot_address::setup_record);
    boot::note_ignored_boot_address(boot::ignored_boot_address::setup_record);
    boot::note_ignored_boot_address(boot::ignored_boot_address::command_line);
    boot::note_ignored_boot_address(boot::ignored_boot_address::confidential_blob);
    boot::warn_about_ignored_boot_addresses();
    EXPECT_EQ(serial.text(),
              "\n\nCommand line address out of reach; booting without a command line\n\n"
              "\n\nSetup record address out of reach; ignoring it and the records after it\n\n"
              "\n\nConfidential computing blob address out of reach; ignoring it\n\n");
}

} // namespace
