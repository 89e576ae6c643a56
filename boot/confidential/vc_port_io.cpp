// Port I/O under SEV-ES: the IOIO exit describes the instruction to the hypervisor as the IOIO
// intercept would (AMD APM vol. 2, 15.10.2); string instructions move their elements through the
// GHCB's shared buffer, at most a bufferful per exception.
#include "boot/confidential/vc_port_io.h"

#include "boot/arch/physical_memory.h"
#include "boot/confidential/vc_handlers.h"
#include "boot/core/string_routines.h"
#include "boot/memory/exceptions.h"

namespace boot {

namespace {

// Exit information 1 of an IOIO exit.
constexpr uint64_t ioio_in = 1u << 0;
constexpr uint64_t ioio_string = 1u << 2;
constexpr uint64_t ioio_rep = 1u << 3;
constexpr uint64_t ioio_data_8 = 1u << 4;
constexpr uint64_t ioio_data_16 = 1u << 5;
constexpr uint64_t ioio_data_32 = 1u << 6;
constexpr uint64_t ioio_address_16 = 1u << 7;
constexpr uint64_t ioio_address_32 = 1u << 8;
constexpr uint64_t ioio_address_64 = 1u << 9;
constexpr unsigned ioio_segment_shift = 10;
constexpr uint64_t segment_ds = 3;
constexpr unsigned ioio_port_shift = 16;

constexpr uint8_t opcode_in_immediate = 0xe4;
constexpr uint8_t opcode_out_immediate = 0xe6;
constexpr uint8_t opcode_in_dx = 0xec;
constexpr uint8_t opcode_out_dx = 0xee;
constexpr uint8_t opcode_ins = 0x6c;
constexpr uint8_t opcode_outs = 0x6e;
constexpr uint8_t byte_form_bit = 1; // the even opcode of each pair moves bytes

constexpr uint8_t prefix_repne = 0xf2;
constexpr uint8_t prefix_rep = 0xf3;

constexpr uint64_t rflags_direction = 1u << 10;

bool has_rep_prefix(const decoded_instruction& insn) {
    for (unsigned slot = 0; slot < 4 && insn.prefixes.byte(slot) != 0; ++slot)
        if (insn.prefixes.byte(slot) == prefix_rep || insn.prefixes.byte(slot) == prefix_repne)
            return true;
    return false;
}

uint64_t address_size_bits(uint8_t address_size) {
    switch (address_size) {
    case 2:
        return ioio_address_16;
    case 4:
        return ioio_address_32;
    case 8:
        return ioio_address_64;
    default:
        return 0;
    }
}

// Exit information 1 for the port-I/O instruction `insn` with DX as `rdx`, or 0 when `insn` is
// no port I/O.
uint64_t ioio_exit_info(const decoded_instruction& insn, uint64_t rdx) {
    const uint8_t opcode = insn.opcode.byte(0);
    uint64_t info = 0;
    uint64_t port = static_cast<uint16_t>(rdx);
    switch (opcode & ~byte_form_bit) {
    case opcode_in_immediate:
        info = ioio_in;
        port = insn.immediate.byte(0);
        break;
    case opcode_out_immediate:
        port = insn.immediate.byte(0);
        break;
    case opcode_in_dx:
        info = ioio_in;
        break;
    case opcode_out_dx:
        break;
    case opcode_ins:
        info = ioio_in | ioio_string;
        break;
    case opcode_outs:
        info = ioio_string | segment_ds << ioio_segment_shift;
        break;
    default:
        return 0;
    }
    if (has_rep_prefix(insn))
        info |= ioio_rep;
    if (!(opcode & byte_form_bit))
        info |= ioio_data_8;
    else
        info |= insn.operand_size == 2 ? ioio_data_16 : ioio_data_32;
    return info | address_size_bits(insn.address_size) | port << ioio_port_shift;
}

unsigned element_size(uint64_t info) {
    return (info & ioio_data_8) ? 1 : (info & ioio_data_16) ? 2 : 4;
}

// IN or OUT of AL, AX or EAX.
void exchange_accumulator(ghcb_page* ghcb, vc_context* context, uint64_t info, unsigned size) {
    exception_frame* const frame = context->frame;
    const uint64_t mask = (uint64_t{1} << (8 * size)) - 1;
    const bool in = info & ioio_in;
    ghcb->rax = in ? 0 : frame->rax & mask;
    ghcb_mark_valid(*ghcb, ghcb_field::rax);
    if (ghcb_exit_call(ghcb, context, exit_code_ioio, info, 0) != vc_result::success)
        end_vc_emulation();
    if (!in)
        return;
    if (!ghcb_is_valid(*ghcb, ghcb_field::rax))
        end_vc_emulation();
    // IN AL and IN AX leave the rest of RAX alone; IN EAX writes a 32-bit register, which clears
    // the upper half.
    const uint64_t kept = size == 4 ? 0 : frame->rax & ~mask;
    frame->rax = kept | (ghcb->rax & mask);
}

// INS or OUTS of up to a bufferful of elements; true when the instruction is complete.
bool move_string(ghcb_page* ghcb, vc_context* context, uint64_t info, unsigned size) {
    exception_frame* const frame = context->frame;
    // 64-bit code addresses with 64-bit registers, or under a 67 prefix with ECX, ESI and EDI,
    // whose writes clear the upper halves.
    const uint64_t register_mask = context->insn.address_size == 8 ? ~uint64_t{0} : 0xffffffff;
    const bool rep = info & ioio_rep;
    const uint64_t remaining = rep ? frame->rcx & register_mask : 1;
    // The processor repeats nothing for a count of 0.
    if (remaining == 0)
        return true;
    const uint64_t capacity = sizeof ghcb->shared_buffer / size;
    const uint64_t count = remaining < capacity ? remaining : capacity;
    // Element i lies at i steps from RSI or RDI, downwards when the direction flag is set; the
    // addresses are flat, whatever segment a prefix names.
    const uint64_t step = (frame->rflags & rflags_direction) ? 0 - uint64_t{size} : size;
    const bool in = info & ioio_in;
    uint64_t& index = in ? frame->rdi : frame->rsi;
    const auto element = [&](uint64_t i) {
        return arch::physical_window((index + i * step) & register_mask, size);
    };

    if (!in)
        for (uint64_t i = 0; i < count; ++i)
            memcpy(&ghcb->shared_buffer[i * size], element(i), size);
    ghcb->sw_scratch = arch::physical_address_of(ghcb->shared_buffer);
    ghcb_mark_valid(*ghcb, ghcb_field::sw_scratch);
    if (ghcb_exit_call(ghcb, context, exit_code_ioio, info, count) != vc_result::success)
        end_vc_emulation();
    if (in)
        for (uint64_t i = 0; i < count; ++i)
            memcpy(element(i), &ghcb->shared_buffer[i * size], size);

    index = (index + count * step) & register_mask;
    if (!rep)
        return true;
    // Every pass moves at least one element, so the instruction, run again, comes to its end.
    frame->rcx = (frame->rcx - count) & register_mask;
    return frame->rcx == 0;
}

} // namespace

bool emulate_port_io(ghcb_page* ghcb, vc_context* context) {
    const uint64_t info = ioio_exit_info(context->insn, context->frame->rdx);
    if (info == 0)
        end_vc_emulation();
    const unsigned size = element_size(info);
    if (info & ioio_string)
        return move_string(ghcb, context, info, size);
    exchange_accumulator(ghcb, context, info, size);
    return true;
}

} // namespace boot
