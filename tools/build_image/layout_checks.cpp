#include "tools/build_image/image_layout_rules.h"

namespace tools {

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

} // namespace tools
