#include "efistub/handover/boot_page_addresses.h"

#include "boot/core/boot_addresses.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/setup_record_list.h"
#include "efistub/messages/messages.h"

namespace efistub {

namespace {

constexpr uint32_t mixed_mode_address_bits = 32;

} // namespace

uint32_t stub_address_bits() {
    const uint32_t bits = boot::physical_address_bits();
    return firmware_64bit() || bits < mixed_mode_address_bits ? bits : mixed_mode_address_bits;
}

uint64_t command_line_within_reach(const boot::boot_parameter_block& page) {
    const uint64_t address =
        uint64_t{page.command_line_address_high} << 32 | page.header.command_line_address_low;
    if (address == 0 || boot::address_range_is_sound(address, 1, stub_address_bits()))
        return address;
    log_message(
        MESSAGE_WARNING("Command line address out of reach; booting without a command line\n"));
    return 0;
}

void end_setup_record_list_within_reach(boot::boot_parameter_block* page) {
    setup_record_appender list(page);
    if (!list.list_goes_on())
        return;
    log_message(
        MESSAGE_WARNING("Setup record list cannot be followed; ignoring the records after the "
                        "last one within reach\n"));
    list.end_list();
}

} // namespace efistub
