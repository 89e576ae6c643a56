// A loader's initrd on the simulated firmware: EFI_LOAD_FILE2_PROTOCOL on a handle that
// LocateDevicePath finds for the initrd's vendor media path. LoadFile answers a call without a
// buffer, or with too small a one, with EFI_BUFFER_TOO_SMALL and the size; otherwise it copies
// the contents. Script `load_file()` for other answers.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/sim/sim_uefi.h"

namespace sim_uefi {

class initrd_load_file2 {
  public:
    initrd_load_file2(firmware& fw, std::vector<uint8_t> contents);

    [[nodiscard]] uint64_t handle() const { return provider_handle; }
    [[nodiscard]] routine_id load_file() const { return load_file_routine; }
    // The device path each LoadFile call was given.
    [[nodiscard]] const std::vector<uint64_t>& paths() const { return given_paths; }
    // Where LocateDevicePath left the caller's path: past the vendor node.
    [[nodiscard]] uint64_t remaining_path() const { return remaining; }

  private:
    std::vector<uint8_t> bytes;
    uint64_t provider_handle = 0;
    routine_id load_file_routine = 0;
    std::vector<uint64_t> given_paths;
    uint64_t remaining = 0;
};

} // namespace sim_uefi
