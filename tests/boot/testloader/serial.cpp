/*
 * Writes to the COM1 serial port by polling, and ends the run when the test loader gives up.
 * Strings, hexadecimal and decimal numbers all pass through serial_write(text), which sends them
 * character by character. serial_start programs the port and belongs before the first output.
 */
#include "tests/boot/testloader/serial.h"

#include "boot/arch/port_instructions.h"
#include "boot/core/uart_registers.h"

namespace testloader {
namespace {

using namespace boot::uart;

constexpr uint16_t com1 = com1_base;
constexpr uint16_t debug_exit_port = 0xf4;

void put(char character) {
    while ((arch::inb(com1 + line_status) & status_transmit_empty) == 0) {
    }
    arch::outb(com1, static_cast<uint8_t>(character));
}

} // namespace

void serial_start() {
    arch::outb(com1 + interrupt_enable, 0x00);
    // While the latch bit is set, the next two writes go to the low and high byte of the baud
    // divisor; setting the line format afterwards restores the normal registers.
    arch::outb(com1 + line_control, line_divisor_latch);
    arch::outb(com1 + data, 0x01); // 115200 baud
    arch::outb(com1 + interrupt_enable, 0x00);
    arch::outb(com1 + line_control, line_8n1);
    arch::outb(com1 + fifo_control, fifo_enable_and_clear);
}

void serial_write(const char* zero_terminated) {
    for (; *zero_terminated != '\0'; ++zero_terminated) {
        serial_write(text{zero_terminated, 1});
    }
}

void serial_write(text value) {
    for (uint32_t i = 0; i < value.length; ++i) {
        if (value.data[i] == '\n') {
            put('\r');
        }
        put(value.data[i]);
    }
}

void serial_write_hex(uint64_t value) {
    char digits[18] = {'0', 'x'};
    uint32_t length = 2;
    int shift = 60;
    // Skips leading zeros but stops at the last digit, so 0 prints as 0x0.
    while (shift > 0 && ((value >> shift) & 0xf) == 0) {
        shift -= 4;
    }
    for (; shift >= 0; shift -= 4) {
        digits[length++] = "0123456789abcdef"[(value >> shift) & 0xf];
    }
    serial_write(text{digits, length});
}

void serial_write_decimal(uint32_t value) {
    char digits[10];
    uint32_t length = 0;
    do {
        // Fills the buffer from its end, as the lowest digit comes first: 42 puts '2' in digits[9]
        // and '4' in digits[8].
        digits[sizeof digits - 1 - length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    serial_write(text{digits + sizeof digits - length, length});
}

void fail(const char* message, text detail) {
    serial_write("testloader: error: ");
    serial_write(message);
    serial_write(detail);
    serial_write("\n");
    arch::outb(debug_exit_port, testloader_failure_exit_code);
    // An interrupt can wake hlt, hence the loop.
    for (;;) {
        asm volatile("hlt");
    }
}

} // namespace testloader
