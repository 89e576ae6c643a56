// The loader's bump heap over loader_heap_area.
#include <gtest/gtest.h>

#include <cstdint>

#include "boot/core/heap.h"
#include "boot/core/image_layout.h"

namespace {

struct LoaderHeap : testing::Test {
    uint64_t start = reinterpret_cast<uint64_t>(loader_heap_area);
    void SetUp() override {
        boot::loader_heap = {};
        boot::set_up_loader_heap();
    }
    static uint64_t address(void* p) { return reinterpret_cast<uint64_t>(p); }
};

TEST_F(LoaderHeap, SetUpCoversTheLoaderArea) {
    EXPECT_EQ(boot::loader_heap.start, start);
    EXPECT_EQ(boot::loader_heap.end, start + loader_heap_size);
    EXPECT_EQ(boot::loader_heap.next, 0u);
}

TEST_F(LoaderHeap, BlocksAreEightByteAlignedAndZeroSizeCounts) {
    EXPECT_EQ(address(boot::heap_alloc(3)), start);
    EXPECT_EQ(address(boot::heap_alloc(0)), start + 8);
    EXPECT_EQ(address(boot::heap_alloc(0)), start + 8);
    EXPECT_EQ(address(boot::heap_alloc(9)), start + 8);
    EXPECT_EQ(address(boot::heap_alloc(1)), start + 24);
    EXPECT_EQ(boot::loader_heap.outstanding, 5);
}

TEST_F(LoaderHeap, NegativeSizeIsRefusedWithoutCounting) {
    EXPECT_EQ(boot::heap_alloc(-1), nullptr);
    EXPECT_EQ(boot::loader_heap.outstanding, 0);
    EXPECT_EQ(address(boot::heap_alloc(8)), start);
}

TEST_F(LoaderHeap, ABlockEndingExactlyAtTheEndFailsAndLaterRequestsFailUntilAllAreReleased) {
    void* first = boot::heap_alloc(8);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(boot::heap_alloc(static_cast<int32_t>(loader_heap_size) - 8), nullptr);
    EXPECT_EQ(boot::heap_alloc(1), nullptr); // next stays past the end
    EXPECT_EQ(boot::loader_heap.outstanding, 1);
    boot::heap_release(first);
    EXPECT_EQ(address(boot::heap_alloc(static_cast<int32_t>(loader_heap_size) - 1)), start);
}

TEST_F(LoaderHeap, TheLastReleaseResetsTheHeapAndAnEarlierOneDoesNot) {
    void* a = boot::heap_alloc(16);
    void* b = boot::heap_alloc(16);
    boot::heap_release(a);
    EXPECT_EQ(boot::loader_heap.next, start + 32);
    EXPECT_EQ(address(boot::heap_alloc(8)), start + 32);
    boot::heap_release(b);
    boot::heap_release(nullptr); // the address is not looked at
    EXPECT_EQ(boot::loader_heap.next, start);
    EXPECT_EQ(boot::loader_heap.outstanding, 0);
}

TEST_F(LoaderHeap, UnboundedHeapNeverRefusesASize) {
    boot::loader_heap.end = 0;
    EXPECT_EQ(address(boot::heap_alloc(INT32_MAX)), start);
    EXPECT_NE(boot::heap_alloc(INT32_MAX), nullptr);
}

} // namespace
