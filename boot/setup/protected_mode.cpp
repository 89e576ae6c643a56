#include "boot/setup/protected_mode.h"

#include "boot/arch/port_instructions.h"
#include "boot/setup/a20.h"
#include "boot/setup/real_mode.h"
#include "boot/setup/setup_console.h"

namespace boot::setup {

namespace {

constexpr uint16_t cmos_index = 0x70;
constexpr uint8_t cmos_nmi_off = 0x80;
constexpr uint16_t pic_master_mask = 0x21;
constexpr uint16_t pic_slave_mask = 0xa1;

} // namespace

void enter_protected_mode(boot_parameter_block& page) {
    if (page.header.real_mode_switch_hook != 0) {
        call_real_mode_switch_hook(page.header.real_mode_switch_hook);
    } else {
        disable_interrupts();
        arch::outb(cmos_index, cmos_nmi_off);
    }
    if (!enable_a20())
        halt_with_message("A20 gate not responding, unable to boot...\n");
    // No interrupt may arrive before the kernel sets up its own handling: mask every line but
    // the cascade.
    arch::outb(pic_slave_mask, 0xff);
    arch::outb(pic_master_mask, 0xfb);
    jump_to_protected_mode(page.header.protected_mode_entry_address, linear_address_of(&page));
}

} // namespace boot::setup
