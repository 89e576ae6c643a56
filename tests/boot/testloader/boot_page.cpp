#include "boot_page.h"

#include "memory.h"
#include "serial.h"

namespace testloader {
namespace {

// The boot protocol's kind for a boot loader without an assigned number.
constexpr uint8_t undefined_boot_loader_kind = 0xff;

alignas(4096) boot::boot_parameter_block page;
// The header's command_line_limit is 2047; one more byte holds the NUL.
char command_line_buffer[2048];

void fill_memory_map(boot::boot_parameter_block& target, const multiboot_info& info) {
    if ((info.flags & multiboot_info_has_memory_map) == 0) {
        fail("the multiboot information carries no memory map");
    }
    uint32_t count = 0;
    uint32_t end = info.memory_map_address + info.memory_map_length;
    for (uint32_t at = info.memory_map_address; at + sizeof(multiboot_memory_region) <= end;) {
        const auto& region = *reinterpret_cast<const multiboot_memory_region*>(at);
        if (count == boot::memory_map_capacity) {
            fail("more than 128 memory regions");
        }
        target.memory_map[count++] = {region.base, region.length, region.kind};
        at += region.entry_size + sizeof region.entry_size;
    }
    target.memory_map_count = static_cast<uint8_t>(count);
    serial_write("testloader: memory map of ");
    serial_write_decimal(count);
    serial_write(" entries\n");
}

void fill_command_line(boot::boot_parameter_block& target, text command_line) {
    if (command_line.length >= sizeof command_line_buffer) {
        fail("command line longer than 2047 bytes");
    }
    memcpy(command_line_buffer, command_line.data, command_line.length);
    command_line_buffer[command_line.length] = '\0';
    target.header.command_line_address_low = reinterpret_cast<uint32_t>(command_line_buffer);
    serial_write("testloader: command line at ");
    serial_write_hex(target.header.command_line_address_low);
    serial_write(": \"");
    serial_write(command_line);
    serial_write("\"\n");
}

void apply_write(boot::boot_parameter_block& target, const boot_page_write& write) {
    auto* bytes = reinterpret_cast<uint8_t*>(&target);
    for (uint32_t i = 0; i < write.width; ++i) {
        bytes[write.offset + i] = static_cast<uint8_t>(write.value >> (8 * i));
    }
}

} // namespace

boot::boot_parameter_block& lay_out_boot_page(const boot_page_sources& sources) {
    memset(&page, 0, sizeof page);
    page.header = sources.image.header;
    page.header.boot_loader_kind = undefined_boot_loader_kind;
    if (sources.plan.load_alignment_given) {
        page.header.load_alignment = sources.plan.load_alignment;
    }
    if (sources.plan.command_line_given) {
        fill_command_line(page, sources.plan.command_line);
    }
    if (sources.initrd != nullptr) {
        page.header.initrd_address_low = sources.initrd->start;
        page.header.initrd_size_low = sources.initrd->end - sources.initrd->start;
    }
    if (sources.plan.memory_map_from_multiboot) {
        fill_memory_map(page, sources.info);
    }
    for (uint32_t i = 0; i < sources.plan.write_count; ++i) {
        apply_write(page, sources.plan.writes[i]);
    }
    return page;
}

} // namespace testloader
