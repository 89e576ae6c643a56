// The loader's exception handling: its 64-bit interrupt table, the gate writer, the two loading
// stages and the release before the kernel is entered, the entry stubs
// (boot/memory/exception_stubs.S) with the frame they build, the page-fault handler that maps
// memory on demand, and the fatal fault report. The loader runs with interrupts disabled; only
// exceptions arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/arch/architectural_constants.h"
#include "boot/arch/descriptors.h"

namespace boot {

// One 16-byte gate of the 64-bit interrupt table.
struct [[gnu::packed]] idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t interrupt_stack;
    uint8_t type_attributes;
    uint16_t offset_middle;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, selector) == 2);
static_assert(offsetof(idt_gate, interrupt_stack) == 4);
static_assert(offsetof(idt_gate, type_attributes) == 5);
static_assert(offsetof(idt_gate, offset_middle) == 6);
static_assert(offsetof(idt_gate, offset_high) == 8);
static_assert(offsetof(idt_gate, reserved) == 12);

inline constexpr uint16_t loader_code_selector = LOADER_SELECTOR_CODE64;
inline constexpr uint8_t trap_gate_present = 0x8f; // present, privilege 0, 64-bit trap gate
inline constexpr unsigned loader_idt_gates = 32;
inline constexpr uint64_t unexpected_exception_entry_size = 16;

[[nodiscard]] constexpr uint64_t gate_handler(const idt_gate& gate) {
    return gate.offset_low | uint64_t{gate.offset_middle} << 16 | uint64_t{gate.offset_high} << 32;
}

// The table with its pseudo-descriptor in front (limit 0x1ff; the base is filled when loaded).
struct loader_interrupt_table {
    arch::table_descriptor descriptor;
    alignas(16) idt_gate gates[loader_idt_gates];
};

inline constexpr unsigned nmi_vector = 2;
inline constexpr unsigned general_protection_vector = 13;
inline constexpr unsigned page_fault_vector = 14;
inline constexpr unsigned vmm_communication_vector = VECTOR_VMM_COMMUNICATION;

// Page-fault error-code bits that no on-demand mapping can cure: protection violation (0),
// user access (2), reserved bit set (3).
inline constexpr uint64_t unexpected_fault_bits = 0xd;

extern "C" {

extern loader_interrupt_table loader_idt;
// Set when a fault report begins, so that a fault inside the report halts instead of looping.
// Kept across the self-copy.
extern bool fault_report_begun;

// What the entry stubs build on the stack, lowest address first. Handlers may change the saved
// registers and rip; the stub restores them before IRETQ.
struct exception_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    uint64_t error_code; // 0 for an NMI, pushed by its stub
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(exception_frame) == 21 * 8);
static_assert(offsetof(exception_frame, rdi) == 14 * 8);
static_assert(offsetof(exception_frame, error_code) == 15 * 8);
static_assert(offsetof(exception_frame, rip) == 16 * 8);
static_assert(offsetof(exception_frame, ss) == 20 * 8);

// The entry stubs (exception_stubs.S); reached through their gates, never called.
void page_fault_entry();
void nmi_entry();
void early_vc_entry();
void vc_entry();
void early_page_fault_entry();
void general_protection_entry();
// 32 entries of unexpected_exception_entry_size bytes, one per vector, each ending in
// report_unexpected_exception.
void unexpected_exception_entries();

// Writes gate `vector` (0 to 31) for `handler`; handler 0 gives a present gate with offset 0.
void set_idt_gate(int32_t vector, uint64_t handler);

// Both stages give every vector a gate: one the loader does not expect ends in a fault report on
// the console (started from the command line if it is not up yet) instead of a reset.
// Stage 1: #VC (early_vc_entry), page faults and general-protection faults that only a probe
// read survives (physical_memory.h), NMIs ignored. Called by long_mode_entry before the
// self-copy, in 64-bit mode with loader_gdt loaded and interrupts disabled.
void load_early_idt();
// Stage 2: page faults mapped on demand, NMIs, and #VC when SEV-ES is active (else its gate stays
// present with handler offset 0). Called by post_copy_entry in the copy, after the uninitialised
// data is cleared.
void load_boot_idt();
// Retires the GHCB and loads an empty table (limit 0, base 0) for the kernel. Called last by
// loader_main, with the loader's identity map live.
void release_boot_idt();

// Behind page_fault_entry: maps the faulting 2 MiB and returns so the access is retried, or
// reports the fault and stops when mapping cannot help.
void handle_boot_page_fault(exception_frame* frame, uint64_t error_code);
// Behind early_page_fault_entry and general_protection_entry: a fault of the probe read resumes
// where the probe reports failure; any other is reported.
void handle_early_page_fault(exception_frame* frame, uint64_t error_code);
void handle_general_protection(exception_frame* frame, uint64_t error_code);
// Behind unexpected_exception_entries: "Unexpected exception <vector>:" and the fault report.
[[noreturn]] void report_unexpected_exception(uint64_t vector, uint64_t error_code, uint64_t rip);
// Behind nmi_entry: nothing to do.
void ignore_nmi(exception_frame* frame, uint64_t error_code);

// Prints the message, the error code, the faulting address and rip relative to _head, then stops
// through fatal_error. A fault while reporting halts at once rather than report again.
[[noreturn]] void report_fatal_fault(const char* message, uint64_t error_code, uint64_t address,
                                     uint64_t rip);
}

} // namespace boot
