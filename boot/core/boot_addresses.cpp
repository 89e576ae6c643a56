#include "boot/core/boot_addresses.h"

#include "boot/arch/cpu.h"
#include "boot/core/console.h"
#include "boot/core/sections.h"

namespace boot {

namespace {

LOADER_KEPT_ACROSS_COPY uint32_t ignored_addresses = 0;

constexpr uint32_t cpuid_extended_maximum = 0x80000000;
constexpr uint32_t cpuid_address_sizes = 0x80000008;
constexpr uint32_t largest_physical_address_bits = 52;

// A 64-bit address is canonical when bits 63..47 are all equal; the loader never uses the upper
// half, and every physical address lies far below bit 47 anyway.
constexpr uint32_t canonical_bits = 47;

} // namespace

bool address_range_is_sound(uint64_t address, uint64_t size, uint32_t address_bits) {
    if (address_bits > canonical_bits)
        address_bits = canonical_bits;
    const uint64_t last_addressable = (uint64_t{1} << address_bits) - 1;
    const uint64_t last = size == 0 ? 0 : size - 1;
    return address <= last_addressable && last <= last_addressable - address;
}

uint32_t physical_address_bits() {
    if (arch::cpuid(cpuid_extended_maximum).eax < cpuid_address_sizes)
        return default_physical_address_bits;
    const uint32_t bits = arch::cpuid(cpuid_address_sizes).eax & 0xff;
    if (bits == 0 || bits > largest_physical_address_bits)
        return default_physical_address_bits;
    return bits;
}

bool boot_range_is_sound(uint64_t address, uint64_t size) {
    return address_range_is_sound(address, size, physical_address_bits());
}

void note_ignored_boot_address(ignored_boot_address which) {
    ignored_addresses |= static_cast<uint32_t>(which);
}

void warn_about_ignored_boot_addresses() {
    if (ignored_addresses & static_cast<uint32_t>(ignored_boot_address::command_line))
        print_warning("Command line address out of reach; booting without a command line");
    if (ignored_addresses & static_cast<uint32_t>(ignored_boot_address::setup_record))
        print_warning("Setup record address out of reach; ignoring it and the records after it");
    if (ignored_addresses & static_cast<uint32_t>(ignored_boot_address::confidential_blob))
        print_warning("Confidential computing blob address out of reach; ignoring it");
}

} // namespace boot
