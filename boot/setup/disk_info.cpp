#include "boot/setup/disk_info.h"

#include "boot/core/command_line.h"
#include "boot/core/string_routines.h"
#include "boot/setup/bios.h"
#include "boot/setup/real_mode.h"
#include "boot/setup/setup_console.h"

namespace boot::setup {

namespace {

constexpr uint8_t disk_services = 0x13;
constexpr uint8_t first_hard_disk = 0x80;
constexpr uint32_t hard_disk_count_address = 0x475; // BIOS data area
constexpr size_t signature_capacity = sizeof(boot_parameter_block::boot_disk_signatures) / 4;
constexpr size_t mbr_signature_offset = 0x1b8;

// One disk of the disk-information buffer.
struct [[gnu::packed]] disk_entry {
    uint8_t device;
    uint8_t version;
    uint16_t interface_support;
    uint16_t legacy_max_cylinder;
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    uint8_t parameters[74]; // the result buffer of function 48h, its size word first
};
static_assert(sizeof(disk_entry) == 82);
constexpr size_t disk_capacity =
    sizeof(boot_parameter_block::disk_information) / sizeof(disk_entry);
static_assert(disk_capacity == 6);

bool read_disk_entry(uint8_t device, disk_entry& entry) {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x4100;
    r.ebx = 0x55aa;
    r.edx = device;
    bios_interrupt(disk_services, &r, &r);
    if ((r.eflags & flag_carry) != 0 || (r.ebx & 0xffff) != 0xaa55 || (r.ecx & 1) == 0)
        return false; // no extensions, or no extended disk access
    entry = disk_entry{};
    entry.device = device;
    entry.version = static_cast<uint8_t>(r.eax >> 8);
    entry.interface_support = static_cast<uint16_t>(r.ecx);

    r = bios_registers_for_setup();
    r.eax = 0x0800;
    r.edx = device;
    bios_interrupt(disk_services, &r, &r);
    if ((r.eflags & flag_carry) == 0) {
        const uint32_t cl = r.ecx & 0xff;
        entry.legacy_max_cylinder = static_cast<uint16_t>((r.ecx >> 8 & 0xff) | (cl & 0xc0) << 2);
        entry.legacy_max_head = static_cast<uint8_t>(r.edx >> 8);
        entry.legacy_sectors_per_track = static_cast<uint8_t>(cl & 0x3f);
    }

    const uint16_t size = sizeof entry.parameters;
    memcpy(entry.parameters, &size, sizeof size);
    r = bios_registers_for_setup();
    r.eax = 0x4800;
    r.edx = device;
    r.esi = offset_in_segment(entry.parameters);
    bios_interrupt(disk_services, &r, &r);
    if ((r.eflags & flag_carry) != 0)
        fill_bytes(entry.parameters, 0, sizeof entry.parameters);
    return true;
}

// The signature of a disk's boot sector; false when the sector cannot be read.
bool read_mbr_signature(uint8_t device, uint32_t& signature) {
    static uint8_t sector[512];
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x0201; // read one sector
    r.ecx = 0x0001; // cylinder 0, sector 1
    r.edx = device; // head 0
    r.ebx = offset_in_segment(sector);
    bios_interrupt(disk_services, &r, &r);
    if ((r.eflags & flag_carry) != 0)
        return false;
    memcpy(&signature, sector + mbr_signature_offset, sizeof signature);
    return true;
}

} // namespace

void gather_disk_information(boot_parameter_block& page) {
    char value[8];
    const bool given = boot_option_value("edd", value, sizeof value) > 0;
    if (given && string_compare(value, "off") == 0)
        return;
    const bool skip_mbr =
        given && (string_compare(value, "skipmbr") == 0 || string_compare(value, "skip") == 0);
    const bool quiet = boot_option_flag("quiet") > 0;
    if (!quiet)
        print("Probing EDD (edd=off to disable)... ");

    const uint8_t disks = far_read8(hard_disk_count_address);
    if (!skip_mbr) {
        for (uint8_t i = 0; i < disks && page.mbr_signature_count < signature_capacity; ++i) {
            uint32_t signature;
            if (read_mbr_signature(static_cast<uint8_t>(first_hard_disk + i), signature))
                memcpy(page.boot_disk_signatures + 4 * page.mbr_signature_count++, &signature,
                       sizeof signature);
        }
    }
    auto* entries = reinterpret_cast<disk_entry*>(page.disk_information);
    for (uint8_t i = 0; i < disks && page.edd_entry_count < disk_capacity; ++i)
        if (read_disk_entry(static_cast<uint8_t>(first_hard_disk + i),
                            entries[page.edd_entry_count]))
            ++page.edd_entry_count;
    if (!quiet)
        print("ok\n");
}

} // namespace boot::setup
