// The running loader as placed in memory. The image takes it from the linker script's symbols
// (loader_extent.cpp); host tests from a stand-in (tests/sim/sim_image_layout.h).
#pragma once

#include <cstdint>

// `image_size` bytes from image offset 0 to the end of the paging switch's top page, and
// [code_start, end), the part that must survive until the kernel entry: its code, data, stack,
// heap and page tables (the packed payload lies below code_start).
struct loader_extent {
    uint64_t image_size;
    uint64_t code_start;
    uint64_t end;
};

[[nodiscard]] loader_extent running_loader_extent();
