// An 8250-family UART on the simulated port bus: line control with the divisor latch, the two
// divisor bytes, and a line status that reports the transmit register empty (or never empty, for
// tests of the poll bound). Bytes sent while the latch is off are collected in `transmitted`.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct uart_model {
    uint16_t base;
    uint8_t line_control = 0;
    uint8_t divisor_low = 0;
    uint8_t divisor_high = 0;
    bool transmit_ready = true;
    std::string transmitted;

    // Attaches the UART to the current port bus at `base` (and its seven registers above).
    explicit uart_model(uint16_t base);
    uart_model(const uart_model&) = delete;
    uart_model& operator=(const uart_model&) = delete;

    [[nodiscard]] uint16_t divisor() const { return uint16_t(divisor_high << 8 | divisor_low); }
};

} // namespace sim
