// The 8250/16550 UART: its registers as offsets from the base port, and the bits the loader's
// console, the 16-bit setup, the test kernel and the test boot loader write and poll.
#pragma once

#include <cstdint>

namespace boot::uart {

inline constexpr uint16_t com1_base = 0x3f8;
inline constexpr uint16_t com2_base = 0x2f8;

inline constexpr uint16_t data = 0;             // divisor low byte while the latch is on
inline constexpr uint16_t interrupt_enable = 1; // divisor high byte while the latch is on
inline constexpr uint16_t fifo_control = 2;
inline constexpr uint16_t line_control = 3;
inline constexpr uint16_t modem_control = 4;
inline constexpr uint16_t line_status = 5;

inline constexpr uint8_t line_8n1 = 0x03; // eight data bits, no parity, one stop bit
inline constexpr uint8_t line_divisor_latch = 0x80;
inline constexpr uint8_t fifo_enable_and_clear = 0x07;
inline constexpr uint8_t modem_dtr_rts = 0x03;
inline constexpr uint8_t status_data_ready = 0x01;
inline constexpr uint8_t status_transmit_empty = 0x20;

} // namespace boot::uart
