// The guest's side of the guest-hypervisor communication protocol of SEV-ES and SEV-SNP guests
// (AMD publication 56421, GHCB standardization): the MSR protocol, the GHCB page and its exit call,
// and the termination request that ends every unrecoverable condition of confidential-guest
// support.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/confidential/decoder.h"
#include "boot/memory/confidential_support.h"

namespace boot {

struct exception_frame;

// The GHCB page as AMD's GHCB standardization lays it out; only the fields the loader uses are
// named.
struct alignas(4096) ghcb_page {
    uint8_t reserved_before_rax[0x1f8];
    uint64_t rax;
    uint8_t reserved_before_rcx[0x308 - 0x200];
    uint64_t rcx;
    uint64_t rdx;
    uint64_t rbx;
    uint8_t reserved_before_exit_code[0x390 - 0x320];
    uint64_t sw_exit_code;
    uint64_t sw_exit_info_1;
    uint64_t sw_exit_info_2;
    uint64_t sw_scratch;
    uint8_t reserved_before_xcr0[0x3e8 - 0x3b0];
    uint64_t xcr0;
    uint8_t valid_bitmap[16];
    uint8_t reserved_before_shared_buffer[0x800 - 0x400];
    uint8_t shared_buffer[0x7f0];
    uint8_t reserved_before_version[0xffa - 0xff0];
    uint16_t protocol_version;
    uint32_t ghcb_usage;
};
static_assert(sizeof(ghcb_page) == 4096);
static_assert(offsetof(ghcb_page, rax) == 0x1f8);
static_assert(offsetof(ghcb_page, rcx) == 0x308);
static_assert(offsetof(ghcb_page, rdx) == 0x310);
static_assert(offsetof(ghcb_page, rbx) == 0x318);
static_assert(offsetof(ghcb_page, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_page, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb_page, sw_exit_info_2) == 0x3a0);
static_assert(offsetof(ghcb_page, sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb_page, xcr0) == 0x3e8);
static_assert(offsetof(ghcb_page, valid_bitmap) == 0x3f0);
static_assert(offsetof(ghcb_page, shared_buffer) == 0x800);
static_assert(offsetof(ghcb_page, protocol_version) == 0xffa);
static_assert(offsetof(ghcb_page, ghcb_usage) == 0xffc);

// Bit n of the valid bitmap stands for the 8-byte field at offset 8 * n.
enum class ghcb_field : uint8_t {
    rax = offsetof(ghcb_page, rax) / 8,
    rcx = offsetof(ghcb_page, rcx) / 8,
    rdx = offsetof(ghcb_page, rdx) / 8,
    rbx = offsetof(ghcb_page, rbx) / 8,
    sw_exit_code = offsetof(ghcb_page, sw_exit_code) / 8,
    sw_exit_info_1 = offsetof(ghcb_page, sw_exit_info_1) / 8,
    sw_exit_info_2 = offsetof(ghcb_page, sw_exit_info_2) / 8,
    sw_scratch = offsetof(ghcb_page, sw_scratch) / 8,
    xcr0 = offsetof(ghcb_page, xcr0) / 8,
};
static_assert(static_cast<unsigned>(ghcb_field::rax) == 63);
static_assert(static_cast<unsigned>(ghcb_field::rbx) == 99);
static_assert(static_cast<unsigned>(ghcb_field::sw_scratch) == 117);
static_assert(static_cast<unsigned>(ghcb_field::xcr0) == 125);

inline void ghcb_mark_valid(ghcb_page& ghcb, ghcb_field field) {
    const unsigned bit = static_cast<unsigned>(field);
    ghcb.valid_bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}
[[nodiscard]] inline bool ghcb_is_valid(const ghcb_page& ghcb, ghcb_field field) {
    const unsigned bit = static_cast<unsigned>(field);
    return (ghcb.valid_bitmap[bit / 8] >> (bit % 8)) & 1;
}

// Exit codes the loader sends.
inline constexpr uint64_t exit_code_rdtsc = 0x6e;
inline constexpr uint64_t exit_code_cpuid = 0x72;
inline constexpr uint64_t exit_code_ioio = 0x7b;
inline constexpr uint64_t exit_code_rdtscp = 0x87;
inline constexpr uint64_t exit_code_termination = 0x8000fffe;

// MSR protocol: bits 11:0 of the value are the request or response code.
inline constexpr uint64_t ghcb_msr_code_mask = 0xfff;
inline constexpr uint64_t msr_sev_information_request = 0x002;
inline constexpr uint64_t msr_sev_information_response = 0x001;
inline constexpr uint64_t msr_cpuid_request = 0x004;
inline constexpr uint64_t msr_cpuid_response = 0x005;
inline constexpr uint64_t msr_registration_request = 0x012;
inline constexpr uint64_t msr_registration_response = 0x013;
inline constexpr uint64_t msr_page_state_request = 0x014;
inline constexpr uint64_t msr_page_state_response = 0x015;
inline constexpr uint64_t msr_features_request = 0x080;
inline constexpr uint64_t msr_features_response = 0x081;
inline constexpr uint64_t msr_termination_request = 0x100;
// Feature bit 0 of the hypervisor's answer, at bit 12 of the MSR.
inline constexpr uint64_t hypervisor_feature_snp = uint64_t{1} << 12;

// The highest GHCB protocol version the loader speaks.
inline constexpr uint16_t ghcb_version_spoken = 2;

// Termination reasons: a reason set and a code within it.
struct termination_reason {
    uint32_t set;
    uint32_t code;
};
inline constexpr termination_reason terminate_general{0, 0};
inline constexpr termination_reason terminate_protocol_version{0, 1};
inline constexpr termination_reason terminate_snp_unsupported{0, 2};
inline constexpr termination_reason terminate_registration{1, 0};
inline constexpr termination_reason terminate_page_state{1, 1};
inline constexpr termination_reason terminate_pvalidate{1, 2};
inline constexpr termination_reason terminate_not_vmpl0{1, 3};
inline constexpr termination_reason terminate_cpuid_table{1, 4};
inline constexpr termination_reason terminate_cpuid_hypervisor{1, 5};

// What one #VC emulation works on.
struct vc_context {
    exception_frame* frame;
    decoded_instruction insn;
    uint64_t fault_vector;     // an exception the hypervisor asks to forward
    uint64_t fault_error_code; // and its error code
};

enum class vc_result : uint32_t {
    success = 0,
    hypervisor_error = 2, // neither success nor a forwardable exception
    forward_exception = 4,
};

// The GHCB: one page in the uninitialised data, mapped shared once established.
extern ghcb_page loader_ghcb_page;
// The GHCB in use, null until establish_ghcb.
extern ghcb_page* active_ghcb;
// The negotiated protocol version: min(hypervisor maximum, 2), 0 before the negotiation.
extern uint16_t ghcb_protocol_version;

// One MSR-protocol exchange: writes `request` into the GHCB MSR, exits to the hypervisor and
// returns the MSR's value then.
[[nodiscard]] uint64_t ghcb_msr_exchange(uint64_t request);

// Asks the hypervisor to end the guest for `reason` and halts.
[[noreturn]] void ghcb_msr_terminate(termination_reason reason);

// Maps the GHCB page shared, clears it, fills the decoder's table index and, under SNP, registers
// the page with the hypervisor. False when the page could not be remapped (nothing else changed).
[[nodiscard]] bool establish_ghcb();

// One exit through `ghcb`: the caller has filled the input fields with their valid bits. The
// answer's class, with a forwardable exception's vector and error code put into `context`.
[[nodiscard]] vc_result ghcb_exit_call(ghcb_page* ghcb, vc_context* context, uint64_t exit_code,
                                       uint64_t exit_info_1, uint64_t exit_info_2);

} // namespace boot
