/* The processor features the kernel's code takes for granted, checked by the 32-bit and 64-bit
   heads (check_long_mode_cpu) and by the 16-bit setup, which also names what is missing. Plain
   defines, so that assembly and C++ read the same bits: CPUID leaf 1 EDX and leaf 0x80000001 EDX
   (AMD APM vol. 3, appendix E). */
#pragma once

#define CPUID_1_EDX_FPU_BIT 0
#define CPUID_1_EDX_MSR_BIT 5
#define CPUID_1_EDX_PAE_BIT 6
#define CPUID_1_EDX_CX8_BIT 8
#define CPUID_1_EDX_CMOV_BIT 15
#define CPUID_1_EDX_FXSR_BIT 24
#define CPUID_1_EDX_SSE_BIT 25
#define CPUID_1_EDX_SSE2_BIT 26
#define CPUID_80000001_EDX_LONG_MODE_BIT 29

#define REQUIRED_CPUID_1_EDX                                                                       \
    ((1 << CPUID_1_EDX_FPU_BIT) | (1 << CPUID_1_EDX_MSR_BIT) | (1 << CPUID_1_EDX_PAE_BIT) |        \
     (1 << CPUID_1_EDX_CX8_BIT) | (1 << CPUID_1_EDX_CMOV_BIT) | (1 << CPUID_1_EDX_FXSR_BIT) |      \
     (1 << CPUID_1_EDX_SSE_BIT) | (1 << CPUID_1_EDX_SSE2_BIT))
