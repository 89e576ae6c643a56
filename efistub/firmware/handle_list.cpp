#include "efistub/firmware/handle_list.h"

#include "efistub/firmware/firmware_call.h"

namespace efistub {

namespace {

efi_status locate_handles(const efi_guid& protocol, uint64_t* size, uint64_t buffer) {
    return call_boot_service(boot_service::locate_handle, efi_locate_search_type::by_protocol,
                             &protocol, nullptr, efi_in_out{size}, buffer);
}

// LocateHandle into a new pool block of `size` bytes, saying which step failed.
handle_search gather_handles(const efi_guid& protocol, uint64_t size, handle_list* list,
                             efi_status* status) {
    uint64_t buffer = 0;
    *status = call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data, size,
                                efi_out{&buffer});
    if (*status != efi_success)
        return handle_search::no_memory;
    uint64_t written = size;
    *status = locate_handles(protocol, &written, buffer);
    if (*status != efi_success) {
        free_handle_list({buffer, 0});
        return handle_search::failed;
    }
    // Handles may have gone since the size was asked: only those written count.
    list->buffer = buffer;
    list->count = (written < size ? written : size) / firmware_pointer_size();
    return handle_search::found;
}

} // namespace

uint64_t handle_list_size(const efi_guid& protocol) {
    uint64_t size = 0;
    return locate_handles(protocol, &size, 0) == efi_buffer_too_small ? size : 0;
}

efi_status locate_handle_list(const efi_guid& protocol, uint64_t size, handle_list* list) {
    efi_status status = efi_success;
    static_cast<void>(gather_handles(protocol, size, list, &status));
    return status;
}

handle_search find_handles(const efi_guid& protocol, handle_list* list) {
    uint64_t size = 0;
    const efi_status query = locate_handles(protocol, &size, 0);
    if (query == efi_not_found || query == efi_success)
        return handle_search::none;
    if (query != efi_buffer_too_small)
        return handle_search::failed;
    efi_status status = efi_success;
    return gather_handles(protocol, size, list, &status);
}

uint64_t handle_at(const handle_list& list, uint64_t index) {
    return read_pointer_sized(list.buffer + index * firmware_pointer_size());
}

void free_handle_list(const handle_list& list) {
    free_pool(list.buffer);
}

bool handle_protocol(uint64_t handle, const efi_guid& protocol, uint64_t* interface) {
    return call_boot_service(boot_service::handle_protocol, handle, &protocol,
                             efi_out{interface}) == efi_success;
}

} // namespace efistub
