// Test fixture for code that prints through the loader console: a fresh port bus with a UART at
// 0x3f8 as the serial console and no screen, so everything written is in text(). Fatal paths end
// in sim::halted (tests/sim/sim_halt.h).
#pragma once

#include <string>

#include "boot/core/console.h"
#include "boot/core/port_io.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_uart.h"

namespace test {

struct serial_capture {
    struct fresh_bus {
        fresh_bus() { sim::reset_ports(); }
    } bus;
    sim::uart_model uart{0x3f8};

    serial_capture() {
        boot::console_state = {};
        boot::console_state.early_serial_port = 0x3f8;
        boot::install_port_io_ops();
        boot::console_started = true;
    }
    ~serial_capture() {
        boot::console_state = {};
        boot::console_started = false;
        sim::reset_ports(); // drops the handlers that point at this UART
    }

    // What went out on the line, with the CR of every CR LF removed.
    [[nodiscard]] std::string text() const {
        std::string lines;
        const std::string& sent = uart.transmitted;
        for (size_t i = 0; i < sent.size(); ++i)
            if (!(sent[i] == '\r' && i + 1 < sent.size() && sent[i + 1] == '\n'))
                lines += sent[i];
        return lines;
    }
};

} // namespace test
