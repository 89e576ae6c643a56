// Protocols of devices for the simulated firmware (sim_uefi.h): a random source, PCI devices with
// option ROMs and Apple's device-properties protocol (the TPM is in sim_uefi_tcg2.h). Each is built
// at the firmware's width and installed on a handle of its own; the tests script its answers
// through the members here and read its calls from the firmware's call log by their names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/sim/sim_uefi.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace sim_uefi {

// EFI_RNG_PROTOCOL. GetRNG ("RNG.GetRNG") answers `answer(algorithm)`, the algorithm absent for
// the default one; on success it fills the buffer with `next_byte`, counting up.
struct rng_device {
    std::function<efistub::efi_status(std::optional<efistub::efi_guid> algorithm)> answer =
        [](std::optional<efistub::efi_guid>) { return efistub::efi_success; };
    uint8_t next_byte = 0x40;
};
// Returns the protocol's address; `device` must outlive the firmware's use of it.
uint64_t install_rng(firmware& fw, rng_device& device);

// EFI_PCI_IO_PROTOCOL with a ROM. Pci.Read ("PciIo.Pci.Read") of a 16-bit word at offset 0 or 2
// gives the identifiers, GetLocation ("PciIo.GetLocation") the location.
struct pci_device {
    uint16_t vendor = 0x8086;
    uint16_t device = 0x10d3;
    uint64_t segment = 0, bus = 0, slot = 3, function = 0;
    std::vector<uint8_t> rom = {}; // copied into firmware memory; empty: RomImage null
    std::optional<uint64_t> rom_size = std::nullopt; // RomSize when it is to differ from rom.size()
    efistub::efi_status vendor_read = efistub::efi_success;
    efistub::efi_status device_read = efistub::efi_success;
    efistub::efi_status location = efistub::efi_success;
};
// Returns the device's handle.
uint64_t install_pci_device(firmware& fw, const pci_device& device);

// Apple's device-properties protocol. GetAll ("AppleProperties.GetAll") follows `answer`,
// called with the buffer (0 for none) and the size the caller offers; by default it answers as
// the firmware does for `blob`.
struct apple_properties_device {
    uint64_t version = 0x10000;
    std::vector<uint8_t> blob;
    std::function<efistub::efi_status(uint64_t buffer, uint32_t& size)> answer;
};
uint64_t install_apple_properties(firmware& fw, apple_properties_device& device);

// Records the bytes of every pool buffer as FreePool receives it, so a test can see what the code
// left in memory it returned.
class freed_pool_watch {
  public:
    struct freed_buffer {
        uint64_t address;
        uint32_t type;
        std::vector<uint8_t> bytes; // the pool size asked for
    };
    explicit freed_pool_watch(firmware& fw);
    [[nodiscard]] const std::vector<freed_buffer>& freed() const { return *buffers; }

  private:
    std::shared_ptr<std::vector<freed_buffer>> buffers;
};

} // namespace sim_uefi
