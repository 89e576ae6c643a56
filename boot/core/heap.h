// The loader's bump heap: short-lived copies (the command-line copy of the load-address choice,
// the kernel's program headers) taken from 64 KiB of uninitialised data. It is reset as a whole
// whenever no allocation is outstanding; memory is never handed back piecemeal.
#pragma once

#include <cstdint>

namespace boot {

struct heap_state {
    uint64_t next;       // next free address; 0 = not used yet (allocation starts at start)
    int32_t outstanding; // allocations not yet released
    uint64_t start;      // first byte of the heap area
    uint64_t end;        // first byte past the heap area; 0 = unbounded
};

// Zero at every entry: it lies in the uninitialised data.
extern heap_state loader_heap;

// Points the heap at loader_heap_area (start = its address, end = start + 64 KiB).
void set_up_loader_heap();

// An 8-byte aligned block of `size` bytes, or null when size is negative or the block would reach
// the heap's end. A failed request leaves `next` past the end, so every later request fails too
// until all outstanding blocks are released. Callers treat null as fatal with their own message.
[[nodiscard]] void* heap_alloc(int32_t size);

// Ends one allocation (the address is not looked at); the last release resets the heap.
void heap_release(void* address);

} // namespace boot
