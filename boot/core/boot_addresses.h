// Addresses that a boot loader, the firmware or the user hands over (the command line, the
// setup-record list, the "acpi_rsdp=" value, the ACPI tables, the confidential-computing blob
// and its CPUID page) are checked before anything
// touches them: a range the processor cannot address would fault before any handler could report
// it. One that fails counts as absent, and the loader says so once its console is up.
#pragma once

#include <cstdint>

namespace boot {

// Physical-address width used when the processor does not report one (CPUID 0x80000008 absent).
inline constexpr uint32_t default_physical_address_bits = 36;

// Whether [address, address + size) can be touched at all: canonical, within `address_bits` of
// physical address, and not wrapping past the top of the address space. A size of 0 counts as 1.
[[nodiscard]] bool address_range_is_sound(uint64_t address, uint64_t size, uint32_t address_bits);

// The processor's physical-address width, from CPUID 0x80000008.
[[nodiscard]] uint32_t physical_address_bits();

// address_range_is_sound with the processor's width.
[[nodiscard]] bool boot_range_is_sound(uint64_t address, uint64_t size);

// What was dropped, one bit each; kept across the self-copy, since the paging-depth choice
// already reads the command line before it.
enum class ignored_boot_address : uint32_t {
    command_line = 1u << 0,
    setup_record = 1u << 1,
    confidential_blob = 1u << 2,
};

void note_ignored_boot_address(ignored_boot_address which);

// Prints one warning for each kind of address that was dropped. Called once the console is up.
void warn_about_ignored_boot_addresses();

} // namespace boot
