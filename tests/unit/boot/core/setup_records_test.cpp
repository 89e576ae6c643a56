// The walk over the setup-record list: order, cycles, records out of reach, and
// lists far longer than any boot loader writes.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "boot/core/setup_records.h"
#include "tests/sim/sim_physical_memory.h"

namespace {

struct record {
    uint64_t address;
    uint64_t next;
    uint32_t length = 0x10;
};

std::vector<uint64_t> walk(const std::vector<record>& records, uint64_t first) {
    sim::reset_physical_memory();
    for (const record& r : records) {
        const uint32_t kind = static_cast<uint32_t>(r.address >> 20);
        uint8_t* bytes = sim::physical_memory().map(r.address, 16);
        std::memcpy(bytes, &r.next, 8);
        std::memcpy(bytes + 8, &kind, 4);
        std::memcpy(bytes + 12, &r.length, 4);
    }
    std::vector<uint64_t> visited;
    boot::setup_record_walk list(first);
    for (boot::setup_record_view view; list.next(view);) {
        EXPECT_EQ(view.kind, static_cast<uint32_t>(view.address >> 20));
        visited.push_back(view.address);
    }
    return visited;
}

constexpr uint64_t A = 0x100000, B = 0x200000, C = 0x300000;

// A record out of the processor's reach ends the walk too; the simulated processor reports no
// address width, so the loader's default of 36 bits applies.
TEST(SetupRecordWalk, EndsAtTheListEndACycleOrARecordOutOfReach) {
    constexpr uint64_t high = 0xfffffffffffff000;
    constexpr uint64_t width_edge = 0xffffff000;
    const struct {
        const char* name;
        std::vector<record> records;
        uint64_t first;
        std::vector<uint64_t> visited;
    } cases[] = {
        {"Empty", {}, 0, {}},
        {"InOrder", {{A, B}, {B, C}, {C, 0}}, A, {A, B, C}},
        {"SelfLoop", {{A, A}}, A, {A}},
        {"CycleToFirst", {{A, B}, {B, A}}, A, {A, B}},
        {"CycleToMiddle", {{A, B}, {B, C}, {C, B}}, A, {A, B, C}},
        {"EndWraps", {{A, high}, {high, 0, 0x2000}}, A, {A}},
        {"NonCanonical", {{A, high}, {high, 0, 0x10}}, A, {A}},
        {"HeaderWraps", {{A, 0xfffffffffffffff8}}, A, {A}},
        {"FirstBeyondTheAddressWidth", {{0x1000000000, 0}}, 0x1000000000, {}},
        {"EndAtTheAddressWidth", {{A, width_edge}, {width_edge, 0, 0xff0}}, A, {A, width_edge}},
        {"EndPastTheAddressWidth", {{A, width_edge}, {width_edge, 0, 0xff1}}, A, {A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.records, c.first), c.visited);
    }
}

std::vector<record> chain(uint64_t count, uint64_t cycle_back_to = 0) {
    std::vector<record> records;
    for (uint64_t i = 0; i < count; ++i)
        records.push_back(
            {0x100000 + i * 0x1000, i + 1 < count ? 0x100000 + (i + 1) * 0x1000 : cycle_back_to});
    return records;
}

std::vector<uint64_t> addresses(const std::vector<record>& records) {
    std::vector<uint64_t> out;
    for (const record& r : records)
        out.push_back(r.address);
    return out;
}

TEST(SetupRecordWalk, HandsOutEveryRecordOfALongListOnce) {
    const struct {
        const char* name;
        uint64_t count;
        uint64_t cycle_back_to_index; // the last record links back here; count means no cycle
    } cases[] = {
        {"ThreeHundredInARow", 300, 300},     {"CycleOfAllButTheFirst", 300, 1},
        {"CycleOfTheLastTwo", 300, 298},      {"CycleOfAPowerOfTwo", 257, 1},
        {"CycleJustPastAPowerOfTwo", 259, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t back =
            c.cycle_back_to_index == c.count ? 0 : 0x100000 + c.cycle_back_to_index * 0x1000;
        const std::vector<record> records = chain(c.count, back);
        EXPECT_EQ(walk(records, 0x100000), addresses(records));
    }
}

// Each record is read a fixed number of times, so a list of a hundred thousand records, ending
// in a cycle, takes no longer than a few such walks; a walk that searched the records it had
// visited would not end within the test's time.
TEST(SetupRecordWalk, AHundredThousandRecordsInACycleAreWalkedOnce) {
    const std::vector<record> records = chain(100'000, 0x100000 + 40'000 * 0x1000);
    EXPECT_EQ(walk(records, 0x100000).size(), records.size());
}

} // namespace
