// The setup's text formatter: %c, %s, %d, %u, %x and %X, each with an optional '-' (left
// alignment), '0' (zero padding of numbers) and field width; "%%" is a percent sign. Output is
// cut to fit and always NUL-terminated.
#pragma once

#include <cstddef>

namespace boot::setup {

// Returns the bytes stored before the NUL.
size_t format_list(char* out, size_t size, const char* format, __builtin_va_list arguments);
size_t format(char* out, size_t size, const char* format, ...);

} // namespace boot::setup
