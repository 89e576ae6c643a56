#include "efistub/services/pci_bus_master.h"

#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/handle_list.h"
#include "efistub/messages/messages.h"
#include "uefi/guids.h"
#include "uefi/pci_io.h"

namespace efistub {

namespace {

constexpr uint32_t class_word_offset = 0x0A;
constexpr uint32_t command_offset = 0x04;
constexpr uint16_t vga_controller_class = 0x0300;
constexpr uint16_t pci_bridge_class = 0x0604;
constexpr uint16_t bus_master_enable = 0x4;

constexpr char locate_failed[] = MESSAGE_ERROR("Failed to locate PCI I/O handles'\n");

// The handle's PCI I/O interface, or 0.
uint64_t pci_io_of(uint64_t handle) {
    uint64_t interface = 0;
    return handle_protocol(handle, pci_io_protocol_guid, &interface) ? interface : 0;
}

efi_status read_config_word(uint64_t pci_io, uint32_t offset, uint16_t* value) {
    return call_protocol(pci_io, pci_io_pci_read, efi_pci_io_width_uint16, offset, uint64_t{1},
                         value);
}

// Drivers of devices beyond bus 0 may run DMA into memory the kernel takes over; the display
// keeps its driver so the console stays.
void disconnect_device(uint64_t handle) {
    const uint64_t pci_io = pci_io_of(handle);
    if (pci_io == 0)
        return;
    uint64_t segment = 0;
    uint64_t bus = 0;
    uint64_t device = 0;
    uint64_t function = 0;
    if (call_protocol(pci_io, pci_io_get_location, efi_out{&segment}, efi_out{&bus},
                      efi_out{&device}, efi_out{&function}) != efi_success ||
        bus == 0)
        return;
    uint16_t class_word = 0;
    if (read_config_word(pci_io, class_word_offset, &class_word) != efi_success ||
        class_word == vga_controller_class)
        return;
    static_cast<void>(
        call_boot_service(boot_service::disconnect_controller, handle, nullptr, nullptr));
}

// A bridge without bus mastering forwards no DMA of the devices behind it.
void stop_bridge_bus_mastering(uint64_t handle) {
    const uint64_t pci_io = pci_io_of(handle);
    if (pci_io == 0)
        return;
    uint16_t class_word = 0;
    if (read_config_word(pci_io, class_word_offset, &class_word) != efi_success ||
        class_word != pci_bridge_class)
        return;
    uint16_t command = 0;
    if (read_config_word(pci_io, command_offset, &command) != efi_success ||
        (command & bus_master_enable) == 0)
        return;
    command = static_cast<uint16_t>(command & ~bus_master_enable);
    if (call_protocol(pci_io, pci_io_pci_write, efi_pci_io_width_uint16, command_offset,
                      uint64_t{1}, &command) != efi_success)
        log_message(MESSAGE_ERROR("Failed to disable PCI busmastering\n"));
}

} // namespace

void disable_pci_bus_mastering() {
    handle_list handles;
    switch (find_handles(pci_io_protocol_guid, &handles)) {
    case handle_search::none:
        return;
    case handle_search::failed:
        log_message(locate_failed);
        return;
    case handle_search::no_memory:
        log_message(MESSAGE_ERROR("Failed to allocate memory for 'pci_handle'\n"));
        return;
    case handle_search::found:
        break;
    }
    for (uint64_t i = 0; i < handles.count; ++i)
        disconnect_device(handle_at(handles, i));
    for (uint64_t i = 0; i < handles.count; ++i)
        stop_bridge_bus_mastering(handle_at(handles, i));
    free_handle_list(handles);
}

} // namespace efistub
