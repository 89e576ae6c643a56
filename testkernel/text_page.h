// How the page tables in force at the kernel entry map the kernel's own code: the page that
// holds the entry point, walked from the entry's CR3 through physical memory.
#pragma once

#include "testkernel/entry_state.h"

namespace testkernel {

void report_text_page(const entry_state& state);

} // namespace testkernel
