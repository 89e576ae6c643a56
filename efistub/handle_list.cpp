#include "efistub/handle_list.h"

#include "efistub/firmware_call.h"

namespace efistub {

namespace {

efi_status locate_handles(const efi_guid& protocol, uint64_t* size, uint64_t buffer) {
    return call_boot_service(boot_service::locate_handle, efi_locate_search_type::by_protocol,
                             &protocol, nullptr, efi_in_out{size}, buffer);
}

} // namespace

uint64_t handle_list_size(const efi_guid& protocol) {
    uint64_t size = 0;
    return locate_handles(protocol, &size, 0) == efi_buffer_too_small ? size : 0;
}

efi_status locate_handle_list(const efi_guid& protocol, uint64_t size, handle_list* list) {
    uint64_t buffer = 0;
    efi_status status = call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                          size, efi_out{&buffer});
    if (status != efi_success)
        return status;
    uint64_t written = size;
    status = locate_handles(protocol, &written, buffer);
    if (status != efi_success) {
        free_handle_list({buffer, 0});
        return status;
    }
    // Handles may have gone since the size was asked: only those written count.
    list->buffer = buffer;
    list->count = (written < size ? written : size) / firmware_pointer_size();
    return efi_success;
}

uint64_t handle_at(const handle_list& list, uint64_t index) {
    return read_pointer_sized(list.buffer + index * firmware_pointer_size());
}

void free_handle_list(const handle_list& list) {
    static_cast<void>(call_boot_service(boot_service::free_pool, list.buffer));
}

bool handle_protocol(uint64_t handle, const efi_guid& protocol, uint64_t* interface) {
    return call_boot_service(boot_service::handle_protocol, handle, &protocol,
                             efi_out{interface}) == efi_success;
}

} // namespace efistub
