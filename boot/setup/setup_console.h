// The setup's console: the BIOS screen, and the early serial port once the loader's console
// routines have found one on the command line. Keys come from the keyboard and from that port.
#pragma once

#include <cstdint>

namespace boot::setup {

void print(const char* text);
void print_format(const char* format, ...);
[[noreturn]] void halt_with_message(const char* text);

// The next key, 0 when none came within `ticks` timer ticks (18.2 per second).
[[nodiscard]] char wait_for_key(uint32_t ticks);
// Reads a line of at most size - 1 bytes until Enter, echoing it; backspace removes a byte.
void read_line(char* line, int size);

} // namespace boot::setup
