// The initrd: offered by a loader through EFI_LOAD_FILE2_PROTOCOL on a fixed vendor media device
// path, or read from the files "initrd=" names in the load options; published to the kernel as a
// configuration table.
#pragma once

#include <cstdint>

#include "uefi/device_path.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace efistub {

// The configuration table under QUARN_EFI_INITRD_MEDIA_GUID: where the initrd lies.
struct initrd_record {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_record) == 16);

struct [[gnu::packed]] initrd_media_path {
    efi_vendor_media_device_path vendor;
    efi_device_path_node end;
};
static_assert(sizeof(initrd_media_path) == 24);

// The vendor media node of QUARN_EFI_INITRD_MEDIA_GUID, then the end of the path.
inline constexpr initrd_media_path initrd_media_device_path{
    {{device_path_type_media, device_path_subtype_media_vendor, {20, 0}},
     QUARN_EFI_INITRD_MEDIA_GUID},
    {device_path_type_end, device_path_subtype_end_entire, {4, 0}}};

// Loads the initrd, unless "noinitrd" was given: first through the device path (any limit up to
// `hard_limit`, measured into PCR 9), else, on 64-bit firmware with a loaded image, from the
// "initrd=" files (below `soft_limit` where possible, not measured). Then installs its
// initrd_record, which goes to *initrd.
// - efi_success with *initrd set: an initrd (possibly empty) was loaded and the table installed;
// - efi_success with *initrd unchanged: there is no initrd;
// - any other status: the failure, already reported; nothing of it stays allocated.
[[nodiscard]] efi_status load_initrd(uint64_t loaded_image, uint64_t soft_limit,
                                     uint64_t hard_limit, initrd_record** initrd);

} // namespace efistub
