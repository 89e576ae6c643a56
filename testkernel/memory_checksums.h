// The `testkernel.crc=<address>,<length>` options of the command line: for each, the CRC-32 of
// that physical range, so a boot test can tell whether memory it planted came through intact; and
// `testkernel.image_crc=<offset>,<length>`, the same over the kernel's own bytes at that offset
// from its physical base, wherever it was placed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testkernel {

// Reports `crc.<address>=<crc32>` and `image_crc.<offset>=<crc32>` for each of the first 16
// options of either kind in the text.
void report_memory_checksums(const char* command_line, size_t length, uint64_t physical_base);

} // namespace testkernel
