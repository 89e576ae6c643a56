// The walk over the video BIOS's VESA mode list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/vesa_mode_list.h"
#include "tests/unit/boot/setup/scripted_bios.h"

namespace {

struct mode_list_walk {
    std::vector<uint16_t> numbers;
    size_t wanted = SIZE_MAX; // take answers false once it has this many

    static bool take(uint16_t number, void* context) {
        auto& walk = *static_cast<mode_list_walk*>(context);
        walk.numbers.push_back(number);
        return walk.numbers.size() < walk.wanted;
    }
};

void put_words(uint32_t linear, size_t count, uint16_t word) {
    for (size_t i = 0; i < count; ++i) {
        sim::bios().far_memory[linear + 2 * i] = static_cast<uint8_t>(word);
        sim::bios().far_memory[linear + 2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
}

// The list comes from the video BIOS: it ends at its 0xffff, and one without its end is read no
// further than the bound nor across the end of the segment it lies in.
TEST(SetupVesaModeList, EndsAtItsEndTheBoundOrTheSegmentsEnd) {
    const struct {
        const char* name;
        uint16_t offset;
        size_t words; // 0x105 from the list's start on, with no end
        size_t wanted;
        size_t taken;
    } cases[] = {
        {"EndedList", 0x10, 0, SIZE_MAX, 2},
        {"NoEndStopsAtTheBound", 0x0, 0x10000, SIZE_MAX, boot::setup::vesa_mode_list_limit},
        {"NoEndStopsAtTheSegmentsEnd", 0xfff8, 0x100, SIZE_MAX, 4},
        {"OddOffsetReadsNoWordAcrossTheEnd", 0xfff9, 0x100, SIZE_MAX, 3},
        {"TakerStopsTheWalk", 0x0, 0x10000, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bios bios;
        constexpr uint16_t segment = 0x2000;
        const uint32_t start = (uint32_t{segment} << 4) + c.offset;
        if (c.words == 0) {
            put_words(start, 1, 0x101);
            put_words(start + 2, 1, 0x103);
            put_words(start + 4, 1, 0xffff);
            put_words(start + 6, 1, 0x107);
        } else {
            put_words(start, c.words, 0x105);
        }
        mode_list_walk walk{{}, c.wanted};
        boot::setup::walk_vesa_mode_list(segment, c.offset, mode_list_walk::take, &walk);
        EXPECT_EQ(walk.numbers.size(), c.taken);
        if (c.words == 0) {
            EXPECT_EQ(walk.numbers, (std::vector<uint16_t>{0x101, 0x103}));
        }
    }
}

} // namespace
