// The bounded walk over the setup-record list: order, cycles, records that wrap the address
// space, and the limit on the number of records.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "setup_records.h"
#include "sim/sim_physical_memory.h"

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

TEST(SetupRecordWalk, EndsAtTheListEndACycleOrARecordPastTheTopOfMemory) {
    constexpr uint64_t high = 0xfffffffffffff000;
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
        {"EndJustBelowTheTop", {{A, high}, {high, 0, 0xfe0}}, A, {A, high}},
        {"EndAtTheTop", {{A, high}, {high, 0, 0xff0}}, A, {A}},
        {"HeaderWraps", {{A, 0xfffffffffffffff8}}, A, {A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.records, c.first), c.visited);
    }
}

TEST(SetupRecordWalk, StopsAfterTheRecordLimit) {
    std::vector<record> chain;
    for (uint64_t i = 0; i < 300; ++i)
        chain.push_back({0x100000 + i * 0x1000, i + 1 < 300 ? 0x100000 + (i + 1) * 0x1000 : 0});
    EXPECT_EQ(walk(chain, 0x100000).size(), boot::setup_record_walk_limit);
}

} // namespace
