#include "tools/module_finisher/code_sites.h"

#include "tools/module_finisher/export_table.h"

namespace finisher {
namespace {

// The first byte of the branch whose 32-bit displacement lies at `field`: a jmp (0xe9), a jcc
// (0x0f 0x8x) or, when allowed, a call (0xe8).
std::optional<uint64_t> branch_start(const image_section& code, uint64_t field, bool allow_call) {
    if (field >= 1 && code.bytes[field - 1] == 0xe9)
        return field - 1;
    if (allow_call && field >= 1 && code.bytes[field - 1] == 0xe8)
        return field - 1;
    if (field >= 2 && code.bytes[field - 2] == 0x0f && (code.bytes[field - 1] & 0xf0) == 0x80)
        return field - 2;
    return std::nullopt;
}

template <typename Match>
std::vector<code_site> sites(const module_image& image, Match matches, bool allow_call,
                             const char* what) {
    std::vector<code_site> found;
    for (size_t s = 0; s < image.sections.size(); ++s) {
        const image_section& code = image.sections[s];
        if (!(code.flags & elf::flag_exec))
            continue;
        for (const image_relocation& r : code.relocations) {
            const std::string& name = image.symbols[r.symbol].name;
            if (!matches(name))
                continue;
            const auto start = r.offset < code.bytes.size()
                                   ? branch_start(code, r.offset, allow_call)
                                   : std::nullopt;
            if (!start || (r.type != elf::reloc_plt32 && r.type != elf::reloc_pc32))
                throw finish_error(std::string(what) + ": the reference to " + name + " at " +
                                   code.name + "+" + std::to_string(r.offset) +
                                   " is not a direct branch");
            found.push_back({s, *start, r.symbol});
        }
    }
    return found;
}

} // namespace

std::vector<code_site> return_thunk_jumps(const module_image& image) {
    return sites(
        image, [](const std::string& name) { return name == return_thunk_symbol; }, false,
        "return sites");
}

std::vector<code_site> static_call_sites(const module_image& image) {
    return sites(
        image,
        [](const std::string& name) { return name.rfind(static_call_trampoline_prefix, 0) == 0; },
        true, "static calls");
}

} // namespace finisher
