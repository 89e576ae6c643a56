#include "efistub/handover/random_seed.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "uefi/guids.h"
#include "uefi/rng.h"
#include "uefi/tables.h"

namespace efistub {

namespace {

efi_status locate_rng(uint64_t* rng) {
    return call_boot_service(boot_service::locate_protocol, &rng_protocol_guid, nullptr,
                             efi_out{rng});
}

// GetRNG; a null algorithm asks for the firmware's default one.
efi_status get_rng(uint64_t rng, const efi_guid* algorithm, uint64_t size, void* buffer) {
    return call_protocol(rng, rng_get_rng, algorithm, size, buffer);
}

void warn_retaining_earlier_seed(const random_seed_record* earlier) {
    // No line end: the next message continues the line.
    if (earlier != nullptr)
        log_message(MESSAGE_WARNING("Retaining bootloader-supplied seed only"));
}

} // namespace

efi_status firmware_random_bytes(uint64_t size, void* buffer) {
    uint64_t rng = 0;
    const efi_status status = locate_rng(&rng);
    if (status != efi_success)
        return status;
    return get_rng(rng, nullptr, size, buffer);
}

efi_status install_random_seed_table() {
    uint64_t rng = 0;
    efi_status status = locate_rng(&rng);
    if (status != efi_success)
        return status;

    auto* earlier =
        reinterpret_cast<random_seed_record*>(find_configuration_table(random_seed_table_guid));
    const uint32_t kept =
        earlier != nullptr && earlier->seed_size <= kept_seed_limit ? earlier->seed_size : 0;

    const uint64_t record_size = sizeof(random_seed_record) + stub_seed_bytes + kept;
    uint64_t record_address = 0;
    status = call_boot_service(boot_service::allocate_pool, efi_memory_type::acpi_reclaim,
                               record_size, efi_out{&record_address});
    if (status != efi_success) {
        log_message(MESSAGE_WARNING("Failed to allocate memory for RNG seed.\n"));
        warn_retaining_earlier_seed(earlier);
        return status;
    }
    auto* record = reinterpret_cast<random_seed_record*>(record_address);

    status = get_rng(rng, &rng_algorithm_raw_guid, stub_seed_bytes, record->seed);
    if (status == efi_unsupported)
        status = get_rng(rng, nullptr, stub_seed_bytes, record->seed);
    if (status == efi_success) {
        // The new bytes first, the earlier ones unchanged behind them.
        record->seed_size = stub_seed_bytes + kept;
        if (kept != 0)
            boot::memcpy(record->seed + stub_seed_bytes, earlier->seed, kept);
        status = call_boot_service(boot_service::install_configuration_table,
                                   &random_seed_table_guid, record);
    }
    if (status != efi_success) {
        boot::fill_bytes(record, 0, record_size);
        free_pool(record);
        log_message(MESSAGE_WARNING("Failed to obtain seed from EFI_RNG_PROTOCOL\n"));
        warn_retaining_earlier_seed(earlier);
        return status;
    }

    if (kept != 0) {
        boot::fill_bytes(earlier->seed, 0, kept);
        free_pool(earlier);
    }
    return efi_success;
}

} // namespace efistub
