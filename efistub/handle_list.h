// The handles that carry a protocol, gathered into firmware pool memory, and the protocols on
// one handle.
#pragma once

#include <cstdint>

#include "efistub/uefi/guids.h"
#include "efistub/uefi/status.h"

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

[[nodiscard]] uint64_t handle_at(const handle_list& list, uint64_t index);

void free_handle_list(const handle_list& list);

// HandleProtocol: whether `handle` carries `protocol`, its interface (which a tag protocol leaves
// null) in *interface.
[[nodiscard]] bool handle_protocol(uint64_t handle, const efi_guid& protocol, uint64_t* interface);

} // namespace efistub
