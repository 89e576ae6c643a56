/*
 * Models the UART as handlers on the port bus, where the latch bit of line control decides what
 * the first two ports mean. The handlers capture this object, so it must outlive the port accesses
 * that reach them.
 */
#include "tests/sim/sim_uart.h"

#include "tests/sim/sim_ports.h"

namespace sim {

namespace {
constexpr uint8_t divisor_latch = 0x80;
constexpr uint8_t transmit_empty = 0x20;
} // namespace

uart_model::uart_model(uint16_t base) : base(base) {
    port_bus& bus = ports();
    bus.writers[base] = [this](uint32_t value, unsigned) {
        // With line control 0x83 a write of 0x01 here sets the low divisor byte; with 0x03 the
        // same write is transmitted.
        if (line_control & divisor_latch)
            divisor_low = static_cast<uint8_t>(value);
        else
            transmitted += static_cast<char>(value);
    };
    bus.readers[base] = [this](unsigned) -> uint32_t {
        return line_control & divisor_latch ? divisor_low : 0;
    };
    bus.writers[base + 1] = [this](uint32_t value, unsigned) {
        if (line_control & divisor_latch)
            divisor_high = static_cast<uint8_t>(value);
    };
    bus.readers[base + 1] = [this](unsigned) -> uint32_t {
        return line_control & divisor_latch ? divisor_high : 0;
    };
    bus.writers[base + 3] = [this](uint32_t value, unsigned) {
        line_control = static_cast<uint8_t>(value);
    };
    bus.readers[base + 3] = [this](unsigned) -> uint32_t { return line_control; };
    // Clearing transmit_ready makes a polling sender run into its bound.
    bus.readers[base + 5] = [this](unsigned) -> uint32_t {
        return transmit_ready ? transmit_empty : 0;
    };
}

} // namespace sim
