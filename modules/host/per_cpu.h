// Reaching the running processor's copy of per-processor data. The host keeps each
// processor's per-processor area at its GS base, and the variable this_cpu_off in that area
// holds the area's own address, which turns a per-processor pointer into a plain one.
#pragma once

#include <cstdint>

template <typename T> [[gnu::always_inline]] inline T* this_cpu_pointer(T* per_cpu) {
    uint64_t offset;
    asm("movq %%gs:this_cpu_off, %[offset]" : [offset] "=r"(offset));
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(per_cpu) + offset);
}
