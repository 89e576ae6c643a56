/*
 * Simulates display devices whose state lives in firmware memory, where the code under test reads
 * it. The graphics output device keeps one mode record and one information block; describe()
 * rewrites both in place, first for the initial mode and then on each successful SetMode.
 * QueryMode instead copies a table entry into a fresh pool block. The graphics routines capture
 * the device object, which must therefore stay in place while they can be called; the UGA routine
 * carries its own copy of the answer.
 */
#include "tests/sim/sim_uefi_graphics.h"

#include <algorithm>
#include <cstring>

namespace sim_uefi {

using namespace efistub;

namespace {

efi_graphics_output_mode_information information(const graphics_mode& mode) {
    efi_graphics_output_mode_information info{};
    info.horizontal_resolution = mode.width;
    info.vertical_resolution = mode.height;
    info.pixel_format = mode.pixel_format;
    info.pixel_information = mode.masks;
    // A mode 800 wide with 0 here reports 800 pixels per line; with 832 it reports 832, a line
    // padded beyond the visible width.
    info.pixels_per_scan_line =
        mode.pixels_per_scan_line != 0 ? mode.pixels_per_scan_line : mode.width;
    return info;
}

} // namespace

graphics_output_device::graphics_output_device(firmware& firmware_,
                                               std::vector<graphics_mode> mode_table,
                                               uint32_t current, bool console_out,
                                               uint64_t frame_buffer_base)
    : fw(firmware_), modes(std::move(mode_table)) {
    // The last argument is the size of one pointer at the firmware's width, matching the mode
    // member that is set below, after the three functions.
    protocol_address = fw.new_function_record(
        "GOP.",
        {{"QueryMode", "pnpp",
          [this](const std::vector<uint64_t>& a) {
              const uint64_t number = a[1];
              if (number >= modes.size())
                  return efi_invalid_parameter;
              if (modes[number].query_fails)
                  return efi_device_error;
              // Each successful query allocates a new block, which belongs to the caller. If the
              // allocation fails, its status is passed on and the outputs stay untouched.
              uint64_t block = 0;
              const uint32_t size = modes[number].information_size;
              const efi_status status = fw.memory().allocate_pool(
                  uint32_t(efi_memory_type::boot_services_data), size, block);
              if (status != efi_success)
                  return status;
              const auto info = information(modes[number]);
              // Copies no more than the block holds when the mode announces a short size, and no
              // more than the structure when it announces a long one.
              std::memcpy(reinterpret_cast<void*>(block), &info,
                          std::min<size_t>(size, sizeof info));
              fw.write_uintn(a[2], size);
              fw.write_uintn(a[3], block);
              return efi_success;
          }},
         {"SetMode", "pn",
          [this](const std::vector<uint64_t>& a) {
              // Recorded before the failure checks, so rejected attempts count as well. A failed
              // call leaves the mode record as it was.
              set_modes.push_back(uint32_t(a[1]));
              if (set_mode_fails)
                  return efi_device_error;
              if (a[1] >= modes.size())
                  return efi_unsupported;
              describe(uint32_t(a[1]));
              return efi_success;
          }},
         {"Blt", "*", nullptr}},
        fw.is_64bit() ? 8 : 4);
    mode_address = fw.new_record<efi_graphics_output_protocol_mode_record>();
    // Allocated at full size whatever a mode's information_size says, because describe() copies
    // the whole structure and only the announced size varies.
    info_address = fw.allocate_firmware_memory(sizeof(efi_graphics_output_mode_information));
    fw.set_member(protocol_address, EFI_MEMBER(efi_graphics_output_protocol_record, mode),
                  mode_address);
    fw.set_member(mode_address, EFI_MEMBER(efi_graphics_output_protocol_mode_record, max_mode),
                  modes.size());
    fw.set_member(mode_address, EFI_MEMBER(efi_graphics_output_protocol_mode_record, info),
                  info_address);
    fw.set_member(mode_address,
                  EFI_MEMBER(efi_graphics_output_protocol_mode_record, frame_buffer_base),
                  frame_buffer_base);
    // Must come after both addresses are set, since describe() writes through them.
    describe(current);

    handle_address = fw.add_handle();
    fw.install_protocol(handle_address, graphics_output_protocol_guid, protocol_address);
    if (console_out)
        fw.install_protocol(handle_address, console_out_device_guid,
                            fw.allocate_firmware_memory(8));
}

void graphics_output_device::describe(uint32_t mode) {
    fw.set_member(mode_address, EFI_MEMBER(efi_graphics_output_protocol_mode_record, mode), mode);
    // SetMode filters such numbers out, but the constructor does not: a device can start with a
    // current mode outside its table, and then the information and the sizes are not filled in.
    if (mode >= modes.size())
        return;
    const auto info = information(modes[mode]);
    std::memcpy(reinterpret_cast<void*>(info_address), &info, sizeof info);
    fw.set_member(mode_address, EFI_MEMBER(efi_graphics_output_protocol_mode_record, size_of_info),
                  modes[mode].information_size);
    // Counts 4 bytes per pixel for every format and uses the scan line, not the visible width:
    // 1024 by 768 without padding gives 4096 * 768 = 3145728 bytes. Widening first keeps the
    // product in 64 bits.
    const uint64_t line_bytes = uint64_t{info.pixels_per_scan_line} * 4;
    fw.set_member(mode_address,
                  EFI_MEMBER(efi_graphics_output_protocol_mode_record, frame_buffer_size),
                  line_bytes * info.vertical_resolution);
}

uint32_t graphics_output_device::current_mode() const {
    // Read back from firmware memory, so it shows what a caller would see there.
    return uint32_t(
        fw.get_member(mode_address, EFI_MEMBER(efi_graphics_output_protocol_mode_record, mode)));
}

uint64_t add_uga_device(firmware& fw, uga_answer answer, bool on_pci) {
    const uint64_t protocol = fw.new_function_record(
        "UGA.", {{"GetMode", "ppppp",
                  [answer](const std::vector<uint64_t>& a) {
                      if (answer.fails)
                          return efi_device_error;
                      // The last two outputs are fixed. All four are 32-bit at either firmware
                      // width, hence the 4-byte copies.
                      const uint32_t values[4] = {answer.width, answer.height, 32, 60};
                      for (int i = 0; i < 4; ++i)
                          std::memcpy(reinterpret_cast<void*>(a[1 + i]), &values[i], 4);
                      return efi_success;
                  }},
                 {"SetMode", "pnnnn", nullptr},
                 {"Blt", "*", nullptr}});
    const uint64_t handle = fw.add_handle();
    fw.install_protocol(handle, uga_draw_protocol_guid, protocol);
    // Only the presence of the interface is simulated; no member of it is filled in here.
    if (on_pci)
        fw.install_protocol(handle, pci_io_protocol_guid, fw.allocate_firmware_memory(8));
    return handle;
}

} // namespace sim_uefi
