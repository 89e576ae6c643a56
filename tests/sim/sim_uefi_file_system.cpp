/*
 * Serves an in-memory table of files through the firmware's file protocols. OpenVolume hands out a
 * root record, Open turns a path into a further record, and Read, GetInfo and Close find their
 * state by that record's address in open_records. One set of routines serves all records. The
 * routines capture this object, so it must stay in place for as long as the firmware can call
 * them.
 */
#include "tests/sim/sim_uefi_file_system.h"

#include <algorithm>
#include <cstring>

#include "uefi/files.h"
#include "uefi/guids.h"
#include "uefi/loaded_image.h"

namespace sim_uefi {

using namespace efistub;

file_volume::file_volume(firmware& firmware_in) : fw(firmware_in) {
    routines.open = fw.add_routine("File.Open", "pppqq", [this](const std::vector<uint64_t>& a) {
        // Any open record will do as the starting point: the path is looked up as given in the
        // volume's table, not relative to that record.
        if (open_records.count(a[0]) == 0 || a[1] == 0 || a[2] == 0)
            return efi_invalid_parameter;
        const std::u16string path = utf16_at(a[2]);
        // Noted before the mode and the table are checked, so refused and missing paths are listed
        // too.
        opened.push_back(path);
        if (a[3] != efi_file_mode_read)
            return efi_write_protected;
        auto found = files.find(path);
        if (found == files.end())
            return efi_not_found;
        fw.write_uintn(a[1], new_file_record({&found->second, path}));
        return efi_success;
    });
    routines.close = fw.add_routine("File.Close", "p", [this](const std::vector<uint64_t>& a) {
        // The entry goes with the first Close, so closing the same record again is an invalid
        // parameter.
        return open_records.erase(a[0]) != 0 ? efi_success : efi_invalid_parameter;
    });
    routines.read = fw.add_routine("File.Read", "ppp", [this](const std::vector<uint64_t>& a) {
        auto found = open_records.find(a[0]);
        // The root has no contents, so reading it is refused, and such a call is not added to the
        // read sizes.
        if (found == open_records.end() || found->second.contents == nullptr || a[1] == 0)
            return efi_invalid_parameter;
        open_file& file = found->second;
        const uint64_t asked = fw.read_uintn(a[1]);
        reads.push_back(asked);
        // The subtraction relies on the position never passing the end, which the clamp maintains:
        // at position 8 of a 10-byte file, a request for 4 yields 2, and the next one yields 0
        // with success.
        uint64_t count = std::min<uint64_t>(asked, file.contents->size() - file.position);
        // Tested against the position before this read, so one large read can run past the limit;
        // only the following one stalls.
        if (file.position >= stall_after)
            count = 0;
        if (count != 0)
            std::memcpy(reinterpret_cast<void*>(a[2]), file.contents->data() + file.position,
                        count);
        file.position += count;
        fw.write_uintn(a[1], count);
        return efi_success;
    });
    routines.get_info =
        fw.add_routine("File.GetInfo", "pppp", [this](const std::vector<uint64_t>& a) {
            auto found = open_records.find(a[0]);
            if (found == open_records.end() || a[1] == 0 || a[2] == 0)
                return efi_invalid_parameter;
            if (guid_at(a[1]) != file_info_guid)
                return efi_unsupported;
            const open_file& file = found->second;
            // The name follows the fixed part as UTF-16 with its terminator: a path of 5 units
            // adds 12 bytes.
            const uint64_t needed = sizeof(efi_file_info) + 2 * (file.path.size() + 1);
            const uint64_t room = fw.read_uintn(a[2]);
            // Written before the room is checked, so a caller that offered too little learns what
            // to allocate.
            fw.write_uintn(a[2], needed);
            if (room < needed)
                return efi_buffer_too_small;
            efi_file_info info{};
            info.size = needed;
            info.file_size = file.contents != nullptr ? file.contents->size() : 0;
            info.physical_size = info.file_size;
            std::memcpy(reinterpret_cast<void*>(a[3]), &info, sizeof info);
            std::memcpy(reinterpret_cast<void*>(a[3] + sizeof info), file.path.c_str(),
                        2 * (file.path.size() + 1));
            return efi_success;
        });
    routines.open_volume =
        fw.add_routine("FileSystem.OpenVolume", "pp", [this](const std::vector<uint64_t>& a) {
            if (a[1] == 0)
                return efi_invalid_parameter;
            fw.write_uintn(a[1], new_file_record({nullptr, u""}));
            return efi_success;
        });

    const uint64_t file_system = fw.new_record<efi_simple_file_system_protocol_record>();
    fw.set_member(file_system, EFI_MEMBER(efi_simple_file_system_protocol_record, revision),
                  0x10000);
    fw.set_member(file_system, file_system_open_volume, fw.routine_address(routines.open_volume));
    device = fw.add_handle();
    fw.install_protocol(device, simple_file_system_protocol_guid, file_system);
    fw.set_member(fw.loaded_image(), loaded_image_device_handle, device);
}

void file_volume::add_file(const std::u16string& path, std::vector<uint8_t> contents) {
    // Open records point at the mapped vector. Adding other files leaves those pointers valid, but
    // adding the same path again changes the contents under a record that is already open.
    files[path] = std::move(contents);
}

uint64_t file_volume::new_file_record(open_file file) {
    const uint64_t record = fw.new_record<efi_file_protocol_record>();
    fw.set_member(record, EFI_MEMBER(efi_file_protocol_record, revision), 0x10000);
    fw.set_member(record, file_open, fw.routine_address(routines.open));
    fw.set_member(record, file_close, fw.routine_address(routines.close));
    fw.set_member(record, file_read, fw.routine_address(routines.read));
    fw.set_member(record, file_get_info, fw.routine_address(routines.get_info));
    // Each record starts at position 0, so two opens of one file read independently.
    open_records[record] = std::move(file);
    return record;
}

} // namespace sim_uefi
