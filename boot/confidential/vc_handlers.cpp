#include "boot/confidential/vc_handlers.h"

#include "boot/arch/physical_memory.h"
#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/decoder.h"
#include "boot/confidential/sev_detection.h"
#include "boot/confidential/vc_port_io.h"
#include "boot/core/string_routines.h"
#include "boot/memory/exceptions.h"

namespace boot {

namespace {

// Exit codes 0x40 to 0x5F stand for intercepted exceptions, which the loader never asks for.
constexpr uint64_t first_exception_exit_code = 0x40;
constexpr uint64_t last_exception_exit_code = 0x5f;

constexpr uint64_t cpuid_instruction_length = 2; // 0F A2

cpuid_query query_of(const exception_frame& frame) {
    return {static_cast<uint32_t>(frame.rax), static_cast<uint32_t>(frame.rcx), 0, 0, 0, 0};
}

// CPUID writes 32-bit registers, which clears their upper halves.
void store_cpuid_answer(exception_frame* frame, const cpuid_query& answer) {
    frame->rax = answer.eax;
    frame->rbx = answer.ebx;
    frame->rcx = answer.ecx;
    frame->rdx = answer.edx;
}

void emulate_cpuid(ghcb_page* ghcb, vc_context* context) {
    exception_frame* const frame = context->frame;
    cpuid_query query = query_of(*frame);
    int result = cpuid_from_table(ghcb, context, &query);
    if (result == cpuid_no_table)
        result = cpuid_via_ghcb(ghcb, context, &query);
    if (result != 0)
        end_vc_emulation();
    store_cpuid_answer(frame, query);
}

// RDTSC and RDTSCP write EDX:EAX (and ECX, TSC_AUX), each zero-extended.
void emulate_rdtsc(ghcb_page* ghcb, vc_context* context, uint64_t exit_code) {
    if (ghcb_exit_call(ghcb, context, exit_code, 0, 0) != vc_result::success)
        end_vc_emulation();
    const bool with_aux = exit_code == exit_code_rdtscp;
    if (!ghcb_is_valid(*ghcb, ghcb_field::rax) || !ghcb_is_valid(*ghcb, ghcb_field::rdx) ||
        (with_aux && !ghcb_is_valid(*ghcb, ghcb_field::rcx)))
        end_vc_emulation();
    exception_frame* const frame = context->frame;
    frame->rax = static_cast<uint32_t>(ghcb->rax);
    frame->rdx = static_cast<uint32_t>(ghcb->rdx);
    if (with_aux)
        frame->rcx = static_cast<uint32_t>(ghcb->rcx);
}

} // namespace

extern "C" void handle_vc_without_ghcb(exception_frame* frame, uint64_t exit_code) {
    if (exit_code != exit_code_cpuid)
        end_vc_emulation();
    cpuid_query query = query_of(*frame);
    int result = cpuid_from_table(nullptr, nullptr, &query);
    if (result == cpuid_no_table)
        result = cpuid_via_msr_protocol(&query);
    if (result != 0)
        end_vc_emulation();
    // A hypervisor that hides the encryption leaf or SEV in it is lying about the guest it runs.
    if ((query.leaf == cpuid_extended_maximum && query.eax < cpuid_encryption_leaf) ||
        (query.leaf == cpuid_encryption_leaf && !(query.eax & encryption_leaf_sev_supported)))
        end_vc_emulation();
    store_cpuid_answer(frame, query);
    frame->rip += cpuid_instruction_length;
}

extern "C" void handle_vc_exception(exception_frame* frame, uint64_t exit_code) {
    if (!active_ghcb && !establish_ghcb())
        end_vc_emulation();
    ghcb_page* const ghcb = active_ghcb;
    ghcb->sw_exit_code = 0;
    fill_bytes(ghcb->valid_bitmap, 0, sizeof ghcb->valid_bitmap);
    vc_context context;
    fill_bytes(&context, 0, sizeof context);
    context.frame = frame;

    if (exit_code >= first_exception_exit_code && exit_code <= last_exception_exit_code)
        end_vc_emulation();
    uint8_t bytes[max_instruction_length];
    memcpy(bytes, arch::physical_window(frame->rip, sizeof bytes), sizeof bytes);
    if (decode_instruction(&context.insn, bytes, sizeof bytes, decode_mode_64) < 0)
        end_vc_emulation();

    switch (exit_code) {
    case exit_code_cpuid:
        emulate_cpuid(ghcb, &context);
        break;
    case exit_code_rdtsc:
    case exit_code_rdtscp:
        emulate_rdtsc(ghcb, &context, exit_code);
        break;
    case exit_code_ioio:
        if (!emulate_port_io(ghcb, &context))
            return;
        break;
    default:
        end_vc_emulation();
    }
    frame->rip += context.insn.length;
}

} // namespace boot
