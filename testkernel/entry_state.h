// What the test kernel finds when it is entered, recorded by its entry before it changes
// anything. Shared by entry.S (the offsets) and the report.
#pragma once

#define ENTRY_STATE_BOOT_PAGE 0
#define ENTRY_STATE_PHYSICAL_BASE 8
#define ENTRY_STATE_VIRTUAL_BASE 16
#define ENTRY_STATE_ENTRY_ADDRESS 24
#define ENTRY_STATE_RFLAGS 32
#define ENTRY_STATE_CR0 40
#define ENTRY_STATE_CR3 48
#define ENTRY_STATE_CR4 56
#define ENTRY_STATE_EFER 64
#define ENTRY_STATE_GDT 72
#define ENTRY_STATE_IDT 88
#define ENTRY_STATE_CODE_SELECTOR 104
#define ENTRY_STATE_SIZE 112

// Exit codes written to the isa-debug-exit port; QEMU exits with (code << 1) | 1.
#define EXIT_CODE_PASS 0x10
#define EXIT_CODE_FAIL 0x11
#define EXIT_CODE_MISALIGNED_BASE 0x12
#define EXIT_CODE_PAGE_TABLES_EXHAUSTED 0x13
#define EXIT_CODE_EXCEPTION 0x14
#define EXIT_CODE_WRONG_ENTRY 0x15
#define DEBUG_EXIT_PORT 0xf4

#ifndef __ASSEMBLER__
#include "boot/arch/descriptors.h"

#include <cstddef>
#include <cstdint>

namespace testkernel {

struct [[gnu::packed]] entry_state {
    uint64_t boot_page; // RSI
    uint64_t physical_base;
    uint64_t virtual_base; // from a relocated 64-bit field
    uint64_t entry_address;
    uint64_t rflags;
    uint64_t cr0;
    uint64_t cr3;
    uint64_t cr4;
    uint64_t efer;
    arch::table_descriptor gdt; // as SGDT stores it
    uint8_t reserved_52[6];
    arch::table_descriptor idt; // as SIDT stores it
    uint8_t reserved_62[6];
    uint16_t code_selector;
    uint8_t reserved_6a[6];
};
static_assert(sizeof(entry_state) == ENTRY_STATE_SIZE);
static_assert(offsetof(entry_state, boot_page) == ENTRY_STATE_BOOT_PAGE);
static_assert(offsetof(entry_state, physical_base) == ENTRY_STATE_PHYSICAL_BASE);
static_assert(offsetof(entry_state, virtual_base) == ENTRY_STATE_VIRTUAL_BASE);
static_assert(offsetof(entry_state, entry_address) == ENTRY_STATE_ENTRY_ADDRESS);
static_assert(offsetof(entry_state, rflags) == ENTRY_STATE_RFLAGS);
static_assert(offsetof(entry_state, cr0) == ENTRY_STATE_CR0);
static_assert(offsetof(entry_state, cr3) == ENTRY_STATE_CR3);
static_assert(offsetof(entry_state, cr4) == ENTRY_STATE_CR4);
static_assert(offsetof(entry_state, efer) == ENTRY_STATE_EFER);
static_assert(offsetof(entry_state, gdt) == ENTRY_STATE_GDT);
static_assert(offsetof(entry_state, idt) == ENTRY_STATE_IDT);
static_assert(offsetof(entry_state, code_selector) == ENTRY_STATE_CODE_SELECTOR);

} // namespace testkernel
#endif
