#include "efistub/services/key_wait.h"

#include "efistub/firmware/firmware_call.h"

namespace efistub {

namespace {

void close_event(uint64_t event) {
    static_cast<void>(call_boot_service(boot_service::close_event, event));
}

} // namespace

efi_status wait_for_key(uint64_t timeout_us, efi_input_key* key) {
    const uint64_t console_in = read_member(efi_system_table, system_table_con_in);
    if (console_in == 0)
        return efi_unsupported;

    uint64_t timer = 0;
    efi_status status = call_boot_service(boot_service::create_event, efi_event_timer, uint64_t{0},
                                          nullptr, nullptr, efi_out{&timer});
    if (status != efi_success)
        return status;
    // The timer counts in 100 ns units.
    status = call_boot_service(boot_service::set_timer, timer, efi_timer_delay::relative,
                               efi_u64{timeout_us * 10});
    if (status != efi_success) {
        close_event(timer);
        return status;
    }

    // WaitForEvent takes an array of EFI_EVENT, each a pointer of the firmware's width.
    const uint64_t key_event = read_member(console_in, text_input_wait_for_key);
    alignas(8) uint32_t events[4] = {};
    if (firmware_pointer_size() == 8) {
        events[0] = static_cast<uint32_t>(key_event);
        events[1] = static_cast<uint32_t>(key_event >> 32);
        events[2] = static_cast<uint32_t>(timer);
        events[3] = static_cast<uint32_t>(timer >> 32);
    } else {
        events[0] = static_cast<uint32_t>(key_event);
        events[1] = static_cast<uint32_t>(timer);
    }
    uint64_t index = 0;
    status = call_boot_service(boot_service::wait_for_event, uint64_t{2}, events, efi_out{&index});
    if (status == efi_success) {
        status =
            index == 0 ? call_protocol(console_in, text_input_read_key_stroke, key) : efi_timeout;
    }
    close_event(timer);
    return status;
}

} // namespace efistub
