// Derives the host unwinder's table (.orc_unwind, .orc_unwind_ip) from the frame information
// that the compiler writes into .eh_frame: one entry for each place where the frame's layout
// changes, and an end entry behind each function that no other function follows directly.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/host/unwind_entry.h"
#include "tools/module_finisher/module_image.h"

namespace finisher {

struct unwind_row {
    size_t section; // image section of the code
    uint64_t offset;
    unwind_entry entry;
};

// Rows sorted by section and offset. Unsupported frame rules fail with a message.
std::vector<unwind_row> unwind_rows_from_frame_information(const tools::elf64_file& object,
                                                           const object_mapping& mapping);

} // namespace finisher
