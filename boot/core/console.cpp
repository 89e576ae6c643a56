#include "boot/core/console.h"

#include <limits>

#include "boot/arch/halt.h"
#include "boot/arch/physical_memory.h"
#include "boot/core/command_line.h"
#include "boot/core/port_io.h"
#include "boot/core/sections.h"
#include "boot/core/string_routines.h"
#include "boot/core/uart_registers.h"

namespace boot {

console_state_record console_state;
LOADER_KEPT_ACROSS_COPY bool console_started = false;

namespace {

constexpr unsigned transmit_polls = 65535;

// The divisor latch divides 115200 Hz (the 1.8432 MHz clock over 16).
constexpr uint32_t uart_base_rate = 115200;
constexpr int32_t default_rate = 9600;

// The text buffer of either adapter is 32 KiB long: a screen larger than it gets fewer rows.
constexpr uint32_t text_buffer_size = 0x8000;

// CRT controller registers of the cursor position.
constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

uint8_t port_in(uint32_t port) {
    return port_io_ops.read_byte(static_cast<uint16_t>(port));
}
void port_out(uint32_t port, uint8_t value) {
    port_io_ops.write_byte(static_cast<uint16_t>(port), value);
}

// The divisor register is 16 bits wide: rates above 115200 run at 115200, rates too low for the
// register at the lowest it holds, and a rate of 0 or below (no rate) at the default.
uint32_t divisor_for(int32_t baud) {
    if (baud <= 0)
        return uart_base_rate / default_rate;
    const uint32_t divisor = uart_base_rate / static_cast<uint32_t>(baud);
    if (divisor == 0)
        return 1;
    return divisor > 0xffff ? 0xffff : divisor;
}

// A rate from the command line: 0 (no number) is the default; larger values than an s32 holds
// saturate rather than wrap to a rate of 0.
int32_t rate_from_option(uint64_t value) {
    if (value == 0)
        return default_rate;
    constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(value > largest ? largest : value);
}

// The UART's current rate, from its divisor latch. A divisor of 0 gives no rate; the default is
// used then.
int32_t rate_read_back(uint32_t port) {
    const uint8_t line = port_in(port + uart::line_control);
    port_out(port + uart::line_control, line | uart::line_divisor_latch);
    const uint8_t low = port_in(port + uart::data);
    const uint8_t high = port_in(port + uart::interrupt_enable);
    port_out(port + uart::line_control, line);
    const uint32_t divisor = uint32_t{high} << 8 | low;
    return divisor == 0 ? default_rate : static_cast<int32_t>(uart_base_rate / divisor);
}

// Ports above 0xffff do not exist; such a number names no UART.
constexpr uint64_t highest_port = 0xffff;

// "earlyprintk": serial[,0x<port>|,ttyS<n>][,<rate>] or [,]ttyS<n>[,<rate>]. Returns whether it
// set up a UART.
bool setup_from_earlyprintk(char (&buffer)[64]) {
    if (boot_option_value("earlyprintk", buffer, 32) <= 0)
        return false;
    const char* const value = buffer;
    const char* p = value;
    uint64_t port = 0;
    bool port_given = false; // a "0x" after "serial," settles the port: no device step
    if (starts_with(value, "serial")) {
        port = uart::com1_base;
        p = value + 6;
        if (*p == ',') {
            ++p;
            if (starts_with(p, "0x")) {
                const char* end;
                const uint64_t number = parse_u64_prefix(p, &end, 16);
                if (number != 0 && end != p) {
                    port = number > highest_port ? 0 : number;
                    p = end;
                }
                port_given = true;
            }
        }
    } else if (*value == ',') {
        p = value + 1;
    }
    if (!port_given && starts_with(p, "ttyS")) {
        p += 4;
        port = *p == '1' ? uart::com2_base : uart::com1_base;
        if (*p != 0)
            ++p;
    }
    if (*p == ',')
        ++p;
    const int32_t baud = rate_from_option(parse_u64_prefix(p, nullptr, 0));
    if (port == 0)
        return false;
    serial_setup(static_cast<int32_t>(port), baud);
    return true;
}

// "console": uart8250,io,<port>[,<rate>] or uart,io,<port>[,<rate>]; without a rate the UART keeps
// the one it runs at.
void setup_from_console(char (&buffer)[64]) {
    if (boot_option_value("console", buffer, sizeof buffer) <= 0)
        return;
    const char* p;
    if (starts_with(buffer, "uart8250,io,"))
        p = buffer + 12;
    else if (starts_with(buffer, "uart,io,"))
        p = buffer + 8;
    else
        return;
    const char* end;
    const uint64_t port = parse_u64_prefix(p, &end, 0);
    if (port == 0 || port > highest_port)
        return;
    const int32_t baud = *end == ',' ? rate_from_option(parse_u64_prefix(end + 1, nullptr, 0))
                                     : rate_read_back(static_cast<uint32_t>(port));
    serial_setup(static_cast<int32_t>(port), baud);
}

uint8_t* text_cell(int32_t row, int32_t column) {
    const uint64_t cell =
        static_cast<uint64_t>(row) * static_cast<uint32_t>(console_state.text_columns) +
        static_cast<uint32_t>(column);
    return arch::physical<uint8_t>(console_state.video_memory + 2 * cell);
}

void screen_write(const char* text) {
    const int32_t rows = console_state.text_rows;
    const int32_t columns = console_state.text_columns;
    screen_information& screen = active_boot_parameters->screen;
    // A cursor handed over outside the screen is brought to its nearest cell, so no write can
    // land outside the text buffer.
    int32_t x = screen.cursor_column < columns ? screen.cursor_column : columns - 1;
    int32_t y = screen.cursor_row < rows ? screen.cursor_row : rows - 1;
    const auto new_line = [&] {
        if (y + 1 >= rows)
            vga_scroll_up();
        else
            ++y;
        x = 0;
    };
    for (; *text != 0; ++text) {
        if (*text == '\n') {
            new_line();
            continue;
        }
        *text_cell(y, x) = static_cast<uint8_t>(*text);
        if (++x >= columns)
            new_line();
    }
    screen.cursor_column = static_cast<uint8_t>(x);
    screen.cursor_row = static_cast<uint8_t>(y);
    const uint32_t position = static_cast<uint32_t>(y * columns + x);
    port_out(console_state.video_crtc_port, crtc_cursor_high);
    port_out(console_state.video_crtc_port + 1, static_cast<uint8_t>(position >> 8));
    port_out(console_state.video_crtc_port, crtc_cursor_low);
    port_out(console_state.video_crtc_port + 1, static_cast<uint8_t>(position));
}

} // namespace

void start_console(const boot_parameter_block& page) {
    const bool monochrome = page.screen.text_video_mode == monochrome_text_mode;
    console_state.video_memory = monochrome ? monochrome_text_memory : colour_text_memory;
    console_state.video_crtc_port = monochrome ? monochrome_crtc_port : colour_crtc_port;
    const int32_t columns = page.screen.text_mode_columns;
    int32_t rows = page.screen.text_mode_rows;
    if (columns != 0 && static_cast<uint32_t>(rows * columns * 2) > text_buffer_size)
        rows = static_cast<int32_t>(text_buffer_size / (2 * static_cast<uint32_t>(columns)));
    console_state.text_rows = rows;
    console_state.text_columns = columns;
    install_port_io_ops();
    setup_early_serial_console();
    console_started = true;
}

void start_console_for_fault_report() {
    if (console_started)
        return;
    console_state = {};
    install_port_io_ops();
    console_started = true;
    if (active_boot_parameters != nullptr)
        setup_early_serial_console();
}

void serial_send_byte(uint8_t ch) {
    const uint32_t port = static_cast<uint32_t>(console_state.early_serial_port);
    for (unsigned polls = 1; (port_in(port + uart::line_status) & uart::status_transmit_empty) == 0;
         ++polls) {
        if (polls == transmit_polls)
            break;
        __builtin_ia32_pause();
    }
    port_out(port + uart::data, ch);
}

void serial_setup(int32_t port, int32_t baud) {
    const auto base = static_cast<uint32_t>(port);
    port_out(base + uart::line_control, uart::line_8n1);
    port_out(base + uart::interrupt_enable, 0x00);
    port_out(base + uart::fifo_control, 0x00);
    port_out(base + uart::modem_control, uart::modem_dtr_rts);
    const uint32_t divisor = divisor_for(baud);
    const uint8_t line = port_in(base + uart::line_control);
    port_out(base + uart::line_control, line | uart::line_divisor_latch);
    port_out(base + uart::data, static_cast<uint8_t>(divisor));
    port_out(base + uart::interrupt_enable, static_cast<uint8_t>(divisor >> 8));
    port_out(base + uart::line_control, line & ~uart::line_divisor_latch);
    console_state.early_serial_port = port;
}

void setup_early_serial_console() {
    char buffer[64];
    if (setup_from_earlyprintk(buffer))
        return;
    if (console_state.early_serial_port != 0)
        return;
    setup_from_console(buffer);
}

void console_write(const char* text) {
    if (console_state.early_serial_port != 0) {
        for (const char* p = text; *p != 0; ++p) {
            if (*p == '\n')
                serial_send_byte('\r');
            serial_send_byte(static_cast<uint8_t>(*p));
        }
    }
    if (console_state.text_rows == 0 || console_state.text_columns == 0)
        return;
    screen_write(text);
}

void console_write_hex(uint64_t value) {
    for (int shift = 60; shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789abcdef"[(value >> shift) & 0xf], 0};
        console_write(digit);
    }
}

void vga_scroll_up() {
    const auto columns = static_cast<uint64_t>(console_state.text_columns);
    const auto rows = static_cast<uint64_t>(console_state.text_rows);
    auto* screen = static_cast<uint8_t*>(
        arch::physical_window(console_state.video_memory, rows * columns * 2));
    move_bytes(screen, screen + 2 * columns, (rows - 1) * columns * 2);
    uint8_t* last_row = screen + 2 * (rows - 1) * columns;
    for (uint64_t column = 0; column < columns; ++column)
        last_row[2 * column] = ' ';
}

void print_warning(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void fatal_error(const char* message) {
    print_warning(message);
    console_write(" -- System halted");
    arch::halt_forever();
}

} // namespace boot
