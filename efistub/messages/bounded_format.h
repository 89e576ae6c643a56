// The stub's printf-style formatter: writes into a buffer of fixed size and never beyond it.
//
// Conversions: c s d i u o x X p, with the flags # - 0 + and blank, a width and a precision
// (digits or "*"), and the qualifiers h hh l ll. "l" reads 64 bits; "%ls" and "%lc" take UTF-16
// (char16_t) text and emit it as UTF-8, never leaving a cut sequence at the end of the buffer.
// Any other conversion character ends the text where it stands. There are no errors.
//
// No format attribute: "%ls" takes char16_t text, not wchar_t, and "l" is 64 bits on every
// target, so the compiler's printf checks would misjudge correct calls.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace efistub {

// Formats into buffer[0, size). Text beyond the buffer is counted and dropped; when size is not 0
// the stored text is NUL-terminated. Returns the length of the complete text without its
// terminator, whether or not it fitted, so a result >= size means the text was cut. The caller's
// argument list is not advanced.
int32_t vformat_bounded(char* buffer, uint64_t size, const char* format, va_list arguments);

int32_t format_bounded(char* buffer, uint64_t size, const char* format, ...);

} // namespace efistub
