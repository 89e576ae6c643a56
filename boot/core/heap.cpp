#include "boot/core/heap.h"

#include "boot/core/image_layout.h"

namespace boot {

heap_state loader_heap;

void set_up_loader_heap() {
    loader_heap.start = reinterpret_cast<uint64_t>(loader_heap_area);
    loader_heap.end = loader_heap.start + loader_heap_size;
}

void* heap_alloc(int32_t size) {
    if (size < 0)
        return nullptr;
    uint64_t p = loader_heap.next != 0 ? loader_heap.next : loader_heap.start;
    p = (p + 7) & ~uint64_t{7};
    loader_heap.next = p + static_cast<uint64_t>(size);
    if (loader_heap.end != 0 && loader_heap.next >= loader_heap.end)
        return nullptr;
    ++loader_heap.outstanding;
    return reinterpret_cast<void*>(p);
}

void heap_release(void*) {
    if (--loader_heap.outstanding == 0)
        loader_heap.next = loader_heap.start;
}

} // namespace boot
