// The 16-bit setup's main sequence: gathers what the BIOS knows into the setup's own boot page,
// sets the video mode and enters the protected-mode image.
#include "boot/core/boot_params.h"
#include "boot/core/command_line.h"
#include "boot/core/console.h"
#include "boot/core/port_io.h"
#include "boot/core/string_routines.h"
#include "boot/setup/bios.h"
#include "boot/setup/command_line_copy.h"
#include "boot/setup/cpu_check.h"
#include "boot/setup/disk_info.h"
#include "boot/setup/memory_detect.h"
#include "boot/setup/protected_mode.h"
#include "boot/setup/real_mode.h"
#include "boot/setup/setup_console.h"
#include "boot/setup/setup_heap.h"
#include "boot/setup/video.h"

extern "C" {
// End of the uninitialised data (setup.ld); the heap follows it.
extern uint8_t setup_bss_end[];
[[noreturn]] void setup_main();
}

namespace boot {
boot_parameter_block* active_boot_parameters;
}

namespace boot::setup {

namespace {

boot_parameter_block setup_boot_page;

// An old boot loader gives the command line as an offset in the boot sector's segment, marked
// by a magic word at offset 0x20.
constexpr uint16_t old_command_line_magic = 0xa33f;
constexpr size_t old_command_line_magic_offset = 0x20;
constexpr size_t old_command_line_offset_offset = 0x22;

void copy_header(boot_parameter_block& page) {
    const uint32_t segment_base = linear_address_of(nullptr);
    auto* header = reinterpret_cast<uint8_t*>(&page.header);
    for (size_t i = 0; i < sizeof page.header; ++i)
        header[i] = far_read8(segment_base + setup_header_offset + i);
    if (page.header.command_line_address_low != 0)
        return;
    if (far_read16(segment_base + old_command_line_magic_offset) == old_command_line_magic)
        page.header.command_line_address_low =
            segment_base + far_read16(segment_base + old_command_line_offset_offset);
}

uint8_t* setup_heap_end(const boot_parameter_block& page) {
    uint32_t stack_pointer;
    asm("movl %%esp, %0" : "=r"(stack_pointer));
    const auto start = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(setup_bss_end));
    return reinterpret_cast<uint8_t*>(setup_heap_end_offset(page.header, start, stack_pointer));
}

void announce_long_mode() {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0xec00;
    r.ebx = 2; // the operating system will run in long mode
    bios_interrupt(0x15, &r, &r);
}

void read_keyboard(boot_parameter_block& page) {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0x0200;
    bios_interrupt(0x16, &r, &r);
    page.reserved_1eb = static_cast<uint8_t>(r.eax);
    r = bios_registers_for_setup();
    r.eax = 0x0305; // fastest repeat, shortest delay
    bios_interrupt(0x16, &r, &r);
}

void query_e980(boot_parameter_block& page) {
    bios_registers r = bios_registers_for_setup();
    r.eax = 0xe980;
    r.edx = 0x47534943; // "GSIC"
    bios_interrupt(0x15, &r, &r);
    if ((r.eflags & flag_carry) != 0)
        return;
    const uint32_t results[4] = {r.eax, r.ebx, r.ecx, r.edx};
    memcpy(page.bios_e980_information, results, sizeof results);
}

} // namespace

} // namespace boot::setup

void setup_main() {
    using namespace boot;
    using namespace boot::setup;
    boot_parameter_block& page = setup_boot_page;
    copy_header(page);
    active_boot_parameters = &page;
    const uint32_t command_line = page.header.command_line_address_low;
    copy_command_line(command_line);

    install_port_io_ops();
    setup_early_serial_console();
    if (command_line >= real_mode_limit || boot_option_flag("debug") > 0)
        print("early console in setup code\n");
    uint8_t* const heap_limit = setup_heap_end(page);
    if ((page.header.boot_load_flags & load_flag_can_use_heap) == 0)
        print("WARNING: Ancient bootloader, some functionality may be limited!\n");

    cpu_facts cpu = probe_cpu();
    if (!check_cpu(cpu, boot_option_flag("forcepae") > 0))
        halt_with_message("Unable to boot - please use a kernel appropriate for your CPU.\n");
    announce_long_mode();

    detect_memory(page);
    read_keyboard(page);
    if (cpu.level > 5)
        query_e980(page);
    gather_disk_information(page);
    set_video_mode(page, setup_bss_end, heap_limit);
    enter_protected_mode(page);
}
