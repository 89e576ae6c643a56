// A volume on the simulated firmware: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on the loaded image's device
// handle, whose root opens the files added here by their exact path. Open, Close, Read and
// GetInfo keep count, so tests see every file closed and every Read's size; script the routines
// (open(), read() ...) for failures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/sim_uefi.h"

namespace sim_uefi {

class file_volume {
  public:
    // Installs the volume on a new handle and makes it the loaded image's DeviceHandle.
    explicit file_volume(firmware& fw);

    void add_file(const std::u16string& path, std::vector<uint8_t> contents);

    [[nodiscard]] uint64_t device_handle() const { return device; }
    [[nodiscard]] routine_id open_volume() const { return routines.open_volume; }
    [[nodiscard]] routine_id open() const { return routines.open; }
    [[nodiscard]] routine_id read() const { return routines.read; }
    [[nodiscard]] routine_id get_info() const { return routines.get_info; }
    [[nodiscard]] routine_id close() const { return routines.close; }

    // The paths Open was asked for, in order.
    [[nodiscard]] const std::vector<std::u16string>& opened_paths() const { return opened; }
    // The sizes each Read was asked for, in order.
    [[nodiscard]] const std::vector<uint64_t>& read_sizes() const { return reads; }
    // Files (the root included) opened and not closed yet.
    [[nodiscard]] size_t open_count() const { return open_records.size(); }
    // What a Read of a file answers once this many bytes of it have been read: success and
    // nothing read (a firmware that makes no progress).
    uint64_t stall_after = ~uint64_t{0};

  private:
    struct open_file {
        const std::vector<uint8_t>* contents; // null for the root
        std::u16string path;
        uint64_t position = 0;
    };
    [[nodiscard]] uint64_t new_file_record(open_file file);

    firmware& fw;
    uint64_t device = 0;
    struct {
        routine_id open_volume, open, close, read, get_info;
    } routines{};
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::map<uint64_t, open_file> open_records;
    std::vector<std::u16string> opened;
    std::vector<uint64_t> reads;
};

} // namespace sim_uefi
