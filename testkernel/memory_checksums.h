// The `testkernel.crc=<address>,<length>` options of the command line: for each, the CRC-32 of
// that physical range, so a boot test can tell whether memory it planted came through intact.
#pragma once

#include <cstddef>

namespace testkernel {

// Reports `crc.<address>=<crc32>` for each of the first 16 options in the text.
void report_memory_checksums(const char* command_line, size_t length);

} // namespace testkernel
