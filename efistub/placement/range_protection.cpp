#include "efistub/placement/range_protection.h"

#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "uefi/dxe_services.h"
#include "uefi/memory_attribute.h"
#include "uefi/tables.h"

namespace efistub {

namespace {

efi_status protect_by_attribute_protocol(uint64_t start, uint64_t length) {
    efi_status status = call_protocol(efi_memory_attribute_protocol, memory_attribute_set,
                                      efi_u64{start}, efi_u64{length}, efi_u64{efi_memory_ro});
    if (status != efi_success) {
        log_message(MESSAGE_WARNING("Failed to set EFI_MEMORY_RO attribute\n"));
        return status;
    }
    status = call_protocol(efi_memory_attribute_protocol, memory_attribute_clear, efi_u64{start},
                           efi_u64{length}, efi_u64{efi_memory_xp});
    if (status != efi_success) {
        log_message(MESSAGE_WARNING("Failed to clear EFI_MEMORY_XP attribute\n"));
        return status;
    }
    return efi_success;
}

// The fields of a GCD memory-space descriptor the walk needs; both widths agree on their places.
struct memory_space_piece {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    uint32_t type;
};

bool get_memory_space_descriptor(uint64_t address, memory_space_piece* piece) {
    union {
        efi_gcd_memory_space_descriptor_record<x64> wide;
        efi_gcd_memory_space_descriptor_record<ia32> narrow;
    } descriptor{};
    if (call_table_service(efi_dxe_services_table,
                           static_cast<uint32_t>(dxe_service::get_memory_space_descriptor),
                           efi_u64{address}, &descriptor) != efi_success)
        return false;
    *piece = {descriptor.wide.base_address, descriptor.wide.length, descriptor.wide.attributes,
              descriptor.wide.gcd_memory_type};
    return true;
}

// Drops the protection of each system-memory piece in the range. Any failure ends the walk: the
// rest keeps the firmware's attributes.
void unprotect_by_dxe_services(uint64_t start, uint64_t end, uint64_t rounded_start,
                               uint64_t rounded_end) {
    for (uint64_t cursor = start; cursor < end;) {
        memory_space_piece piece{};
        if (!get_memory_space_descriptor(cursor, &piece))
            return;
        // A piece that does not reach past the cursor would be asked for again and again.
        if (piece.length == 0 || piece.base > ~piece.length)
            return;
        const uint64_t next = piece.base + piece.length;
        if (next <= cursor)
            return;
        const uint64_t unprotect_start = piece.base > rounded_start ? piece.base : rounded_start;
        const uint64_t unprotect_end = next < rounded_end ? next : rounded_end;
        // A descriptor that lies past the range (the firmware's answer for another address)
        // has nothing in it to unprotect.
        if (piece.type == static_cast<uint32_t>(efi_gcd_memory_type::system_memory) &&
            (piece.attributes & (efi_memory_ro | efi_memory_xp)) != 0 &&
            unprotect_start < unprotect_end) {
            const efi_status status = call_table_service(
                efi_dxe_services_table,
                static_cast<uint32_t>(dxe_service::set_memory_space_attributes),
                efi_u64{unprotect_start}, efi_u64{unprotect_end - unprotect_start},
                efi_u64{efi_memory_wb});
            if (status != efi_success) {
                log_message(
                    MESSAGE_WARNING("Unable to unprotect memory range [%08lx,%08lx]: %lx\n"),
                    unprotect_start, unprotect_end, status);
                return;
            }
        }
        cursor = next;
    }
}

} // namespace

efi_status make_range_executable(uint64_t start, uint64_t size) {
    const uint64_t rounded_start = start & ~(efi_page_size - 1);
    const uint64_t rounded_end = page_rounded(start + size);
    if (efi_memory_attribute_protocol != 0)
        return protect_by_attribute_protocol(rounded_start, rounded_end - rounded_start);
    if (efi_dxe_services_table != 0)
        unprotect_by_dxe_services(start, start + size, rounded_start, rounded_end);
    return efi_success;
}

} // namespace efistub
