#include "testkernel/serial.h"

#include "boot/arch/ports.h"

#include <cstdint>

namespace testkernel {
namespace {

constexpr uint16_t com1 = 0x3f8;
// Register offsets of the 8250 (with the divisor latch on, 0 and 1 hold the divisor).
constexpr uint16_t data_register = 0;
constexpr uint16_t interrupt_enable = 1;
constexpr uint16_t fifo_control = 2;
constexpr uint16_t line_control = 3;
constexpr uint16_t modem_control = 4;
constexpr uint16_t line_status = 5;
constexpr uint8_t divisor_latch_access = 0x80;
constexpr uint8_t eight_data_bits_no_parity_one_stop = 0x03;
constexpr uint8_t fifo_enable_and_clear = 0x07;
constexpr uint8_t data_terminal_ready_request_to_send = 0x03;
constexpr uint8_t transmit_holding_empty = 0x20;
constexpr uint16_t divisor_115200 = 1;
// A missing UART reads all ones or never empties; give up on a byte after this many polls.
constexpr unsigned transmit_polls = 100000;

} // namespace

uint16_t serial_divisor() {
    const uint8_t saved = arch::port_in8(com1 + line_control);
    arch::port_out8(com1 + line_control, saved | divisor_latch_access);
    const uint16_t divisor = static_cast<uint16_t>(arch::port_in8(com1 + data_register) |
                                                   arch::port_in8(com1 + interrupt_enable) << 8);
    arch::port_out8(com1 + line_control, saved);
    return divisor;
}

void serial_start() {
    arch::port_out8(com1 + interrupt_enable, 0);
    arch::port_out8(com1 + line_control, divisor_latch_access);
    arch::port_out8(com1 + data_register, divisor_115200 & 0xff);
    arch::port_out8(com1 + interrupt_enable, divisor_115200 >> 8);
    arch::port_out8(com1 + line_control, eight_data_bits_no_parity_one_stop);
    arch::port_out8(com1 + fifo_control, fifo_enable_and_clear);
    arch::port_out8(com1 + modem_control, data_terminal_ready_request_to_send);
}

void serial_write(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        for (unsigned poll = 0; poll < transmit_polls; ++poll)
            if (arch::port_in8(com1 + line_status) & transmit_holding_empty)
                break;
        arch::port_out8(com1 + data_register, static_cast<uint8_t>(bytes[i]));
    }
}

} // namespace testkernel
