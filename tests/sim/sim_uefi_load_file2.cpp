#include "tests/sim/sim_uefi_load_file2.h"

#include <cstring>

#include "uefi/device_path.h"
#include "uefi/guids.h"

namespace sim_uefi {

using namespace efistub;

initrd_load_file2::initrd_load_file2(firmware& fw, std::vector<uint8_t> contents)
    : bytes(std::move(contents)) {
    const auto load = [this, &fw](const std::vector<uint64_t>& a) {
        given_paths.push_back(a[1]);
        if (a[3] == 0)
            return efi_invalid_parameter;
        const uint64_t room = fw.read_uintn(a[3]);
        fw.write_uintn(a[3], bytes.size());
        if (a[4] == 0 || room < bytes.size())
            return efi_buffer_too_small;
        if (!bytes.empty())
            std::memcpy(reinterpret_cast<void*>(a[4]), bytes.data(), bytes.size());
        return efi_success;
    };
    const uint64_t record = fw.new_function_record("LoadFile2.", {{"LoadFile", "ppnpp", load}});
    load_file_routine = fw.routine_named("LoadFile2.LoadFile");
    provider_handle = fw.add_handle();
    fw.install_protocol(provider_handle, load_file2_protocol_guid, record);

    // Finds the provider for a path that starts with the initrd's vendor node.
    fw.set_handler(fw.routine_of(boot_service::locate_device_path),
                   [this, &fw](const std::vector<uint64_t>& a) {
                       if (a[0] == 0 || a[1] == 0 || a[2] == 0)
                           return efi_invalid_parameter;
                       const efi_guid protocol = guid_at(a[0]);
                       const uint64_t path = fw.read_uintn(a[1]);
                       efi_vendor_media_device_path node;
                       std::memcpy(&node, reinterpret_cast<const void*>(path), sizeof node);
                       if (!(protocol == load_file2_protocol_guid) ||
                           node.header.type != device_path_type_media ||
                           node.header.subtype != device_path_subtype_media_vendor ||
                           !(node.vendor_guid == QUARN_EFI_INITRD_MEDIA_GUID))
                           return efi_not_found;
                       remaining = path + sizeof node;
                       fw.write_uintn(a[1], remaining);
                       fw.write_uintn(a[2], provider_handle);
                       return efi_success;
                   });
}

} // namespace sim_uefi
