// LoadFile2, the simple file system and file protocols, and EFI_FILE_INFO (UEFI specification,
// chapter 13).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_load_file2_protocol_record { typename W::pointer load_file; };

// The Revision members are UINT64, so the functions after them start at offset 8 in both widths:
// name them with EFI_MEMBER rather than by index.
template <class W> struct efi_simple_file_system_protocol_record {
    uint64_t revision;
    typename W::pointer open_volume;
};

template <class W> struct efi_file_protocol_record {
    using pointer = typename W::pointer;
    uint64_t revision;
    pointer open;
    pointer close;
    pointer delete_file;
    pointer read;
    pointer write;
    pointer get_position;
    pointer set_position;
    pointer get_info;
    pointer set_info;
    pointer flush;
};

inline constexpr uint64_t efi_file_mode_read = 1;

struct efi_time {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t pad1;
    uint32_t nanosecond;
    int16_t time_zone;
    uint8_t daylight;
    uint8_t pad2;
};

// The fixed part; the NUL-terminated UTF-16 file name follows at offset 80.
struct efi_file_info {
    uint64_t size;
    uint64_t file_size;
    uint64_t physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    uint64_t attribute;
};

inline constexpr firmware_member file_system_open_volume =
    EFI_MEMBER(efi_simple_file_system_protocol_record, open_volume);
inline constexpr firmware_member file_open = EFI_MEMBER(efi_file_protocol_record, open);
inline constexpr firmware_member file_close = EFI_MEMBER(efi_file_protocol_record, close);
inline constexpr firmware_member file_read = EFI_MEMBER(efi_file_protocol_record, read);
inline constexpr firmware_member file_set_position =
    EFI_MEMBER(efi_file_protocol_record, set_position);
inline constexpr firmware_member file_get_info = EFI_MEMBER(efi_file_protocol_record, get_info);

static_assert(sizeof(efi_load_file2_protocol_record<x64>) == 8);
static_assert(sizeof(efi_load_file2_protocol_record<ia32>) == 4);
static_assert(sizeof(efi_simple_file_system_protocol_record<x64>) == 16);
static_assert(sizeof(efi_simple_file_system_protocol_record<ia32>) == 16);
static_assert(file_system_open_volume.x64_offset == 8 && file_system_open_volume.ia32_offset == 8);
static_assert(sizeof(efi_file_protocol_record<x64>) == 88);
static_assert(offsetof(efi_file_protocol_record<x64>, open) == 8);
static_assert(offsetof(efi_file_protocol_record<x64>, close) == 16);
static_assert(offsetof(efi_file_protocol_record<x64>, read) == 32);
static_assert(offsetof(efi_file_protocol_record<x64>, set_position) == 56);
static_assert(offsetof(efi_file_protocol_record<x64>, get_info) == 64);
static_assert(sizeof(efi_file_protocol_record<ia32>) == 48);
static_assert(offsetof(efi_file_protocol_record<ia32>, open) == 8);
static_assert(offsetof(efi_file_protocol_record<ia32>, close) == 12);
static_assert(offsetof(efi_file_protocol_record<ia32>, read) == 20);
static_assert(offsetof(efi_file_protocol_record<ia32>, set_position) == 32);
static_assert(offsetof(efi_file_protocol_record<ia32>, get_info) == 36);
static_assert(sizeof(efi_time) == 16);
static_assert(sizeof(efi_file_info) == 80);
static_assert(offsetof(efi_file_info, file_size) == 8);
static_assert(offsetof(efi_file_info, create_time) == 24);
static_assert(offsetof(efi_file_info, attribute) == 72);

} // namespace efistub
