#include "boot/memory/exceptions.h"

#include "boot/arch/halt.h"
#include "boot/arch/paging_control.h"
#include "boot/arch/physical_memory.h"
#include "boot/core/console.h"
#include "boot/core/image_layout.h"
#include "boot/core/sections.h"
#include "boot/memory/confidential_support.h"
#include "boot/memory/page_tables.h"

namespace boot {

// Written by load_early_idt before the self-copy, so it travels with the copy.
LOADER_KEPT_ACROSS_COPY loader_interrupt_table loader_idt = {{sizeof(loader_idt.gates) - 1, 0}, {}};

LOADER_KEPT_ACROSS_COPY bool fault_report_begun = false;

namespace {

uint64_t address_of(void (*entry)()) {
    return reinterpret_cast<uint64_t>(entry);
}

// Every vector to its report, then the gates of the stage on top.
void set_unexpected_exception_gates() {
    for (unsigned vector = 0; vector < loader_idt_gates; ++vector)
        set_idt_gate(static_cast<int32_t>(vector), address_of(unexpected_exception_entries) +
                                                       vector * unexpected_exception_entry_size);
}

// Whether the fault at frame->rip was the probe read's; it then resumes where the probe fails.
bool resume_probe(exception_frame* frame) {
    const uint64_t resume = arch::probe_resume_address(frame->rip);
    if (resume == 0)
        return false;
    frame->rip = resume;
    return true;
}

void load_loader_idt() {
    loader_idt.descriptor.base = reinterpret_cast<uint64_t>(&loader_idt.gates);
    arch::load_interrupt_table(loader_idt.descriptor);
}

} // namespace

void set_idt_gate(int32_t vector, uint64_t handler) {
    idt_gate gate{};
    gate.offset_low = static_cast<uint16_t>(handler);
    gate.selector = loader_code_selector;
    gate.type_attributes = trap_gate_present;
    gate.offset_middle = static_cast<uint16_t>(handler >> 16);
    gate.offset_high = static_cast<uint32_t>(handler >> 32);
    loader_idt.gates[vector] = gate;
}

void load_early_idt() {
    set_unexpected_exception_gates();
    set_idt_gate(nmi_vector, address_of(nmi_entry));
    set_idt_gate(general_protection_vector, address_of(general_protection_entry));
    set_idt_gate(page_fault_vector, address_of(early_page_fault_entry));
    set_idt_gate(vmm_communication_vector, address_of(early_vc_entry));
    load_loader_idt();
}

void load_boot_idt() {
    set_unexpected_exception_gates();
    set_idt_gate(general_protection_vector, address_of(general_protection_entry));
    set_idt_gate(page_fault_vector, address_of(page_fault_entry));
    set_idt_gate(nmi_vector, address_of(nmi_entry));
    // Without SEV-ES no #VC can arrive; the gate of stage 1 points into the image before the copy,
    // so it is overwritten with a present gate of offset 0.
    set_idt_gate(vmm_communication_vector,
                 (sev_status_bits & sev_status_es_active) ? address_of(vc_entry) : 0);
    load_loader_idt();
}

void release_boot_idt() {
    retire_ghcb();
    loader_idt.descriptor = {0, 0};
    arch::load_interrupt_table(loader_idt.descriptor);
}

void handle_boot_page_fault(exception_frame* frame, uint64_t error_code) {
    const uint64_t address = arch::read_cr2();
    const bool in_ghcb = is_ghcb_page(address);
    if (error_code & unexpected_fault_bits)
        report_fatal_fault("Unexpected page-fault:", error_code, address, frame->rip);
    if (in_ghcb)
        report_fatal_fault("Page-fault on GHCB page:", error_code, address, frame->rip);
    // A mapping helps only where the identity map can reach and only in tables that CR3 holds;
    // otherwise the access would fault again for ever.
    if (address > physical_address_mask || !loader_tables_live()) {
        if (resume_probe(frame))
            return;
        report_fatal_fault("Unexpected page-fault:", error_code, address, frame->rip);
    }
    const uint64_t base = address & ~(page_size_2m - 1);
    map_identity_range(base, base + page_size_2m);
}

void handle_early_page_fault(exception_frame* frame, uint64_t error_code) {
    if (!resume_probe(frame))
        report_fatal_fault("Unexpected page-fault:", error_code, arch::read_cr2(), frame->rip);
}

void handle_general_protection(exception_frame* frame, uint64_t error_code) {
    if (!resume_probe(frame))
        report_unexpected_exception(general_protection_vector, error_code, frame->rip);
}

void report_unexpected_exception(uint64_t vector, uint64_t error_code, uint64_t rip) {
    char message[] = "Unexpected exception 00:";
    constexpr size_t tens = sizeof "Unexpected exception " - 1;
    message[tens] = static_cast<char>('0' + vector / 10 % 10);
    message[tens + 1] = static_cast<char>('0' + vector % 10);
    report_fatal_fault(message, error_code, arch::read_cr2(), rip);
}

void ignore_nmi(exception_frame*, uint64_t) {}

void report_fatal_fault(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
    if (fault_report_begun)
        arch::halt_forever();
    fault_report_begun = true;
    start_console_for_fault_report();
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(rip - reinterpret_cast<uint64_t>(_head));
    console_write("\n");
    fatal_error("Stopping.\n");
}

} // namespace boot
