// The handles that carry a protocol, gathered into firmware pool memory, and the protocols on
// one handle.
#pragma once

#include <cstdint>

#include "uefi/guids.h"
#include "uefi/status.h"

namespace efistub {

struct handle_list {
    uint64_t buffer; // pool block (loader data)
    uint64_t count;
};

// LocateHandle(ByProtocol) without a buffer: the byte size of the list it reports, or 0 when it
// answers anything but EFI_BUFFER_TOO_SMALL.
[[nodiscard]] uint64_t handle_list_size(const efi_guid& protocol);

// LocateHandle(ByProtocol) into a new pool block of `size` bytes. On success the caller frees
// the list; its count is the handles the lookup wrote, never more than fit in `size`. A failed
// allocation or lookup is returned with nothing left allocated.
[[nodiscard]] efi_status locate_handle_list(const efi_guid& protocol, uint64_t size,
                                            handle_list* list);

// What a search for the handles of a protocol came to.
enum class handle_search : uint8_t {
    found,     // the list holds the handles; the caller frees it
    none,      // no handle carries the protocol
    failed,    // the firmware's size query or its lookup into the list failed
    no_memory, // no pool for the list
};

// LocateHandle(ByProtocol) without a buffer, then, for the size it reports, into a new pool block
// as locate_handle_list. `none` when the size query answers EFI_NOT_FOUND or success (there is
// nothing to list); nothing is left allocated unless the handles are found.
[[nodiscard]] handle_search find_handles(const efi_guid& protocol, handle_list* list);

[[nodiscard]] uint64_t handle_at(const handle_list& list, uint64_t index);

void free_handle_list(const handle_list& list);

// HandleProtocol: whether `handle` carries `protocol`, its interface (which a tag protocol leaves
// null) in *interface.
[[nodiscard]] bool handle_protocol(uint64_t handle, const efi_guid& protocol, uint64_t* interface);

} // namespace efistub
