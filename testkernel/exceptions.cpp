/*
 * Points the processor's 32 exception vectors at the assembly stubs and turns an exception into a
 * few report lines and an exit code. Faults are reported this way only once
 * install_exception_table has run, and the handler never returns to the faulting code.
 */
#include "testkernel/exceptions.h"

#include "boot/arch/descriptors.h"
#include "boot/memory/exceptions.h"
#include "testkernel/entry_state.h"
#include "testkernel/report.h"

#include <cstddef>
#include <cstdint>

namespace testkernel {

// What the stub and the processor leave on the stack.
struct fault_frame {
    // The order is fixed by the stack: the fields from rip on are in the order in which the
    // processor leaves them in 64-bit mode, lowest address first.
    uint64_t vector;
    uint64_t error_code; // 0 for the exceptions without one
    uint64_t rip;
    uint64_t cs;
    uint64_t rflags;
    uint64_t rsp;
    uint64_t ss;
};

} // namespace testkernel

extern "C" {
// 32 stubs of 16 bytes each (entry.S).
extern const char exception_stubs[];
[[noreturn]] void testkernel_exception(const testkernel::fault_frame* frame);
}

namespace testkernel {
namespace {

constexpr size_t exception_count = 32;
constexpr size_t stub_size = 16;
constexpr uint16_t kernel_code_selector = 0x08;
constexpr uint8_t present_interrupt_gate = 0x8e;

// Static because the processor reads the table at each exception, long after the installing
// function has returned.
boot::idt_gate exception_table[exception_count];

} // namespace

void install_exception_table() {
    for (size_t vector = 0; vector < exception_count; ++vector) {
        // Stubs are found by arithmetic alone, so each must fill exactly 16 bytes: vector 14
        // enters at exception_stubs + 224.
        const auto handler = reinterpret_cast<uint64_t>(exception_stubs + vector * stub_size);
        // A gate holds the handler's address in three pieces: bits 0-15, 16-31 and 32-63.
        exception_table[vector] = {static_cast<uint16_t>(handler),
                                   kernel_code_selector,
                                   0,
                                   present_interrupt_gate,
                                   static_cast<uint16_t>(handler >> 16),
                                   static_cast<uint32_t>(handler >> 32),
                                   0};
    }
    // The limit is the offset of the table's last byte, hence the minus one.
    arch::load_interrupt_table(
        {sizeof(exception_table) - 1, reinterpret_cast<uint64_t>(exception_table)});
}

} // namespace testkernel

void testkernel_exception(const testkernel::fault_frame* frame) {
    using namespace testkernel;
    end_line(); // the fault may have cut a line short
    report_hex("exception", frame->vector);
    report_hex("exception_error_code", frame->error_code);
    report_hex("exception_rip", frame->rip);
    report_word("checks", "fail");
    report_word("testkernel", "end");
    exit_emulator(EXIT_CODE_EXCEPTION);
}
