// EFI_MEMORY_ATTRIBUTE_PROTOCOL (UEFI specification 2.10, 7.7).
#pragma once

#include <cstdint>

#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_memory_attribute_protocol_record {
    typename W::pointer get_memory_attributes;
    typename W::pointer set_memory_attributes;
    typename W::pointer clear_memory_attributes;
};

enum memory_attribute_member : uint32_t {
    memory_attribute_get,
    memory_attribute_set,
    memory_attribute_clear,
};

static_assert(sizeof(efi_memory_attribute_protocol_record<x64>) == 24);
static_assert(sizeof(efi_memory_attribute_protocol_record<ia32>) == 12);

} // namespace efistub
