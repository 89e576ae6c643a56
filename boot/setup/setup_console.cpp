#include "boot/setup/setup_console.h"

#include "boot/arch/halt.h"
#include "boot/core/console.h"
#include "boot/core/port_io.h"
#include "boot/core/uart_registers.h"
#include "boot/setup/bios.h"
#include "boot/setup/format.h"
#include "boot/setup/real_mode.h"

namespace boot::setup {

namespace {

constexpr uint8_t video_services = 0x10;
constexpr uint8_t keyboard_services = 0x16;
constexpr uint32_t timer_ticks_address = 0x46c; // BIOS data area: ticks since midnight

void bios_put(char c) {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x0e00 | static_cast<uint8_t>(c);
    r.ebx = 0x0007; // page 0, light grey
    bios_interrupt(video_services, &r, &r);
}

// A key from the serial console; 0 when there is none waiting.
char serial_key() {
    const auto port = static_cast<uint16_t>(console_state.early_serial_port);
    if (port == 0 ||
        (port_io_ops.read_byte(port + uart::line_status) & uart::status_data_ready) == 0)
        return 0;
    const char c = static_cast<char>(port_io_ops.read_byte(port));
    return c == 0x7f ? '\b' : c;
}

// A key from the keyboard; 0 when there is none waiting.
char keyboard_key() {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x0100;
    bios_interrupt(keyboard_services, &r, &r);
    if (r.eflags & flag_zero)
        return 0;
    r = bios_registers_for_setup();
    bios_interrupt(keyboard_services, &r, &r);
    const char c = static_cast<char>(r.eax);
    // Keys without a character (arrows and the like) count as a blank.
    return c == 0 ? ' ' : c;
}

} // namespace

void print(const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\n')
            bios_put('\r');
        bios_put(*p);
    }
    console_write(text);
}

void print_format(const char* format, ...) {
    static char text[128]; // kept off the stack, which is small with old boot loaders
    __builtin_va_list arguments;
    __builtin_va_start(arguments, format);
    format_list(text, sizeof text, format, arguments);
    __builtin_va_end(arguments);
    print(text);
}

void halt_with_message(const char* text) {
    print(text);
    arch::halt_forever();
}

char wait_for_key(uint32_t ticks) {
    const uint32_t start = far_read32(timer_ticks_address);
    for (;;) {
        if (const char c = keyboard_key(); c != 0)
            return c;
        if (const char c = serial_key(); c != 0)
            return c;
        // The count goes back to 0 at midnight; a backwards step ends the wait early.
        const uint32_t now = far_read32(timer_ticks_address);
        if (now < start || now - start >= ticks)
            return 0;
    }
}

void read_line(char* line, int size) {
    int length = 0;
    for (;;) {
        const char c = wait_for_key(0xffffffff);
        if (c == '\r' || c == '\n')
            break;
        if (c == '\b') {
            if (length > 0) {
                --length;
                print("\b \b");
            }
            continue;
        }
        if (c < 0x20 || length + 1 >= size)
            continue;
        line[length++] = c;
        const char echo[2] = {c, 0};
        print(echo);
    }
    line[length] = 0;
    print("\n");
}

} // namespace boot::setup
