/*
 * Drives COM1 by polling, with no interrupts and no buffer of its own. The divisor shares its two
 * ports with the data and interrupt-enable registers, and the latch bit in line control selects
 * between them. Call serial_divisor before serial_start, which overwrites the divisor.
 */
#include "testkernel/serial.h"

#include "boot/arch/port_instructions.h"
#include "boot/core/uart_registers.h"

#include <cstdint>

namespace testkernel {
namespace {

using namespace boot::uart;

constexpr uint16_t com1 = com1_base;
constexpr uint16_t divisor_115200 = 1;
// A missing UART reads all ones or never empties; give up on a byte after this many polls.
constexpr unsigned transmit_polls = 100000;

} // namespace

uint16_t serial_divisor() {
    const uint8_t saved = arch::inb(com1 + line_control);
    arch::outb(com1 + line_control, saved | line_divisor_latch);
    const uint16_t divisor =
        static_cast<uint16_t>(arch::inb(com1 + data) | arch::inb(com1 + interrupt_enable) << 8);
    // Puts back the saved line control, so the data port carries bytes again.
    arch::outb(com1 + line_control, saved);
    return divisor;
}

void serial_start() {
    arch::outb(com1 + interrupt_enable, 0);
    arch::outb(com1 + line_control, line_divisor_latch);
    arch::outb(com1 + data, divisor_115200 & 0xff);
    arch::outb(com1 + interrupt_enable, divisor_115200 >> 8);
    // Setting the line format also drops the latch bit; until then a byte sent would change the
    // divisor.
    arch::outb(com1 + line_control, line_8n1);
    arch::outb(com1 + fifo_control, fifo_enable_and_clear);
    arch::outb(com1 + modem_control, modem_dtr_rts);
}

void serial_write(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // When the polls run out the byte is written anyway, so a missing UART costs time but
        // can't hang the kernel.
        for (unsigned poll = 0; poll < transmit_polls; ++poll)
            if (arch::inb(com1 + line_status) & status_transmit_empty)
                break;
        arch::outb(com1 + data, static_cast<uint8_t>(bytes[i]));
    }
}

} // namespace testkernel
