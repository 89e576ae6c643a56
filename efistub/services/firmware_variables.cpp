#include "efistub/services/firmware_variables.h"

#include "boot/core/boot_params.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "uefi/tables.h"

namespace efistub {

namespace {

constexpr char16_t secure_boot_name[] = u"SecureBoot";
constexpr char16_t setup_mode_name[] = u"SetupMode";
constexpr char16_t shim_secure_boot_name[] = u"MokSBStateRT";
constexpr char16_t memory_overwrite_name[] = u"MemoryOverwriteRequestControl";

// Bit 0 of the TCG request: clear memory on the next reset; the other bits cleared.
constexpr uint8_t clear_memory_on_reset = 1;

uint8_t state(boot::secure_boot_state value) {
    return static_cast<uint8_t>(value);
}

} // namespace

efi_status get_firmware_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
                                 uint64_t* size, void* data) {
    return call_runtime_service(runtime_service::get_variable, name, vendor, attributes,
                                efi_in_out{size}, data);
}

uint8_t get_secure_boot_state() {
    uint8_t secure_boot = 0;
    uint64_t size = sizeof secure_boot;
    const efi_status status = get_firmware_variable(secure_boot_name, &global_variable_guid,
                                                    nullptr, &size, &secure_boot);
    if (status == efi_not_found)
        return state(boot::secure_boot_state::disabled);
    if (status != efi_success) {
        log_message(MESSAGE_ERROR("Could not determine UEFI Secure Boot status.\n"));
        return state(boot::secure_boot_state::unknown);
    }

    // A platform without the variable is not in setup mode: the byte keeps its 0.
    uint8_t setup_mode = 0;
    size = sizeof setup_mode;
    static_cast<void>(
        get_firmware_variable(setup_mode_name, &global_variable_guid, nullptr, &size, &setup_mode));
    if (secure_boot == 0 || setup_mode == 1)
        return state(boot::secure_boot_state::disabled);

    // The shim's switch counts only as the volatile copy it makes for the running system; a
    // non-volatile variable of that name could have been planted by anyone.
    uint8_t shim_state = 0;
    uint32_t attributes = 0;
    size = sizeof shim_state;
    if (get_firmware_variable(shim_secure_boot_name, &shim_lock_variable_guid, &attributes, &size,
                              &shim_state) == efi_success &&
        (attributes & efi_variable_non_volatile) == 0 && shim_state == 1)
        return state(boot::secure_boot_state::disabled);

    log_message(MESSAGE_INFO("UEFI Secure Boot is enabled.\n"));
    return state(boot::secure_boot_state::enabled);
}

void request_memory_overwrite() {
    uint64_t size = 0;
    if (get_firmware_variable(memory_overwrite_name, &memory_overwrite_request_control_guid,
                              nullptr, &size, nullptr) == efi_not_found)
        return;
    const uint8_t request = clear_memory_on_reset;
    static_cast<void>(call_runtime_service(
        runtime_service::set_variable, memory_overwrite_name,
        &memory_overwrite_request_control_guid,
        efi_variable_non_volatile | efi_variable_bootservice_access | efi_variable_runtime_access,
        uint64_t{sizeof request}, &request));
}

} // namespace efistub
