// Memory detection from the BIOS answers: E820, E801 and function 88h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/bios.h"
#include "boot/setup/memory_detect.h"
#include "tests/unit/boot/setup/scripted_bios.h"

namespace {

using boot::setup::bios_registers;
using boot::setup::flag_carry;

// Feeds detect_memory scripted answers to interrupt 15h and checks what it leaves in a zeroed
// parameter page. The three BIOS functions share that one interrupt, so each handler tells them
// apart by EAX and refuses or ignores those its test is not about. The E820 tests use e820_script,
// which hands out one entry per call; the E801 and 88h tests use small handlers of their own.
constexpr uint32_t smap = 0x534d4150;

// EBX is the continuation value and serves directly as the index of the entry to return. It starts
// at 0, and each answer sets it to the next index.
struct e820_script {
    std::vector<boot::memory_map_entry> entries;
    // With three entries, the third answer then gives EBX = 3 and a fourth call gets the carry.
    // That call must add no entry.
    bool carry_after_last = false; // end the list with a carry instead of EBX = 0
    int calls = 0;

    sim::bios_handler handler() {
        return [this](bios_registers& r) {
            if ((r.eax & 0xffff) == 0xe801) {
                r.eflags |= flag_carry;
                return;
            }
            if (r.eax != 0xe820)
                return;
            ++calls;
            EXPECT_EQ(r.edx, smap);
            // 20 bytes are one entry: a 64-bit base, a 64-bit size and a 32-bit kind.
            EXPECT_EQ(r.ecx, 20u);
            const uint32_t index = r.ebx;
            if (index >= entries.size()) {
                r.eflags |= flag_carry;
                return;
            }
            std::memcpy(sim::buffer<uint8_t>(r.edi), &entries[index], 20);
            r.eax = smap;
            const bool last = index + 1 == entries.size();
            r.ebx = last && !carry_after_last ? 0 : index + 1;
        };
    }
};

// Entry i covers the 1 MiB that starts at i MiB, so an entry's base tells its index.
std::vector<boot::memory_map_entry> map_of(size_t count) {
    std::vector<boot::memory_map_entry> entries;
    for (size_t i = 0; i < count; ++i)
        entries.push_back({i * 0x100000, 0x100000, 1});
    return entries;
}

TEST(SetupMemory, E820TableEndsByZeroContinuationOrByCarry) {
    for (const bool carry : {false, true}) {
        fresh_bios bios;
        e820_script script{map_of(3), carry};
        sim::bios().handlers[0x15] = script.handler();
        boot::boot_parameter_block page{};
        boot::setup::detect_memory(page);
        ASSERT_EQ(page.memory_map_count, 3) << carry;
        EXPECT_EQ(page.memory_map[2].region_base, 0x200000u);
        EXPECT_EQ(page.memory_map[2].region_kind, 1u);
        // The slot after the last entry is still zero, so the ending call stored nothing.
        EXPECT_EQ(page.memory_map[3].region_size, 0u);
    }
}

TEST(SetupMemory, E820StopsAtTheTableCapacity) {
    fresh_bios bios;
    e820_script script{map_of(200)};
    sim::bios().handlers[0x15] = script.handler();
    boot::boot_parameter_block page{};
    boot::setup::detect_memory(page);
    EXPECT_EQ(page.memory_map_count, 128);
    // The walk ends once the table is full, without a 129th call, although the BIOS still offers a
    // continuation.
    EXPECT_EQ(script.calls, 128);
    EXPECT_EQ(page.memory_map[127].region_base, 127u * 0x100000);
}

TEST(SetupMemory, E820WithoutTheSignatureGivesNoMap) {
    fresh_bios bios;
    // No carry is set and EBX asks for another call, so the missing signature in EAX is the only
    // sign that the answer is invalid.
    sim::bios().handlers[0x15] = [](bios_registers& r) {
        if (r.eax == 0xe820)
            r.ebx = 1; // an answer that is not the function's: EAX kept
    };
    boot::boot_parameter_block page{};
    boot::setup::detect_memory(page);
    EXPECT_EQ(page.memory_map_count, 0);
}

struct e801_case {
    const char* name;
    uint16_t ax, bx, cx, dx;
    bool carry;
    uint32_t expected_kib;
};

TEST(SetupMemory, E801SizeFromEitherRegisterPairAndHoles) {
    // The first register of a pair counts KiB from 1 MiB to 16 MiB, at most 15360; the second
    // counts 64 KiB blocks above 16 MiB. A full first part allows the sum: 15360 + 16128 * 64 =
    // 1047552. With 14336 there is a hole below 16 MiB, so the 100 blocks beyond it are left out.
    const e801_case cases[] = {
        {"1 GiB in CX/DX", 0, 0, 15360, 16128, false, 1047552},
        {"1 GiB in AX/BX only", 15360, 16128, 0, 0, false, 1047552},
        {"memory hole below 16 MiB", 0, 0, 14336, 100, false, 14336},
        {"nothing above 16 MiB", 0, 0, 7168, 0, false, 7168},
        {"a first count beyond 16 MiB is not a size", 0, 0, 20000, 5, false, 0},
        {"function absent", 0, 0, 15360, 16128, true, 0},
    };
    for (const e801_case& c : cases) {
        fresh_bios bios;
        sim::bios().handlers[0x15] = [&c](bios_registers& r) {
            if ((r.eax & 0xffff) == 0xe801) {
                r.eax = c.ax;
                r.ebx = c.bx;
                r.ecx = c.cx;
                r.edx = c.dx;
                if (c.carry)
                    r.eflags |= flag_carry;
            } else if (r.eax == 0xe820) {
                r.eflags |= flag_carry;
            }
        };
        boot::boot_parameter_block page{};
        boot::setup::detect_memory(page);
        EXPECT_EQ(page.alternative_memory_kib, c.expected_kib) << c.name;
    }
}

TEST(SetupMemory, Function88SizeGoesToPageOffset2) {
    for (const bool carry : {false, true}) {
        fresh_bios bios;
        sim::bios().handlers[0x15] = [carry](bios_registers& r) {
            if ((r.eax & 0xff00) == 0x8800) {
                r.eax = 0xfc00;
                if (carry)
                    r.eflags |= flag_carry;
            } else {
                // E820 and E801 are refused, leaving function 88h as the only source of a size.
                r.eflags |= flag_carry;
            }
        };
        boot::boot_parameter_block page{};
        boot::setup::detect_memory(page);
        uint16_t kib;
        // Reads the size by its raw offset, since the test is about the place in the page and not
        // about a named field. On a carry the zero from the page's initialisation must remain.
        std::memcpy(&kib, reinterpret_cast<const uint8_t*>(&page) + 2, sizeof kib);
        EXPECT_EQ(kib, carry ? 0 : 0xfc00);
    }
}

} // namespace
