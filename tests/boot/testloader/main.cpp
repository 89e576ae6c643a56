// The test boot loader: started by a multiboot loader with the modules "bootimage" and a scenario
// file (and optionally an initrd), it lays out a boot parameter page as the scenario says, copies
// the image's protected-mode part to the load address and enters it at its 32-bit or 64-bit
// entry. Every step is reported on COM1 as a line starting with "testloader: ".
#include <cstdint>

#include "tests/boot/testloader/boot_page.h"
#include "tests/boot/testloader/identity_map.h"
#include "tests/boot/testloader/image.h"
#include "tests/boot/testloader/memory.h"
#include "tests/boot/testloader/multiboot.h"
#include "tests/boot/testloader/occupied_memory.h"
#include "tests/boot/testloader/scenario.h"
#include "tests/boot/testloader/serial.h"

extern "C" {
[[noreturn]] void enter_protected_mode_entry(uint32_t entry, uint32_t boot_page);
[[noreturn]] void enter_long_mode_entry(uint32_t entry, uint32_t boot_page, uint32_t top_table,
                                        uint32_t extra_cr4_bits);
[[nodiscard]] uint32_t cpu_has_five_level_paging();
extern char testloader_start[];
extern char testloader_end[];
}

namespace testloader {
namespace {

constexpr uint32_t long_mode_entry_offset = 0x200;
constexpr uint32_t cr4_five_level_paging = 1u << 12;
// The image never runs below 16 MiB: it takes its buffer from there when loaded lower.
constexpr uint32_t image_buffer_floor = 0x1000000;

// The file name of a module: the last path element of the first word of its command line.
text module_name(const multiboot_module& module) {
    const char* line = reinterpret_cast<const char*>(module.command_line);
    if (line == nullptr) {
        return {"(unnamed)", 9};
    }
    uint32_t name_start = 0;
    uint32_t length = 0;
    for (; line[length] != '\0' && line[length] != ' '; ++length) {
        if (line[length] == '/') {
            name_start = length + 1;
        }
    }
    return {line + name_start, length - name_start};
}

void report_module(uint32_t index, const multiboot_module& module) {
    serial_write("testloader: module ");
    serial_write_decimal(index);
    serial_write(" name=");
    serial_write(module_name(module));
    serial_write(" size=");
    serial_write_decimal(module.end - module.start);
    serial_write(" at ");
    serial_write_hex(module.start);
    serial_write("\n");
}

// The image takes the range from the load address up to the end of the buffer it relocates
// into, (load address rounded up to the alignment, at least 16 MiB) + required_memory_size.
range image_claim(uint32_t load_address, uint32_t size, const boot::setup_header& header) {
    uint64_t alignment = header.load_alignment;
    uint64_t aligned = load_address;
    if (alignment != 0 && (alignment & (alignment - 1)) == 0) {
        aligned = (aligned + alignment - 1) & ~(alignment - 1);
    }
    if (aligned < image_buffer_floor) {
        aligned = image_buffer_floor;
    }
    uint64_t end = aligned + header.required_memory_size;
    uint64_t copy_end = uint64_t{load_address} + size;
    return {load_address, end > copy_end ? end : copy_end};
}

void announce_entry(const char* kind, uint32_t address, const char* paging, uint32_t boot_page) {
    serial_write("testloader: entering the ");
    serial_write(kind);
    serial_write(" entry at ");
    serial_write_hex(address);
    serial_write(paging);
    serial_write(", boot page at ");
    serial_write_hex(boot_page);
    serial_write("\n");
}

// Last before the jump, so nothing the test loader writes afterwards lands on a planted pattern;
// a fill that meets anything the image or the test loader still needs is refused.
void plant_fills(const scenario& plan, const occupied_memory& occupied) {
    for (uint32_t i = 0; i < plan.fill_count; ++i) {
        const memory_fill& fill = plan.fills[i];
        occupied.require_clear("a fill", {fill.address, uint64_t{fill.address} + fill.length});
        memset(reinterpret_cast<void*>(fill.address), fill.byte, fill.length);
        serial_write("testloader: filled ");
        serial_write_decimal(fill.length);
        serial_write(" bytes at ");
        serial_write_hex(fill.address);
        serial_write(" with ");
        serial_write_hex(fill.byte);
        serial_write("\n");
    }
}

const char* const module_roles[] = {"the image module", "the scenario module", "the initrd"};

// Too large for the stack; constinit keeps it out of dynamic initialisation, which nothing runs.
constinit scenario plan;
constinit occupied_memory occupied;

} // namespace
} // namespace testloader

using namespace testloader;

extern "C" [[noreturn]] void testloader_main(uint32_t magic, const multiboot_info* info) {
    serial_start();
    serial_write("testloader: started\n");
    if (magic != multiboot_boot_magic) {
        fail("not started by a multiboot (version 1) boot loader");
    }
    uint32_t count = (info->flags & multiboot_info_has_modules) != 0 ? info->module_count : 0;
    const auto* modules = reinterpret_cast<const multiboot_module*>(info->module_table);
    serial_write("testloader: found ");
    serial_write_decimal(count);
    serial_write(" modules\n");
    for (uint32_t i = 0; i < count; ++i) {
        report_module(i, modules[i]);
    }
    if (count < 2 || count > 3) {
        fail("expected the modules bootimage, scenario and an optional initrd "
             "(-initrd \"bootimage,scenario[,initrd]\")");
    }

    occupied.add("the test loader", {reinterpret_cast<uint32_t>(testloader_start),
                                     reinterpret_cast<uint32_t>(testloader_end)});
    for (uint32_t i = 0; i < count; ++i) {
        occupied.add(module_roles[i], {modules[i].start, modules[i].end});
    }
    parse_scenario(
        {reinterpret_cast<const char*>(modules[1].start), modules[1].end - modules[1].start}, plan);
    image_file image;
    read_image(reinterpret_cast<const uint8_t*>(modules[0].start),
               modules[0].end - modules[0].start, image);
    serial_write("testloader: image protocol ");
    serial_write_hex(image.header.header_version);
    serial_write(", protected-mode part of ");
    serial_write_decimal(image.protected_mode_size);
    serial_write(" bytes at file offset ");
    serial_write_hex(image.protected_mode_offset);
    serial_write("\n");

    const multiboot_module* initrd = count == 3 ? &modules[2] : nullptr;
    boot::boot_parameter_block& page = lay_out_boot_page({image, plan, *info, initrd}, occupied);
    uint32_t boot_page = reinterpret_cast<uint32_t>(&page);

    uint32_t load_address = plan.load_address.given ? plan.load_address.value
                                                    : image.header.protected_mode_entry_address;
    const range claim = image_claim(load_address, image.protected_mode_size, page.header);
    occupied.require_clear("the image's load range", claim);
    occupied.add("the image's load range", claim);
    memmove(reinterpret_cast<void*>(load_address), image.bytes + image.protected_mode_offset,
            image.protected_mode_size);
    serial_write("testloader: copied the protected-mode part to ");
    serial_write_hex(load_address);
    serial_write("\n");

    if (plan.entry == image_entry::protected_mode) {
        plant_fills(plan, occupied);
        announce_entry("32-bit", load_address, "", boot_page);
        enter_protected_mode_entry(load_address, boot_page);
    }
    if (plan.paging_levels == 5 && cpu_has_five_level_paging() == 0) {
        fail("5-level paging asked for, but the processor has no LA57 "
             "(run it with -cpu qemu64,+la57 or -cpu max)");
    }
    uint32_t top_table = build_identity_map(plan.paging_levels);
    uint32_t entry = load_address + long_mode_entry_offset;
    plant_fills(plan, occupied);
    announce_entry("64-bit", entry,
                   plan.paging_levels == 5 ? " in 5-level paging" : " in 4-level paging",
                   boot_page);
    enter_long_mode_entry(entry, boot_page, top_table,
                          plan.paging_levels == 5 ? cr4_five_level_paging : 0);
}
