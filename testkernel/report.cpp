/*
 * Formats values without a heap and passes each piece straight to serial_write, so a report line
 * leaves as several short writes and nothing is held back if the kernel stops midway. The report_
 * functions build a whole line from the put functions and end_line.
 */
#include "testkernel/report.h"

#include "boot/arch/port_instructions.h"
#include "testkernel/entry_state.h"
#include "testkernel/serial.h"

extern "C" [[noreturn]] void halt_forever();

namespace testkernel {
namespace {

size_t length_of(const char* text) {
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

// Digits come out lowest first and are then reversed. Twenty places are just enough for the
// largest 64-bit value in decimal, 18446744073709551615; a base below 10 could overrun them.
void put_digits(uint64_t value, unsigned base) {
    char digits[20];
    size_t count = 0;
    // The test comes last so that zero still gives one digit.
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    char text[20];
    for (size_t i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    serial_write(text, count);
}

} // namespace

void put(const char* text) {
    serial_write(text, length_of(text));
}

void put_hex(uint64_t value) {
    put("0x");
    put_digits(value, 16);
}

void put_decimal(uint64_t value) {
    put_digits(value, 10);
}

void put_escaped(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, because a negative char shifted right would index before the digit string.
        const auto byte = static_cast<uint8_t>(bytes[i]);
        if (byte >= 0x20 && byte <= 0x7e && byte != '\\') {
            serial_write(&bytes[i], 1);
            continue;
        }
        // A newline becomes \x0a and a backslash \x5c, so an escape can't be confused with the
        // text itself.
        const char escape[4] = {'\\', 'x', "0123456789abcdef"[byte >> 4],
                                "0123456789abcdef"[byte & 0xf]};
        serial_write(escape, 4);
    }
}

void put_hex_bytes(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char pair[2] = {"0123456789abcdef"[bytes[i] >> 4],
                              "0123456789abcdef"[bytes[i] & 0xf]};
        serial_write(pair, 2);
    }
}

void end_line() {
    put("\n");
}

void report_hex(const char* key, uint64_t value) {
    put(key);
    put("=");
    put_hex(value);
    end_line();
}

void report_decimal(const char* key, uint64_t value) {
    put(key);
    put("=");
    put_decimal(value);
    end_line();
}

void report_word(const char* key, const char* word) {
    put(key);
    put("=");
    put(word);
    end_line();
}

void exit_emulator(uint32_t code) {
    arch::outl(DEBUG_EXIT_PORT, code);
    // Reached when the port write did not end the emulator.
    halt_forever();
}

} // namespace testkernel
