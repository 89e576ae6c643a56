// The places in a module's code that the host patches or checks: every jump to the return
// thunk (.return_sites) and every call through a static-call trampoline (.static_call_sites).
#pragma once

#include <string>
#include <vector>

#include "tools/module_finisher/module_image.h"

namespace finisher {

struct code_site {
    size_t section;       // image section of the instruction
    uint64_t instruction; // offset of its first byte
    size_t target;        // image symbol it reaches
};

inline constexpr char return_thunk_symbol[] = "__x86_return_thunk";
inline constexpr char static_call_trampoline_prefix[] = "__SCT__";

// Jumps (jmp or jcc with a 32-bit displacement) to the return thunk.
std::vector<code_site> return_thunk_jumps(const module_image& image);
// Calls and tail jumps to a static-call trampoline.
std::vector<code_site> static_call_sites(const module_image& image);

} // namespace finisher
