// EFI_PCI_IO_PROTOCOL (UEFI specification, 14.4), with names only for the members the stub uses;
// the others keep their places.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

template <class W> struct efi_pci_io_access_record {
    typename W::pointer read;
    typename W::pointer write;
};

template <class W> struct efi_pci_io_protocol_record {
    using pointer = typename W::pointer;
    pointer poll_mem;
    pointer poll_io;
    efi_pci_io_access_record<W> mem;
    efi_pci_io_access_record<W> io;
    efi_pci_io_access_record<W> pci; // configuration space
    pointer copy_mem;
    pointer map;
    pointer unmap;
    pointer allocate_buffer;
    pointer free_buffer;
    pointer flush;
    pointer get_location;
    pointer attributes;
    pointer get_bar_attributes;
    pointer set_bar_attributes;
    uint64_t rom_size;
    pointer rom_image;
};

enum efi_pci_io_width : uint32_t {
    efi_pci_io_width_uint8,
    efi_pci_io_width_uint16,
    efi_pci_io_width_uint32,
    efi_pci_io_width_uint64,
};

inline constexpr firmware_member pci_io_pci_read = EFI_MEMBER(efi_pci_io_protocol_record, pci.read);
inline constexpr firmware_member pci_io_pci_write =
    EFI_MEMBER(efi_pci_io_protocol_record, pci.write);
inline constexpr firmware_member pci_io_get_location =
    EFI_MEMBER(efi_pci_io_protocol_record, get_location);
inline constexpr firmware_member pci_io_rom_size = EFI_MEMBER(efi_pci_io_protocol_record, rom_size);
inline constexpr firmware_member pci_io_rom_image =
    EFI_MEMBER(efi_pci_io_protocol_record, rom_image);

static_assert(offsetof(efi_pci_io_protocol_record<x64>, pci.read) == 48);
static_assert(offsetof(efi_pci_io_protocol_record<x64>, pci.write) == 56);
static_assert(offsetof(efi_pci_io_protocol_record<x64>, get_location) == 112);
static_assert(offsetof(efi_pci_io_protocol_record<x64>, rom_size) == 144);
static_assert(offsetof(efi_pci_io_protocol_record<x64>, rom_image) == 152);
static_assert(sizeof(efi_pci_io_protocol_record<x64>) == 160);
static_assert(offsetof(efi_pci_io_protocol_record<ia32>, pci.read) == 24);
static_assert(offsetof(efi_pci_io_protocol_record<ia32>, pci.write) == 28);
static_assert(offsetof(efi_pci_io_protocol_record<ia32>, get_location) == 56);
static_assert(offsetof(efi_pci_io_protocol_record<ia32>, rom_size) == 72);
static_assert(offsetof(efi_pci_io_protocol_record<ia32>, rom_image) == 80);
static_assert(sizeof(efi_pci_io_protocol_record<ia32>) == 88);
static_assert(pci_io_rom_size.x64_size == 8 && pci_io_rom_size.ia32_size == 8);

} // namespace efistub
