// Whether the loader adjusted each kind of relocated field for the virtual base the kernel runs
// at. Reports one line per kind.
#pragma once

#include <cstdint>

namespace testkernel {

// `virtual_base` is what the relocated 64-bit field at entry held; the kernel runs there now.
[[nodiscard]] bool report_relocations(uint64_t virtual_base);

} // namespace testkernel
