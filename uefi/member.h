// Where a member of a firmware record lies in each width, so code that reads a record or calls
// one of its functions names the member once and the call layer picks the offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/width.h"

namespace efistub {

struct firmware_member {
    uint16_t x64_offset;
    uint16_t ia32_offset;
    uint8_t x64_size;
    uint8_t ia32_size;
};

} // namespace efistub

// EFI_MEMBER(efi_loaded_image_protocol_record, load_options) -- `record` is a template over the
// width; `member` may name a nested member ("pci.read").
#define EFI_MEMBER(record, member)                                                                 \
    (::efistub::firmware_member{offsetof(record<::efistub::x64>, member),                          \
                                offsetof(record<::efistub::ia32>, member),                         \
                                sizeof(static_cast<record<::efistub::x64>*>(nullptr)->member),     \
                                sizeof(static_cast<record<::efistub::ia32>*>(nullptr)->member)})
