#include "boot/setup/a20.h"

#include <cstdint>

#include "boot/arch/port_instructions.h"
#include "boot/setup/bios.h"
#include "boot/setup/real_mode.h"

namespace boot::setup {

namespace {

// With the line off, 0xffff:0x0210 wraps around to 0:0x200 (an interrupt vector nobody uses
// this early).
constexpr uint32_t probe_low = 0x200;
constexpr uint32_t probe_high = 0x100200;
constexpr int probe_rounds = 32;
constexpr int attempts = 255;

constexpr uint16_t keyboard_data = 0x60;
constexpr uint16_t keyboard_status = 0x64;
constexpr uint8_t status_input_full = 0x02;
constexpr uint8_t status_output_full = 0x01;
constexpr uint16_t system_control_a = 0x92;

bool a20_on() {
    const uint16_t saved = far_read16(probe_low);
    bool on = false;
    for (int round = 0; round < probe_rounds && !on; ++round) {
        far_write16(probe_low, static_cast<uint16_t>(saved + 1 + round));
        on = far_read16(probe_high) != far_read16(probe_low);
    }
    far_write16(probe_low, saved);
    return on;
}

void enable_through_bios() {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x2401;
    bios_interrupt(0x15, &r, &r);
}

// Waits until the controller has taken the last byte; false when it never does.
bool keyboard_controller_ready() {
    for (int polls = 0; polls < 100000; ++polls) {
        const uint8_t status = arch::inb(keyboard_status);
        if (status == 0xff)
            return false; // no controller
        if (status & status_output_full) {
            (void)arch::inb(keyboard_data);
            continue;
        }
        if ((status & status_input_full) == 0)
            return true;
    }
    return false;
}

void enable_through_keyboard_controller() {
    if (!keyboard_controller_ready())
        return;
    arch::outb(keyboard_status, 0xd1); // write the output port
    if (!keyboard_controller_ready())
        return;
    arch::outb(keyboard_data, 0xdf); // A20 on, reset line inactive
    if (!keyboard_controller_ready())
        return;
    arch::outb(keyboard_status, 0xff); // a null command, for controllers that need one
    (void)keyboard_controller_ready();
}

void enable_through_fast_gate() {
    uint8_t value = arch::inb(system_control_a);
    value |= 0x02;  // A20
    value &= ~0x01; // never the fast reset
    arch::outb(system_control_a, value);
}

} // namespace

bool enable_a20() {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (a20_on())
            return true;
        enable_through_bios();
        if (a20_on())
            return true;
        enable_through_keyboard_controller();
        if (a20_on())
            return true;
        enable_through_fast_gate();
        if (a20_on())
            return true;
    }
    return false;
}

} // namespace boot::setup
