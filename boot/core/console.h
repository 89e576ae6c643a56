// The loader core's one output channel: plain text to an early serial port (8250/16550 UART) and
// to the VGA text screen, each when available. No levels, no buffering. Every port access goes
// through port_io_ops; the text buffer is reached through the physical-memory accessor.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace boot {

// All zero until the console is started, so console_write writes nothing before then.
struct console_state_record {
    int32_t early_serial_port; // I/O base of the serial console; 0 = none (low 16 bits used)
    int32_t text_columns;      // 0 = no screen
    int32_t text_rows;         // 0 = no screen
    uint64_t video_memory;     // text buffer: 0xb8000 (colour) or 0xb0000 (monochrome)
    uint32_t video_crtc_port;  // CRT controller index port (0x3d4 or 0x3b4); data port is +1
};

extern console_state_record console_state;
// Whether console_state has been set up. Kept across the self-copy: until the copy's entry clears
// the uninitialised data, console_state holds whatever that memory held.
extern bool console_started;

inline constexpr uint64_t colour_text_memory = 0xb8000;
inline constexpr uint64_t monochrome_text_memory = 0xb0000;
inline constexpr uint32_t colour_crtc_port = 0x3d4;
inline constexpr uint32_t monochrome_crtc_port = 0x3b4;

// Console start-up of the boot-protocol road, after the boot-page scrub: takes the text screen
// from `page` (monochrome when its mode is 7; a screen larger than the 32 KiB text buffer gets as
// many rows as fit), installs port_io_ops and reads the serial options.
// The cursor stays in the page's screen_information, where console_write reads and updates it.
void start_console(const boot_parameter_block& page);

// For a fault reported before start_console has run: the serial console alone, from the command
// line that active_boot_parameters names (the screen and the rest of the boot page may not be
// usable yet). Does nothing once a console has been started.
void start_console_for_fault_report();

// Sends one byte to early_serial_port, after at most 65,535 polls for an empty transmit register.
void serial_send_byte(uint8_t ch);

// Programs the UART at `port` (8N1, no interrupts, no FIFO, DTR and RTS, the divisor of `baud`)
// and makes it the serial console. A rate the UART cannot run at is brought to the nearest one.
void serial_setup(int32_t port, int32_t baud);

// Reads "earlyprintk" and then "console" from the boot command line and calls serial_setup when
// one of them names a UART. Values that name none leave the serial console off, silently.
void setup_early_serial_console();

// Writes a NUL-terminated string: to the serial port with LF sent as CR LF, and to the screen at
// the boot page's cursor (LF starts a line; every other byte is stored as a character; the screen
// wraps and scrolls), then moves the hardware cursor.
void console_write(const char* text);

// Writes `value` as exactly 16 lower-case hexadecimal digits, no prefix.
void console_write_hex(uint64_t value);

// Scrolls the text screen up one row and blanks the last row's characters.
void vga_scroll_up();

// The message framed by blank lines.
void print_warning(const char* message);

// The loader core's one reaction to a fatal condition: the framed message, " -- System halted",
// and the processor halted for good. Interrupts are left as they are (off in the loader core).
[[noreturn]] void fatal_error(const char* message);

} // namespace boot
