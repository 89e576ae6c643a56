// Fields of every relocated kind (probes.S), which the report reads back to see that the loader
// adjusted each kind for the virtual base it chose.
#pragma once

// An absolute symbol: it does not move with the kernel.
#define ABSOLUTE_PROBE_VALUE 0xbadc00

#ifndef __ASSEMBLER__
#include <cstdint>

extern "C" {
// movq $_text / $probe_data_marker: 32-bit sign-extended absolute fields.
uint64_t probe_sign_extended_text();
uint64_t probe_sign_extended_data_marker();
// leaq testkernel_absolute_probe(%rip): a PC-relative field that the inverse list corrects.
uint64_t probe_pc_relative_absolute();
// leaq _text / probe_data_marker(%rip): the running addresses, which need no relocation.
uint64_t probe_running_text();
uint64_t probe_running_data_marker();

// 64-bit absolute fields: _text, probe_data_marker, testkernel_absolute_probe.
struct probe_quads {
    uint64_t text;
    uint64_t data_marker;
    uint64_t absolute;
};
extern const probe_quads probe_rodata_quads;
extern probe_quads probe_data_quads;
}
#endif
