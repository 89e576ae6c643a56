#include "efistub/handover/initrd.h"

#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "efistub/options/option_files.h"
#include "efistub/options/stub_options.h"
#include "efistub/options/tagged_event_measurement.h"
#include "uefi/files.h"

namespace efistub {

namespace {

constexpr firmware_member load_file2_load_file =
    EFI_MEMBER(efi_load_file2_protocol_record, load_file);

constexpr char16_t initrd_option[] = u"initrd=";
constexpr uint32_t initrd_option_bytes = sizeof initrd_option - sizeof(char16_t);
static_assert(initrd_option_bytes == 14);

struct loaded_initrd {
    uint64_t base = 0;
    uint64_t size = 0;
};

// The LoadFile2 protocol that offers the initrd on the vendor media path, and the rest of the
// path after the provider's node. EFI_NOT_FOUND: nobody offers one there.
efi_status find_initrd_provider(uint64_t& load_file2, uint64_t& path) {
    path = reinterpret_cast<uintptr_t>(&initrd_media_device_path);
    uint64_t handle = 0;
    const efi_status status =
        call_boot_service(boot_service::locate_device_path, &load_file2_protocol_guid,
                          efi_in_out{&path}, efi_out{&handle});
    if (status != efi_success)
        return status;
    return call_boot_service(boot_service::handle_protocol, handle, &load_file2_protocol_guid,
                             efi_out{&load_file2});
}

// The initrd from the provider that offers it. Every failure here is an error, EFI_NOT_FOUND
// included: an offered initrd is never left out silently.
efi_status load_from_provider(uint64_t load_file2, uint64_t path, uint64_t hard_limit,
                              loaded_initrd& initrd) {
    // `path` is the rest of the path after the provider's node: its end node.
    const auto load_file = [&](uint64_t* size, uint64_t buffer) {
        return call_protocol(load_file2, load_file2_load_file, path, false, efi_in_out{size},
                             buffer);
    };
    uint64_t size = 0;
    if (load_file(&size, 0) != efi_buffer_too_small)
        return efi_load_error;
    // An empty initrd needs no pages, and has nothing to load or measure.
    uint64_t base = 0;
    if (size != 0) {
        const efi_status status = allocate_pages_below(size, &base, hard_limit);
        if (status != efi_success)
            return status;
        uint64_t loaded = size;
        if (load_file(&loaded, base) != efi_success) {
            free_pages_range(size, base);
            return efi_load_error;
        }
    }
    log_message(MESSAGE_INFO("Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\n"));
    if (size != 0 && measure_tagged_event(base, size, measured_event::initrd) == efi_success) {
        log_message(MESSAGE_INFO("Measured initrd data into PCR 9\n"));
    }
    initrd = {base, size};
    return efi_success;
}

// The table the kernel finds the initrd by; on failure the initrd's pages are freed too.
efi_status install_initrd_table(const loaded_initrd& initrd, initrd_record** installed) {
    uint64_t buffer = 0;
    efi_status status = call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                          uint64_t{sizeof(initrd_record)}, efi_out{&buffer});
    if (status != efi_success) {
        free_pages_range(initrd.size, initrd.base);
        return status;
    }
    auto* record = reinterpret_cast<initrd_record*>(buffer);
    *record = {initrd.base, initrd.size};
    status = call_boot_service(boot_service::install_configuration_table,
                               &QUARN_EFI_INITRD_MEDIA_GUID, buffer);
    if (status != efi_success) {
        free_pool(buffer);
        free_pages_range(initrd.size, initrd.base);
        return status;
    }
    *installed = record;
    return efi_success;
}

efi_status report_failure(efi_status status) {
    log_message(MESSAGE_ERROR("Failed to load initrd: 0x%lx\n"), status);
    return status;
}

} // namespace

efi_status load_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_record** initrd) {
    if (efi_noinitrd != 0)
        return efi_success;

    loaded_initrd loaded;
    uint64_t load_file2 = 0;
    uint64_t path = 0;
    efi_status status = find_initrd_provider(load_file2, path);
    if (status == efi_success) {
        status = load_from_provider(load_file2, path, hard_limit, loaded);
    } else if (status == efi_not_found) {
        // Files named on the command line are read only by 64-bit firmware's file protocols.
        if (!firmware_64bit() || loaded_image == 0)
            return efi_success;
        status = load_files_from_option(loaded_image, initrd_option, initrd_option_bytes,
                                        soft_limit, hard_limit, &loaded.base, &loaded.size);
        if (status == efi_unsupported || status == efi_not_ready)
            return efi_success;
        if (status == efi_success)
            log_message(MESSAGE_INFO("Loaded initrd from command line option\n"));
    }
    if (status != efi_success)
        return report_failure(status);

    initrd_record* installed = nullptr;
    status = install_initrd_table(loaded, &installed);
    if (status != efi_success)
        return report_failure(status);
    if (initrd != nullptr)
        *initrd = installed;
    return efi_success;
}

} // namespace efistub
