// The processor as the fuzz targets see it: every CPUID leaf reads as zeros (no extended leaves,
// so the default physical-address width applies).
#include "boot/arch/cpu.h"

arch::cpuid_result arch::cpuid(uint32_t, uint32_t) {
    return {};
}
