#include "tests/boot/testloader/boot_page.h"

#include "tests/boot/testloader/memory.h"
#include "tests/boot/testloader/serial.h"

namespace testloader {
namespace {

// The boot protocol's kind for a boot loader without an assigned number.
constexpr uint8_t undefined_boot_loader_kind = 0xff;
// The header's command_line_limit is 2047; one more byte holds the NUL.
constexpr uint32_t command_line_capacity = 2048;
constexpr uint32_t setup_record_area_size = 16384;

alignas(4096) boot::boot_parameter_block own_page;
char own_command_line[command_line_capacity];
alignas(8) uint8_t own_setup_records[setup_record_area_size];

// The test loader's own buffer, or the scenario's address once it is known to be free.
void* place(const char* what, optional_value address, uint32_t size, void* own_buffer,
            occupied_memory& occupied) {
    void* where = own_buffer;
    if (address.given) {
        range taken{address.value, uint64_t{address.value} + size};
        occupied.require_clear(what, taken);
        occupied.add(what, taken);
        where = reinterpret_cast<void*>(address.value);
    }
    serial_write("testloader: ");
    serial_write(what);
    serial_write(" at ");
    serial_write_hex(reinterpret_cast<uint32_t>(where));
    serial_write("\n");
    return where;
}

void fill_memory_map(boot::boot_parameter_block& page, const multiboot_info& info) {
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
        page.memory_map[count++] = {region.base, region.length, region.kind};
        at += region.entry_size + sizeof region.entry_size;
    }
    page.memory_map_count = static_cast<uint8_t>(count);
    serial_write("testloader: memory map of ");
    serial_write_decimal(count);
    serial_write(" entries\n");
}

void fill_command_line(boot::boot_parameter_block& page, const scenario& plan,
                       occupied_memory& occupied) {
    if (plan.command_line.length >= command_line_capacity) {
        fail("command line longer than 2047 bytes");
    }
    auto* line =
        static_cast<char*>(place("command line", plan.command_line_address,
                                 plan.command_line.length + 1, own_command_line, occupied));
    memcpy(line, plan.command_line.data, plan.command_line.length);
    line[plan.command_line.length] = '\0';
    page.header.command_line_address_low = reinterpret_cast<uint32_t>(line);
}

uint32_t record_size(const setup_record_plan& record) {
    return (sizeof(boot::setup_record) + record.payload_length + 7) & ~7u;
}

// The records follow one another, 8-byte aligned, each `next` naming the following one.
void fill_setup_records(boot::boot_parameter_block& page, const scenario& plan,
                        occupied_memory& occupied) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < plan.setup_record_count; ++i) {
        total += record_size(plan.setup_records[i]);
    }
    if (total > setup_record_area_size) {
        fail("the setup records need more than 16 KiB");
    }
    auto* area = static_cast<uint8_t*>(
        place("setup records", plan.setup_record_address, total, own_setup_records, occupied));
    uint32_t offset = 0;
    for (uint32_t i = 0; i < plan.setup_record_count; ++i) {
        const setup_record_plan& record = plan.setup_records[i];
        auto* node = reinterpret_cast<boot::setup_record*>(area + offset);
        offset += record_size(record);
        bool last = i + 1 == plan.setup_record_count;
        node->next = last ? 0 : reinterpret_cast<uint32_t>(area + offset);
        node->kind = record.kind;
        node->length = record.payload_length;
        memcpy(node->payload, plan.setup_payload_bytes + record.payload_offset,
               record.payload_length);
    }
    page.header.setup_record_list = reinterpret_cast<uint32_t>(area);
}

void apply_write(boot::boot_parameter_block& page, const boot_page_write& write) {
    auto* bytes = reinterpret_cast<uint8_t*>(&page);
    for (uint32_t i = 0; i < write.width; ++i) {
        bytes[write.offset + i] = static_cast<uint8_t>(write.value >> (8 * i));
    }
}

} // namespace

boot::boot_parameter_block& lay_out_boot_page(const boot_page_sources& sources,
                                              occupied_memory& occupied) {
    const scenario& plan = sources.plan;
    auto& page = *static_cast<boot::boot_parameter_block*>(
        place("boot page", plan.boot_page_address, sizeof own_page, &own_page, occupied));
    memset(&page, 0, sizeof page);
    page.header = sources.image.header;
    page.header.boot_loader_kind = undefined_boot_loader_kind;
    if (plan.load_alignment.given) {
        page.header.load_alignment = plan.load_alignment.value;
    }
    if (plan.command_line_given) {
        fill_command_line(page, plan, occupied);
    }
    if (plan.setup_record_count != 0) {
        fill_setup_records(page, plan, occupied);
    }
    if (sources.initrd != nullptr) {
        page.header.initrd_address_low = sources.initrd->start;
        page.header.initrd_size_low = sources.initrd->end - sources.initrd->start;
    }
    if (plan.memory_map_from_multiboot) {
        fill_memory_map(page, sources.info);
    }
    for (uint32_t i = 0; i < plan.write_count; ++i) {
        apply_write(page, plan.writes[i]);
    }
    return page;
}

} // namespace testloader
