// The boot command line, read two ways. Lookups read it in place at the address the boot page
// gives and never change it; a lookup word is a run of bytes above 0x20, and a lookup reads no
// further than 64 KiB past the address's 16-byte-aligned base. Tokenising splits a writable copy
// into arguments at blanks outside double quotes, writing NULs into the copy.
#pragma once

#include <cstdint>

namespace boot {

// Physical address of the command line of the page active_boot_parameters points at; 0 = none.
[[nodiscard]] uint64_t command_line_address();

// Length of the value of the last word "name=value" at `address`, or -1 when none matches or
// address is 0 (then the buffer is untouched). The value is stored truncated to size - 1 bytes
// and NUL-terminated (an empty string when nothing matched), so a result >= size means it was cut.
[[nodiscard]] int32_t find_option_value(uint64_t address, const char* name, char* buffer,
                                        int32_t size);
// 1-based position of the first word equal to name, 0 when there is none, -1 when address is 0.
[[nodiscard]] int32_t find_option_flag(uint64_t address, const char* name);

// The same lookups on the boot command line.
[[nodiscard]] int32_t boot_option_value(const char* name, char* buffer, int32_t size);
[[nodiscard]] int32_t boot_option_flag(const char* name);

// Whether the comma-separated list has an entry equal to item.
[[nodiscard]] bool option_list_contains(const char* list, const char* item);

// Splits off the token at text (callers skip blanks first): *name is the token, or the part before
// its first "=" after index 0, and *value the part after that "=" (null without one). One pair of
// enclosing double quotes is removed, around the whole token or around the value. Returns the
// first non-blank byte after the token, or the line's NUL.
[[nodiscard]] char* take_command_token(char* text, char** name, char** value);

} // namespace boot
