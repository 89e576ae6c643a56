/* Architectural numbers the assembly entries and C++ both use: model-specific registers,
   control-register and EFER bits, the loader's selectors and exception vectors. Plain defines,
   so that assembly and C++ read the same numbers (AMD APM vol. 2, 3.1 and A.2). */
#pragma once

#define MSR_EFER 0xc0000080
#define MSR_GHCB 0xc0010130       /* AMD APM vol. 2, 15.35 */
#define MSR_SEV_STATUS 0xc0010131 /* AMD APM vol. 2, 15.34 */

#define EFER_LME_BIT 8 /* long mode enable */

#define CR0_PROTECTION_BIT 0
#define CR0_PAGING_BIT 31
#define CR4_PAE_BIT 5
#define CR4_LA57_BIT 12 /* 5-level paging */

/* Slots of loader_gdt (boot/protocol_entry.S). */
#define LOADER_SELECTOR_CODE32 0x08
#define LOADER_SELECTOR_CODE64 0x10
#define LOADER_SELECTOR_DATA32 0x18
#define LOADER_SELECTOR_TSS 0x20

#define VECTOR_VMM_COMMUNICATION 29 /* #VC */
