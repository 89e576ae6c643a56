// The confidential-computing blob that SNP firmware or a boot loader hands over (AMD's SEV-SNP
// firmware ABI): it names the CPUID page. Only the fields the loader reads are named.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/core/firmware_data.h"

namespace boot {

struct confidential_blob {
    uint32_t magic;
    uint8_t unread_before_cpuid_page[0x14];
    uint64_t cpuid_page_address;
    uint32_t cpuid_page_length;
    uint32_t reserved;
};
static_assert(sizeof(confidential_blob) == 40);
static_assert(offsetof(confidential_blob, cpuid_page_address) == 0x18);
static_assert(offsetof(confidential_blob, cpuid_page_length) == 0x20);

inline constexpr uint32_t confidential_blob_magic = 0x45444d41; // "AMDE"
inline constexpr efistub::efi_guid confidential_blob_guid = {
    0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

} // namespace boot
