// The DXE services table and the GCD memory-space descriptor (UEFI Platform Initialization
// specification, volume 2, chapters 7 and 9).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/tables.h"
#include "uefi/width.h"

namespace efistub {

// Index of each service's function pointer after the table header.
enum class dxe_service : uint32_t {
    add_memory_space,
    allocate_memory_space,
    free_memory_space,
    remove_memory_space,
    get_memory_space_descriptor,
    set_memory_space_attributes,
    get_memory_space_map,
    add_io_space,
    allocate_io_space,
    free_io_space,
    remove_io_space,
    get_io_space_descriptor,
    get_io_space_map,
    dispatch,
    schedule,
    trust,
    process_firmware_volume,
    set_memory_space_capabilities,
};
inline constexpr uint32_t dxe_service_count =
    uint32_t(dxe_service::set_memory_space_capabilities) + 1;

template <class W> using efi_dxe_services_record = efi_services_table_record<W, dxe_service_count>;

inline constexpr uint64_t dxe_services_signature = 0x565245535f455844; // "DXE_SERV"

enum class efi_gcd_memory_type : uint32_t {
    non_existent,
    reserved,
    system_memory,
    memory_mapped_io,
    persistent,
    more_reliable,
};

template <class W> struct efi_gcd_memory_space_descriptor_record {
    uint64_t base_address;
    uint64_t length;
    uint64_t capabilities;
    uint64_t attributes;
    uint32_t gcd_memory_type;
    typename W::pointer image_handle;
    typename W::pointer device_handle;
};

static_assert(sizeof(efi_dxe_services_record<x64>) == 24 + 18 * 8);
static_assert(service_offset<x64>(uint32_t(dxe_service::get_memory_space_descriptor)) == 0x38);
static_assert(service_offset<ia32>(uint32_t(dxe_service::set_memory_space_attributes)) == 0x2C);
static_assert(sizeof(efi_gcd_memory_space_descriptor_record<x64>) == 56);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<x64>, attributes) == 24);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<x64>, gcd_memory_type) == 32);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<x64>, image_handle) == 40);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<x64>, device_handle) == 48);
static_assert(sizeof(efi_gcd_memory_space_descriptor_record<ia32>) == 48);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<ia32>, gcd_memory_type) == 32);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<ia32>, image_handle) == 36);
static_assert(offsetof(efi_gcd_memory_space_descriptor_record<ia32>, device_handle) == 40);

} // namespace efistub
