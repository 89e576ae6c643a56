#include "boot/setup/memory_detect.h"

#include "boot/core/string_routines.h"
#include "boot/setup/bios.h"
#include "boot/setup/real_mode.h"

namespace boot::setup {

namespace {

constexpr uint8_t system_services = 0x15;
constexpr uint32_t map_signature = 0x534d4150; // "SMAP"
constexpr size_t extended_memory_offset = 0x02;
constexpr uint32_t kib_below_16mib = 15 * 1024; // E801h's first count covers 1 MiB to 16 MiB

void read_e820_map(boot_parameter_block& page) {
    uint32_t continuation = 0;
    uint8_t count = 0;
    do {
        memory_map_entry entry{};
        bios_registers r = bios_registers_for_setup();
        r.eax = 0xe820;
        r.edx = map_signature;
        r.ecx = sizeof entry;
        r.ebx = continuation;
        r.edi = offset_in_segment(&entry);
        bios_interrupt(system_services, &r, &r);
        // A carry after the first entry is how some BIOSes end the list.
        if ((r.eflags & flag_carry) != 0 || r.eax != map_signature)
            break;
        page.memory_map[count++] = entry;
        continuation = r.ebx;
    } while (continuation != 0 && count < memory_map_capacity);
    page.memory_map_count = count;
}

void read_e801_size(boot_parameter_block& page) {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0xe801;
    bios_interrupt(system_services, &r, &r);
    if ((r.eflags & flag_carry) != 0)
        return;
    // Some BIOSes answer in AX/BX only, others in CX/DX only.
    uint32_t low_kib = r.ecx & 0xffff;
    uint32_t high_blocks = r.edx & 0xffff;
    if (low_kib == 0 && high_blocks == 0) {
        low_kib = r.eax & 0xffff;
        high_blocks = r.ebx & 0xffff;
    }
    if (low_kib > kib_below_16mib)
        return; // not a size this function can report
    // With a hole below 16 MiB only the memory before it is contiguous from 1 MiB.
    page.alternative_memory_kib = low_kib < kib_below_16mib ? low_kib : low_kib + high_blocks * 64;
}

void read_88_size(boot_parameter_block& page) {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x8800;
    bios_interrupt(system_services, &r, &r);
    const uint16_t kib = (r.eflags & flag_carry) != 0 ? 0 : static_cast<uint16_t>(r.eax);
    memcpy(reinterpret_cast<uint8_t*>(&page) + extended_memory_offset, &kib, sizeof kib);
}

} // namespace

void detect_memory(boot_parameter_block& page) {
    read_e820_map(page);
    read_e801_size(page);
    read_88_size(page);
}

} // namespace boot::setup
