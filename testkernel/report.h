// The report: one "key=value" line per fact on COM1 (format in REPORT.md). Numbers are written
// in hexadecimal with "0x", counts in decimal, text with every byte outside 0x20-0x7e and the
// backslash written as \xNN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testkernel {

void put(const char* text);
void put_hex(uint64_t value);
void put_decimal(uint64_t value);
void put_escaped(const char* bytes, size_t length);
// Each byte as two lower-case hexadecimal digits, without "0x".
void put_hex_bytes(const uint8_t* bytes, size_t length);
void end_line();

void report_hex(const char* key, uint64_t value);
void report_decimal(const char* key, uint64_t value);
void report_word(const char* key, const char* word);
inline void report_check(const char* key, bool held) {
    report_word(key, held ? "ok" : "bad");
}

// Ends the emulator through the isa-debug-exit port; halts if there is none.
[[noreturn]] void exit_emulator(uint32_t code);

} // namespace testkernel
