// EFI_RNG_PROTOCOL (UEFI specification, 37.5).
#pragma once

#include <cstdint>

#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_rng_protocol_record {
    typename W::pointer get_info;
    typename W::pointer get_rng;
};

enum rng_member : uint32_t {
    rng_get_info,
    rng_get_rng,
};

static_assert(sizeof(efi_rng_protocol_record<x64>) == 16);
static_assert(sizeof(efi_rng_protocol_record<ia32>) == 8);

} // namespace efistub
