// The setup heap's end, which never reaches the stack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/setup_heap.h"

namespace {

struct heap_case {
    const char* name;
    uint8_t load_flags;
    uint16_t header_heap_end;
    uint32_t stack_pointer;
    uint16_t expected_end;
};

// QEMU's boot loader gives 0xfe00 with its stack at 0xfff0: the end the header asks for
// (0x10000) lies past the stack pointer.
TEST(SetupHeap, HeapEndNeverReachesTheStack) {
    constexpr uint16_t start = 0x6e40;
    const heap_case cases[] = {
        {"heap end past the stack", 0x81, 0xfe00, 0xfff0, 0xfbf0},
        {"heap end below the stack", 0x81, 0x9000, 0xfff0, 0x9200},
        {"no heap flag", 0x01, 0x9000, 0xfff0, start},
        {"heap end below the heap's start", 0x81, 0x5000, 0xfff0, start},
        {"stack right above the data", 0x81, 0x9000, start + 0x200, start},
    };
    for (const heap_case& c : cases) {
        boot::setup_header header{};
        header.boot_load_flags = c.load_flags;
        header.setup_heap_end = c.header_heap_end;
        EXPECT_EQ(boot::setup::setup_heap_end_offset(header, start, c.stack_pointer),
                  c.expected_end)
            << c.name;
    }
}

} // namespace
