// Memory in the low 2 GiB of the address space. Module code is built for the kernel code
// model, whose 32-bit absolute and PC-relative references reach only the top or the bottom
// 2 GiB; in a user-space process the bottom is the part we can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace simkernel {

inline constexpr size_t page_size = 4096;

// A mapping of whole pages below 2 GiB; it is unmapped when the object goes.
class low_pages {
  public:
    explicit low_pages(size_t size);
    ~low_pages();
    low_pages(const low_pages&) = delete;
    low_pages& operator=(const low_pages&) = delete;

    uint8_t* base() const { return base_; }
    size_t size() const { return size_; }
    // prot as for mprotect, on the pages that hold [offset, offset + length).
    void protect(size_t offset, size_t length, int prot);

  private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
};

// A bump allocator over low pages for the kernel's own exported objects and call stubs.
class low_memory_arena {
  public:
    explicit low_memory_arena(size_t size) : pages_(size) {}
    void* allocate(size_t size, size_t alignment);
    template <typename T, typename... Args> T* make(Args&&... args) {
        return new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
    }
    // A 16-byte stub that jumps to `target` wherever it lies.
    void* jump_stub(const void* target);

  private:
    low_pages pages_;
    size_t used_ = 0;
    std::mutex mutex_;
};

inline bool fits_low(const void* address) {
    return reinterpret_cast<uintptr_t>(address) < (uintptr_t{1} << 31);
}

} // namespace simkernel
