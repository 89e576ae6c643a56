// Apple firmware's device-properties protocol: a version word, then four functions, of which the
// stub calls only the last, GetAll(protocol, buffer or null, in/out u32 size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

template <class W> struct apple_device_properties_protocol_record {
    using pointer = typename W::pointer;
    typename W::uintn version;
    pointer get_device;
    pointer set_device;
    pointer del_device;
    pointer get_all;
};

inline constexpr uint64_t apple_device_properties_version = 0x10000;

inline constexpr firmware_member apple_properties_version =
    EFI_MEMBER(apple_device_properties_protocol_record, version);
inline constexpr firmware_member apple_properties_get_all =
    EFI_MEMBER(apple_device_properties_protocol_record, get_all);

static_assert(sizeof(apple_device_properties_protocol_record<x64>) == 40);
static_assert(offsetof(apple_device_properties_protocol_record<x64>, get_all) == 32);
static_assert(sizeof(apple_device_properties_protocol_record<ia32>) == 20);
static_assert(offsetof(apple_device_properties_protocol_record<ia32>, get_all) == 16);
static_assert(apple_properties_version.x64_size == 8 && apple_properties_version.ia32_size == 4);

} // namespace efistub
