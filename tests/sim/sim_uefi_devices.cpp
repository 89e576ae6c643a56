/*
 * Puts protocol records with scripted answers into the simulated firmware and watches its pool
 * frees. An installer creates a record, binds lambdas as its routines and installs it on a new
 * handle; a later firmware call reaches the lambda with its arguments in a vector, a[0] being the
 * protocol itself. The random source and the property device are captured by reference, so a test
 * can change them between calls, while the PCI device is copied at installation.
 */
#include "tests/sim/sim_uefi_devices.h"

#include <cstring>

#include "uefi/apple_properties.h"
#include "uefi/pci_io.h"
#include "uefi/rng.h"

namespace sim_uefi {

using namespace efistub;

uint64_t install_rng(firmware& fw, rng_device& device) {
    auto get_rng = [&device](const std::vector<uint64_t>& a) {
        std::optional<efi_guid> algorithm;
        if (a[1] != 0)
            algorithm = guid_at(a[1]);
        // A failing answer leaves both the buffer and the counter alone. The counter runs on
        // across calls and wraps after 0xff: starting at 0x40, a 4-byte request gets 0x40 to 0x43
        // and the next one begins at 0x44.
        const efi_status status = device.answer(algorithm);
        if (status == efi_success)
            for (uint64_t i = 0; i < a[2]; ++i)
                reinterpret_cast<uint8_t*>(a[3])[i] = device.next_byte++;
        return status;
    };
    const uint64_t record =
        fw.new_function_record("RNG.", {{"GetInfo", "ppp", nullptr}, {"GetRNG", "ppnp", get_rng}});
    fw.install_protocol(fw.add_handle(), rng_protocol_guid, record);
    return record;
}

uint64_t install_pci_device(firmware& fw, const pci_device& device) {
    const uint64_t record = fw.new_record<efi_pci_io_protocol_record>();
    uint64_t rom_image = 0;
    if (!device.rom.empty()) {
        // ROMs up to 16 MiB: from the arena's pages, not from the firmware's small region.
        uint64_t address = 0;
        // Rounds up to whole pages: 4096 bytes take one page, 4097 take two.
        const uint64_t pages = (device.rom.size() + 4095) / 4096;
        if (fw.memory().allocate_pages(efi_allocate_type::any_pages,
                                       uint32_t(efi_memory_type::boot_services_data), pages,
                                       address) != efi_success)
            throw std::runtime_error("no memory for a simulated option ROM");
        std::memcpy(reinterpret_cast<void*>(address), device.rom.data(), device.rom.size());
        rom_image = address;
    }
    // An override changes only the size reported, not the bytes copied above, so the two can be
    // made to disagree.
    fw.set_member(record, pci_io_rom_size, device.rom_size.value_or(device.rom.size()));
    fw.set_member(record, pci_io_rom_image, rom_image);

    auto read = [device](const std::vector<uint64_t>& a) {
        if (a[1] != efi_pci_io_width_uint16 || a[3] != 1 || (a[2] != 0 && a[2] != 2))
            return efi_invalid_parameter;
        // Each word has its own status, so the vendor read can succeed and the device read after
        // it fail.
        const efi_status status = a[2] == 0 ? device.vendor_read : device.device_read;
        if (status == efi_success) {
            const uint16_t value = a[2] == 0 ? device.vendor : device.device;
            std::memcpy(reinterpret_cast<void*>(a[4]), &value, 2);
        }
        return status;
    };
    auto get_location = [&fw, device](const std::vector<uint64_t>& a) {
        // On failure the four outputs keep whatever the caller had in them.
        if (device.location == efi_success) {
            fw.write_uintn(a[1], device.segment);
            fw.write_uintn(a[2], device.bus);
            fw.write_uintn(a[3], device.slot);
            fw.write_uintn(a[4], device.function);
        }
        return device.location;
    };
    fw.set_member(record, pci_io_pci_read,
                  fw.routine_address(fw.add_routine("PciIo.Pci.Read", "pnnnp", read)));
    fw.set_member(record, pci_io_get_location,
                  fw.routine_address(fw.add_routine("PciIo.GetLocation", "ppppp", get_location)));
    const uint64_t handle = fw.add_handle();
    fw.install_protocol(handle, pci_io_protocol_guid, record);
    return handle;
}

uint64_t install_apple_properties(firmware& fw, apple_properties_device& device) {
    const uint64_t record = fw.new_record<apple_device_properties_protocol_record>();
    fw.set_member(record, apple_properties_version, device.version);
    auto get_all = [&device](const std::vector<uint64_t>& a) {
        // The size is a 32-bit value at both firmware widths, so it is accessed directly and not
        // through write_uintn.
        auto* size = reinterpret_cast<uint32_t*>(a[2]);
        if (device.answer)
            return device.answer(a[1], *size);
        const auto needed = static_cast<uint32_t>(device.blob.size());
        // The offer is saved before the needed size overwrites it. With a 100-byte blob and an
        // offer of 40, the caller gets buffer-too-small and reads back 100 for its retry. A null
        // buffer gets that status even when the blob is empty.
        const uint32_t offered = *size;
        *size = needed;
        if (a[1] == 0 || offered < needed)
            return efi_buffer_too_small;
        std::memcpy(reinterpret_cast<void*>(a[1]), device.blob.data(), needed);
        return efi_success;
    };
    fw.set_member(record, apple_properties_get_all,
                  fw.routine_address(fw.add_routine("AppleProperties.GetAll", "ppp", get_all)));
    fw.install_protocol(fw.add_handle(), apple_device_properties_protocol_guid, record);
    return record;
}

freed_pool_watch::freed_pool_watch(firmware& fw)
    : buffers(std::make_shared<std::vector<freed_buffer>>()) {
    // The lambda holds its own share of the list, so recording does not depend on the watch object
    // staying alive.
    fw.script_call(boot_service::free_pool,
                   [&fw, buffers = buffers](const call& current) -> std::optional<efi_status> {
                       const auto& taken = fw.memory().allocations();
                       const auto found = taken.find(current.arguments[0]);
                       // Frees of page allocations, or of addresses that do not start an
                       // allocation, are not recorded.
                       if (found != taken.end() && found->second.pool) {
                           const auto* bytes =
                               reinterpret_cast<const uint8_t*>(current.arguments[0]);
                           buffers->push_back({current.arguments[0],
                                               found->second.type,
                                               {bytes, bytes + found->second.pool_size}});
                       }
                       // No status is given in any case: the script only observes the call.
                       return std::nullopt;
                   });
}

} // namespace sim_uefi
