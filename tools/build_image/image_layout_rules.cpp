/*
 * Joins a linked loader and a linked 16-bit setup program into one boot image. The loader's
 * symbols are gathered first, then its sections are laid out in a buffer where address equals
 * offset, and the packed kernel inside is checked against the constants the loader was built with.
 * The output file is that buffer behind the real-mode part, into which the setup sections, the
 * headers and a compatibility entry are written. Each broken layout rule found here throws
 * image_error, so no image is returned.
 */
#include "tools/build_image/image_layout_rules.h"

#include <algorithm>

#include "tools/build_image/image_bytes.h"

namespace tools {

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
    // The start comes from a symbol and the length from the section, so both must describe the
    // same place.
    const elf_section* payload = loader.find_section(".packed_kernel");
    if (!payload || payload->address != l.packed_kernel)
        throw image_error("loader: packed_kernel does not start its section");
    l.packed_kernel_length = payload->size;
    return l;
}

// The protected-mode image as it lies in the file: every allocated section with contents at
// its image offset, up to the end of the initialised data.
std::vector<uint8_t> protected_mode_bytes(const elf64_file& loader, const loader_layout& l) {
    // The zeros pad the image to a multiple of 0x200 bytes.
    std::vector<uint8_t> image(align_up(l.initialised_data_end, 0x200), 0);
    for (const elf_section& s : loader.sections()) {
        if (!(s.flags & elf_section_flag_alloc) || s.type == elf_section_nobits || s.size == 0)
            continue;
        // Tested before the copy, because the buffer reaches no further than the padded end of the
        // initialised data.
        if (s.address + s.size > l.initialised_data_end)
            throw image_error("loader: section " + s.name + " lies beyond the initialised data");
        // The bytes are copied as linked, and nothing here applies relocations to them.
        if (s.type == elf_section_rela)
            throw image_error("loader: the link has run-time relocations (" + s.name + ")");
        const auto bytes = loader.section_bytes(s);
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(s.address));
    }
    return image;
}

// A symbol's value is an offset into the image; the result is the 8-byte number stored there, not
// the symbol's value.
uint64_t symbol_value_u64(const elf64_file& loader, const std::vector<uint8_t>& image,
                          const char* name) {
    return read_at<uint64_t>(image, loader.symbol(name), name);
}

} // namespace

assembled_image assemble_image(const elf64_file& loader, const elf64_file& setup) {
    const loader_layout l = read_loader_layout(loader);
    // The symbol values are image offsets, since the loader is linked at address 0.
    if (loader.symbol("protected_mode_entry") != 0 || loader.symbol("long_mode_entry") != 0x200)
        throw image_error("loader: the entries are not at image offsets 0 and 0x200");
    // In the Linux boot protocol one handover offset serves both modes, and a 64-bit caller adds
    // 0x200 to it.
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
    // The loader's built-in length and the payload must come from the same packing run; a stale
    // constant is caught here.
    if (read_at<uint32_t>(pm, loader.symbol("unpacked_kernel_length"), "unpacked_kernel_length") !=
        payload.unpacked_length)
        throw image_error("loader: unpacked_kernel_length differs from the payload's total");
    // Relocated fields up to 8 bytes long may start at the span's end: they must stay inside the
    // area the loader reserves for the kernel.
    const uint64_t kernel_area =
        align_up(std::max<uint64_t>(payload.unpacked_length, payload.memory_footprint), 0x200000);
    // Example: an unpacked length of 0x234000 and a footprint of 0x235000 give an area of
    // 0x400000, so the span may be at most 0x3ffff8.
    if (symbol_value_u64(loader, pm, "kernel_relocation_span") + 8 > kernel_area)
        throw image_error("loader: the relocation span reaches beyond the kernel's area");

    assembled_image result{};
    // The protected-mode bytes follow this part, so image offset x lies at file offset
    // real_mode_part_size + x.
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
        // Setup addresses are file offsets. A section must lie between the setup code's start and
        // the end of the real-mode part and stay clear of the 16 bytes kept for the compatibility
        // table; ending exactly where the table starts is allowed.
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

    // Worked out before the setup header is written, because the header takes the value.
    result.required_memory_size = required_memory_size(l, payload);
    write_setup_header(file, l, s, result.required_memory_size);

    // The one compatibility entry: IA-32 firmware starts image_entry_32 at this RVA.
    file[compat_table_offset + 0] = 1;
    // The entry's length in bytes: type, length, 2-byte machine and 4-byte address.
    file[compat_table_offset + 1] = 8;
    // 0x014c is the PE machine number for IA-32.
    put<uint16_t>(file, compat_table_offset + 2, 0x014c);
    put<uint32_t>(file, compat_table_offset + 4,
                  real_mode_part_size + static_cast<uint32_t>(l.image_entry_32));
    // A type of 0 right after the 8-byte entry ends the table.
    file[compat_table_offset + 8] = 0;
    return result;
}

} // namespace tools
