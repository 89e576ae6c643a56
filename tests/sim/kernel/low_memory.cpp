/*
 * Maps pages below 2 GiB and hands out zeroed pieces of them from front to back. Pieces are not
 * given back singly; they go when the arena's pages are unmapped.
 */
#include "tests/sim/kernel/low_memory.h"

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

namespace simkernel {

low_pages::low_pages(size_t size) : size_((size + page_size - 1) & ~(page_size - 1)) {
    void* mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (mapping == MAP_FAILED || !fits_low(static_cast<uint8_t*>(mapping) + size_ - 1))
        throw std::runtime_error("no memory below 2 GiB for the simulated kernel");
    base_ = static_cast<uint8_t*>(mapping);
}

low_pages::~low_pages() {
    munmap(base_, size_);
}

void low_pages::protect(size_t offset, size_t length, int prot) {
    // Widens the range to whole pages: offset 4000 with length 200 gives start 0 and end 8192, so
    // both pages change.
    const size_t start = offset & ~(page_size - 1);
    const size_t end = (offset + length + page_size - 1) & ~(page_size - 1);
    if (end > start && mprotect(base_ + start, end - start, prot) != 0)
        throw std::runtime_error("mprotect of module memory failed");
}

void* low_memory_arena::allocate(size_t size, size_t alignment) {
    std::lock_guard lock(mutex_);
    // The mask needs a power of two: used_ 20 with alignment 16 gives 32.
    const size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (at + size > pages_.size())
        throw std::runtime_error("the simulated kernel's low memory is used up");
    used_ = at + size;
    std::memset(pages_.base() + at, 0, size);
    return pages_.base() + at;
}

void* low_memory_arena::jump_stub(const void* target) {
    // jmp *0(%rip), followed by the 8-byte target.
    auto* stub = static_cast<uint8_t*>(allocate(16, 16));
    // The zero displacement counts from the end of these 6 bytes, so the jump reads its target
    // from stub + 6.
    const uint8_t jump[6] = {0xff, 0x25, 0, 0, 0, 0};
    std::memcpy(stub, jump, sizeof jump);
    std::memcpy(stub + 6, &target, 8);
    return stub;
}

} // namespace simkernel
