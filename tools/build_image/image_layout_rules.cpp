#include "tools/build_image/image_layout_rules.h"

#include <algorithm>
#include <cstring>
#include <lz4.h>

#include "boot/boot_params.h"
#include "boot/payload_format.h"

namespace tools {

namespace {

template <typename T>
T read_at(const std::vector<uint8_t>& bytes, uint64_t offset, const char* what) {
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset)
        throw image_error(std::string(what) + " lies beyond its data");
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T> void put(std::vector<uint8_t>& bytes, uint64_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Walks one LZ4 block's sequences and returns the largest lead of output over input.
int64_t block_output_lead(const uint8_t* block, uint64_t size, int64_t in_base, int64_t out_base) {
    uint64_t ip = 0, op = 0;
    int64_t lead = out_base - in_base;
    auto next = [&]() -> uint8_t {
        if (ip >= size)
            throw image_error("packed kernel: an LZ4 block ends inside a sequence");
        return block[ip++];
    };
    auto extend = [&](uint64_t length) {
        if (length == 15)
            for (uint8_t more = 255; more == 255;)
                length += (more = next());
        return length;
    };
    while (ip < size) {
        const uint8_t token = next();
        const uint64_t literals = extend(token >> 4);
        ip += literals;
        op += literals;
        if (ip >= size)
            break;
        ip += 2; // match offset
        op += extend(token & 15) + 4;
        lead = std::max(lead,
                        out_base + static_cast<int64_t>(op) - (in_base + static_cast<int64_t>(ip)));
    }
    return lead;
}

} // namespace

payload_facts analyse_payload(const std::vector<uint8_t>& packed, uint64_t memory_footprint) {
    if (packed.size() < 12 ||
        read_at<uint32_t>(packed, 0, "the payload magic") != boot::lz4_legacy_magic)
        throw image_error("packed kernel: not an LZ4 legacy frame");
    payload_facts facts{};
    facts.memory_footprint = memory_footprint;
    facts.unpacked_length = read_at<uint32_t>(packed, packed.size() - 4, "the trailing total");
    std::vector<uint8_t> output(facts.unpacked_length);
    uint64_t in = 4, out = 0;
    facts.output_lead = -static_cast<int64_t>(in);
    while (in + 4 <= packed.size() - 4) {
        const uint32_t size = read_at<uint32_t>(packed, in, "a block size word");
        if (size == boot::lz4_legacy_magic) {
            in += 4;
            continue;
        }
        if (size == 0)
            break;
        in += 4;
        if (size > packed.size() - 4 - in)
            throw image_error("packed kernel: a block runs past the payload");
        const uint64_t want =
            std::min<uint64_t>(boot::lz4_legacy_block_size, facts.unpacked_length - out);
        const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data() + in),
                                                 reinterpret_cast<char*>(output.data() + out),
                                                 static_cast<int>(size), static_cast<int>(want));
        if (produced < 0 || static_cast<uint64_t>(produced) != want)
            throw image_error("packed kernel: an LZ4 block does not decode to its size");
        facts.output_lead = std::max(
            facts.output_lead, block_output_lead(packed.data() + in, size, static_cast<int64_t>(in),
                                                 static_cast<int64_t>(out)));
        in += size;
        out += want;
    }
    if (out != facts.unpacked_length)
        throw image_error("packed kernel: the blocks do not add up to the trailing total");

    const elf64_file kernel(std::move(output), "packed kernel");
    for (const elf_segment& segment : kernel.segments())
        if (segment.type == elf_segment_load) {
            if (segment.physical_address < kernel_link_physical)
                throw image_error("packed kernel: a load segment lies below 16 MiB");
            facts.placed_end =
                std::max(facts.placed_end,
                         segment.physical_address - kernel_link_physical + segment.file_size);
        }
    return facts;
}

uint32_t required_memory_size(const loader_layout& loader, const payload_facts& payload) {
    // The copy starts at `aligned + d`; payload byte i then lies at d + packed_kernel + i.
    const int64_t for_input = payload.output_lead + static_cast<int64_t>(in_place_decoding_margin) -
                              static_cast<int64_t>(loader.packed_kernel);
    const int64_t for_code =
        static_cast<int64_t>(std::max<uint64_t>(payload.unpacked_length, payload.placed_end) +
                             in_place_decoding_margin) -
        static_cast<int64_t>(loader.loader_code_start);
    const uint64_t copy_offset =
        align_up(static_cast<uint64_t>(std::max<int64_t>({for_input, for_code, 0})), 0x1000);
    const uint64_t size =
        std::max(copy_offset + loader.image_end, align_up(payload.memory_footprint, 0x1000));
    if (size > UINT32_MAX)
        throw image_error("required_memory_size does not fit in 32 bits");
    return static_cast<uint32_t>(size);
}

uint64_t loader_code_size(const std::vector<elf_section>& sections) {
    constexpr uint64_t section_flag_write = 1;
    uint64_t size = 0;
    for (const elf_section& s : sections)
        if ((s.flags & elf_section_flag_alloc) && !(s.flags & section_flag_write) &&
            s.type != elf_section_nobits && s.name != ".packed_kernel")
            size += s.size;
    return size;
}

void check_loader_code_budget(const std::vector<elf_section>& sections, uint64_t budget) {
    const uint64_t size = loader_code_size(sections);
    if (size > budget)
        throw image_error("loader: code and read-only data take " + std::to_string(size) +
                          " bytes, " + std::to_string(size - budget) + " beyond the budget of " +
                          std::to_string(budget) +
                          " (loader_code_budget in tools/build_image/image_layout_rules.h)");
}

void check_head_stack_area(const std::vector<elf_symbol>& symbols, uint64_t stack,
                           uint64_t stack_top) {
    constexpr uint8_t section_symbol = 3, file_symbol = 4;
    constexpr uint16_t undefined_index = 0, absolute_index = 0xfff1;
    for (const elf_symbol& symbol : symbols) {
        const uint8_t type = symbol.info & 0xf;
        if (symbol.name.empty() || type == section_symbol || type == file_symbol ||
            symbol.section_index == undefined_index || symbol.section_index == absolute_index)
            continue;
        const bool inside = symbol.size == 0
                                ? symbol.value > stack && symbol.value < stack_top
                                : symbol.value < stack_top && symbol.value + symbol.size > stack;
        if (inside)
            throw image_error("loader: " + symbol.name + " lies in the head's stack area");
    }
}

namespace {

loader_layout read_loader_layout(const elf64_file& loader) {
    loader_layout l{};
    l.packed_kernel = loader.symbol("packed_kernel");
    l.loader_code_start = loader.symbol("loader_code_start");
    l.initialised_data = loader.symbol("loader_initialised_data");
    l.initialised_data_end = loader.symbol("loader_initialised_data_end");
    l.image_end = loader.symbol("loader_image_end");
    l.image_entry = loader.symbol("image_entry");
    l.image_entry_32 = loader.symbol("image_entry_32");
    l.handover_entry_32 = loader.symbol("handover_entry_32");
    l.handover_entry_64 = loader.symbol("handover_entry_64");
    l.image_info_record = loader.symbol("image_info_record");
    const elf_section* payload = loader.find_section(".packed_kernel");
    if (!payload || payload->address != l.packed_kernel)
        throw image_error("loader: packed_kernel does not start its section");
    l.packed_kernel_length = payload->size;
    return l;
}

// The protected-mode image as it lies in the file: every allocated section with contents at
// its image offset, up to the end of the initialised data.
std::vector<uint8_t> protected_mode_bytes(const elf64_file& loader, const loader_layout& l) {
    std::vector<uint8_t> image(align_up(l.initialised_data_end, 0x200), 0);
    for (const elf_section& s : loader.sections()) {
        if (!(s.flags & elf_section_flag_alloc) || s.type == elf_section_nobits || s.size == 0)
            continue;
        if (s.address + s.size > l.initialised_data_end)
            throw image_error("loader: section " + s.name + " lies beyond the initialised data");
        if (s.type == elf_section_rela)
            throw image_error("loader: the link has run-time relocations (" + s.name + ")");
        const auto bytes = loader.section_bytes(s);
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(s.address));
    }
    return image;
}

uint64_t symbol_value_u64(const elf64_file& loader, const std::vector<uint8_t>& image,
                          const char* name) {
    return read_at<uint64_t>(image, loader.symbol(name), name);
}

void write_pe_headers(std::vector<uint8_t>& file, const loader_layout& l) {
    const uint32_t text_size = static_cast<uint32_t>(l.initialised_data);
    const uint32_t data_rva = real_mode_part_size + text_size;
    const uint32_t data_virtual = static_cast<uint32_t>(l.image_end - l.initialised_data);
    const uint32_t data_raw = static_cast<uint32_t>(file.size()) - data_rva;
    const uint32_t image_size = real_mode_part_size + static_cast<uint32_t>(l.image_end);

    file[0] = 'M';
    file[1] = 'Z';
    put<uint32_t>(file, 0x3c, pe_header_offset);
    uint32_t at = pe_header_offset;
    std::memcpy(file.data() + at, "PE\0\0", 4);
    at += 4;
    put<uint16_t>(file, at + 0, 0x8664); // x86-64
    put<uint16_t>(file, at + 2, 4);      // sections
    put<uint32_t>(file, at + 4, 0);      // time stamp
    put<uint32_t>(file, at + 8, 0);      // symbol table
    put<uint32_t>(file, at + 12, 1);     // symbol count
    put<uint16_t>(file, at + 16, 0xa0);  // optional header size
    put<uint16_t>(file, at + 18, 0x206); // executable image, line numbers stripped, debug stripped
    at += 20;
    const uint32_t optional = at;
    put<uint16_t>(file, optional + 0, 0x20b);
    file[optional + 2] = 2; // linker version 2.20
    file[optional + 3] = 20;
    put<uint32_t>(file, optional + 4, text_size);
    put<uint32_t>(file, optional + 8, data_virtual);
    put<uint32_t>(file, optional + 12, 0);
    put<uint32_t>(file, optional + 16, real_mode_part_size + static_cast<uint32_t>(l.image_entry));
    put<uint32_t>(file, optional + 20, real_mode_part_size);
    put<uint64_t>(file, optional + 24, 0);      // image base
    put<uint32_t>(file, optional + 32, 0x1000); // section alignment
    put<uint32_t>(file, optional + 36, 0x200);  // file alignment
    put<uint16_t>(file, optional + 44, 1);      // image version 1.0
    put<uint32_t>(file, optional + 56, image_size);
    put<uint32_t>(file, optional + 60, 0x1000); // headers
    put<uint16_t>(file, optional + 68, 10);     // EFI application
    put<uint16_t>(file, optional + 70, 0x100);  // NX compatible
    put<uint32_t>(file, optional + 108, 6);     // data directories, all empty
    at = optional + 0xa0;

    struct section_row {
        const char* name;
        uint32_t virtual_address, virtual_size, file_offset, file_size, characteristics;
    };
    const section_row rows[] = {
        {".setup", 0x1000, 0x3000, 0x1000, 0x3000, 0x42000040},
        {".compat", compat_table_offset, 0x1000, compat_table_offset, 0x1000, 0x42000040},
        {".text", real_mode_part_size, text_size, real_mode_part_size, text_size, 0x60000020},
        {".data", data_rva, data_virtual, data_rva, data_raw, 0xc0000040},
    };
    for (const section_row& row : rows) {
        std::memcpy(file.data() + at, row.name, std::strlen(row.name));
        put<uint32_t>(file, at + 8, row.virtual_size);
        put<uint32_t>(file, at + 12, row.virtual_address);
        put<uint32_t>(file, at + 16, row.file_size);
        put<uint32_t>(file, at + 20, row.file_offset);
        put<uint32_t>(file, at + 36, row.characteristics);
        at += 40;
    }
    if (at != 0x198)
        throw image_error("PE headers do not end at 0x198");
    std::fill(file.begin() + at, file.begin() + 0x1f1, 0xff);
}

} // namespace

assembled_image assemble_image(const elf64_file& loader, const elf64_file& setup) {
    const loader_layout l = read_loader_layout(loader);
    if (loader.symbol("protected_mode_entry") != 0 || loader.symbol("long_mode_entry") != 0x200)
        throw image_error("loader: the entries are not at image offsets 0 and 0x200");
    if (l.handover_entry_64 != l.handover_entry_32 + 0x200)
        throw image_error("loader: handover_entry_64 is not 0x200 after handover_entry_32");
    if (l.initialised_data % 0x1000 != 0)
        throw image_error("loader: initialised data is not page-aligned");
    if (loader.symbol("page_table_area") % 0x1000 != 0)
        throw image_error("loader: the page-table area is not page-aligned");
    check_head_stack_area(loader.symbols(), loader.symbol("loader_stack"),
                          loader.symbol("loader_stack_top"));
    check_loader_code_budget(loader.sections());
    const std::vector<uint8_t> pm = protected_mode_bytes(loader, l);
    const std::vector<uint8_t> packed(
        pm.begin() + static_cast<long>(l.packed_kernel),
        pm.begin() + static_cast<long>(l.packed_kernel + l.packed_kernel_length));
    const payload_facts payload =
        analyse_payload(packed, symbol_value_u64(loader, pm, "kernel_memory_footprint"));
    if (read_at<uint32_t>(pm, loader.symbol("unpacked_kernel_length"), "unpacked_kernel_length") !=
        payload.unpacked_length)
        throw image_error("loader: unpacked_kernel_length differs from the payload's total");
    // Relocated fields up to 8 bytes long may start at the span's end: they must stay inside the
    // area the loader reserves for the kernel.
    const uint64_t kernel_area =
        align_up(std::max<uint64_t>(payload.unpacked_length, payload.memory_footprint), 0x200000);
    if (symbol_value_u64(loader, pm, "kernel_relocation_span") + 8 > kernel_area)
        throw image_error("loader: the relocation span reaches beyond the kernel's area");

    assembled_image result{};
    result.bytes.assign(real_mode_part_size, 0);
    result.bytes.insert(result.bytes.end(), pm.begin(), pm.end());
    std::vector<uint8_t>& file = result.bytes;
    if ((file.size() - real_mode_part_size) % 16 != 0)
        throw image_error("the protected-mode image is not a whole number of paragraphs");

    // 16-bit setup: code and read-only data at their file offsets.
    const setup_layout s{setup.symbol("kernel_version_text"), setup.symbol("setup_heap_end")};
    for (const elf_section& section : setup.sections()) {
        if (!(section.flags & elf_section_flag_alloc) || section.type == elf_section_nobits ||
            section.size == 0)
            continue;
        if (section.address < setup_code_offset ||
            section.address + section.size > real_mode_part_size ||
            (section.address < compat_table_offset + 0x10 &&
             section.address + section.size > compat_table_offset))
            throw image_error("setup: section " + section.name + " lies outside its place");
        const auto bytes = setup.section_bytes(section);
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(section.address));
    }
    if (setup.symbol("setup_start") != setup_code_offset)
        throw image_error("setup: the code does not start at 0x26c");

    write_pe_headers(file, l);

    result.required_memory_size = required_memory_size(l, payload);
    boot::setup_header header;
    std::memcpy(&header, file.data() + boot::setup_header_offset, sizeof header);
    header.setup_sector_count = setup_sectors;
    header.root_read_only = 1;
    header.protected_mode_paragraphs =
        static_cast<uint32_t>((file.size() - real_mode_part_size) / 16);
    header.requested_video_mode = 0xffff;
    header.boot_sector_signature = 0xaa55;
    header.setup_jump[0] = 0xeb; // a short jump to the setup's code
    header.setup_jump[1] = static_cast<uint8_t>(setup_code_offset - 0x202);
    std::memcpy(header.header_magic, "HdrS", 4);
    header.header_version = 0x020f;
    header.legacy_load_segment = 0x1000;
    header.version_text_offset = static_cast<uint16_t>(s.version_text - 0x200);
    header.boot_load_flags = 1; // loaded high
    header.setup_move_bytes = 0x8000;
    header.protected_mode_entry_address = 0x100000;
    header.setup_heap_end = static_cast<uint16_t>(s.heap_end);
    header.initrd_address_limit = 0x7fffffff;
    header.load_alignment = 0x200000;
    header.relocatable_flag = 1;
    header.minimum_alignment_log2 = 21;
    header.extended_load_flags = 0x7f;
    header.command_line_limit = 0x7ff;
    header.packed_kernel_offset = static_cast<uint32_t>(l.packed_kernel);
    header.packed_kernel_header_length = static_cast<uint32_t>(l.packed_kernel_length);
    header.preferred_load_address = 0x1000000;
    header.required_memory_size = result.required_memory_size;
    header.firmware_handover_offset = static_cast<uint32_t>(l.handover_entry_32);
    header.image_info_offset = static_cast<uint32_t>(l.image_info_record);
    std::memcpy(file.data() + boot::setup_header_offset, &header, sizeof header);

    // The one compatibility entry: IA-32 firmware starts image_entry_32 at this RVA.
    file[compat_table_offset + 0] = 1;
    file[compat_table_offset + 1] = 8;
    put<uint16_t>(file, compat_table_offset + 2, 0x014c);
    put<uint32_t>(file, compat_table_offset + 4,
                  real_mode_part_size + static_cast<uint32_t>(l.image_entry_32));
    file[compat_table_offset + 8] = 0;
    return result;
}

} // namespace tools
