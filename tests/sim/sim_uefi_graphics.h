// Display devices for the simulated firmware: a Graphics Output protocol over a table of modes
// (QueryMode hands out pool blocks that the caller must free, SetMode switches the mode record)
// and a UGA Draw device with one GetMode answer, each installed on its own handle.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/sim/sim_uefi.h"
#include "uefi/graphics.h"

namespace sim_uefi {

struct graphics_mode {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    efistub::efi_pixel_bitmask masks{};
    uint32_t pixels_per_scan_line = 0; // 0: the width
    bool query_fails = false;          // QueryMode of this number answers EFI_DEVICE_ERROR
    // Bytes of the information the firmware hands out for this mode (QueryMode's block and size,
    // SizeOfInfo while it is current): by default the whole record.
    uint32_t information_size = sizeof(efistub::efi_graphics_output_mode_information);
};

class graphics_output_device {
  public:
    // A protocol whose current mode is `current`, on a new handle (with the console-out device
    // GUID when `console_out`).
    graphics_output_device(firmware& fw, std::vector<graphics_mode> modes, uint32_t current,
                           bool console_out = false, uint64_t frame_buffer_base = 0x80000000);

    [[nodiscard]] uint64_t protocol() const { return protocol_address; }
    [[nodiscard]] uint64_t handle() const { return handle_address; }
    [[nodiscard]] uint64_t mode_record() const { return mode_address; }
    [[nodiscard]] uint32_t current_mode() const;
    // Mode numbers that SetMode was called with, in order.
    [[nodiscard]] const std::vector<uint32_t>& set_mode_calls() const { return set_modes; }
    bool set_mode_fails = false;

  private:
    void describe(uint32_t mode);

    firmware& fw;
    std::vector<graphics_mode> modes;
    uint64_t protocol_address = 0;
    uint64_t mode_address = 0;
    uint64_t info_address = 0;
    uint64_t handle_address = 0;
    std::vector<uint32_t> set_modes;
};

struct uga_answer {
    uint32_t width;
    uint32_t height;
    bool fails = false; // GetMode answers EFI_DEVICE_ERROR
};

// A UGA Draw protocol on a new handle, with a PCI I/O interface beside it when `on_pci`.
uint64_t add_uga_device(firmware& fw, uga_answer answer, bool on_pci);

} // namespace sim_uefi
