#include "tests/fuzz/fuzz_firmware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "boot/arch/cpu.h"
#include "boot/core/console.h"
#include "efistub/messages/messages.h"
#include "tests/sim/sim_physical_memory.h"

// The loader console, which the UEFI roads never start.
void boot::print_warning(const char*) {}

// A processor whose physical-address width covers the host's addresses (user space lies below
// 2^47), so that the stub's reach checks pass the simulated firmware's memory; no other leaf.
arch::cpuid_result arch::cpuid(uint32_t leaf, uint32_t) {
    constexpr uint32_t address_sizes = 0x80000008;
    if (leaf == 0x80000000)
        return {address_sizes, 0, 0, 0};
    if (leaf == address_sizes)
        return {0x302f, 0, 0, 0};
    return {};
}

namespace fuzz {

namespace {

// Large enough for the biggest block a target asks for (a 16 MiB option ROM and its copy).
constexpr uint64_t arena_bytes = 48ull << 20;

sim_uefi::firmware& the_firmware() {
    static sim_uefi::firmware* fw = [] {
        // A failed expectation of the simulation outside any test: crash on it.
        GTEST_FLAG_SET(break_on_failure, true);
        return new sim_uefi::firmware;
    }();
    return *fw;
}

} // namespace

sim_uefi::firmware& fresh_firmware(bool wide) {
    sim_uefi::firmware& fw = the_firmware();
    if (wide)
        fw.use_x64(arena_bytes);
    else
        fw.use_ia32(arena_bytes);
    // The stub runs on the firmware's identity map.
    sim::physical_memory().identity_outside_ranges = true;
    efistub::log_level = 7;
    return fw;
}

void script_handle_lookups(sim_uefi::firmware& fw, uint8_t calls, efistub::efi_status status,
                           uint64_t size) {
    const uint64_t written = fw.is_64bit() ? size : static_cast<uint32_t>(size);
    fw.script_call(efistub::boot_service::locate_handle,
                   [&fw, calls, status, written](const sim_uefi::call& c) {
                       if (c.ordinal > 8 || (calls & (1u << (c.ordinal - 1))) == 0)
                           return std::optional<efistub::efi_status>();
                       fw.write_uintn(c.arguments[3], written);
                       return std::optional<efistub::efi_status>(status);
                   });
}

} // namespace fuzz
