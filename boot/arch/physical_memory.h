// Access to physical memory by address. The loader runs on an identity map, so in the image a
// physical address is a pointer; host tests link a simulated sparse memory (tests/sim/).
#pragma once

#include <cstdint>

namespace arch {

// Pointer through which `size` bytes at physical `address` can be read and written.
[[nodiscard]] void* physical_window(uint64_t address, uint64_t size);

template <typename T> [[nodiscard]] T* physical(uint64_t address) {
    return static_cast<T*>(physical_window(address, sizeof(T)));
}

// The T stored at physical `address`, which need not be aligned for T (firmware records pack
// their fields).
template <typename T> [[nodiscard]] T physical_read(uint64_t address) {
    struct [[gnu::packed]] unaligned {
        T value;
    };
    return static_cast<const unaligned*>(physical_window(address, sizeof(T)))->value;
}

// Physical address of an object the loader holds (its own data, the boot page).
[[nodiscard]] uint64_t physical_address_of(const void* object);

// Reads the byte at physical `address` into `value`; false, with `value` untouched, when the
// read faulted and no handler could serve it (an address the current page tables do not map).
// For memory named by outside input before the loader's own tables can serve every address.
[[nodiscard]] bool probe_physical_byte(uint64_t address, uint8_t& value);

// Where an exception raised at `rip` resumes when rip is the probe's read (the probe then
// reports failure), or 0 for any other instruction.
[[nodiscard]] uint64_t probe_resume_address(uint64_t rip);

} // namespace arch
