/*
 * Carries requests from an encrypted guest to the hypervisor, either as a single value in the GHCB
 * MSR or through a page both sides can read. establish_ghcb must succeed before that page is used:
 * it shares the page, clears it, publishes it in active_ghcb and, under SNP, registers its address
 * over the MSR. ghcb_exit_call then runs one exit and sorts the answer into success, an exception
 * to forward or an error. retire_ghcb takes the page back at the end.
 */
#include "boot/confidential/ghcb.h"

#include "boot/arch/halt.h"
#include "boot/arch/physical_memory.h"
#include "boot/arch/sev.h"
#include "boot/confidential/opcode_attribute.h"
#include "boot/confidential/sev_detection.h"
#include "boot/core/console.h"
#include "boot/core/cpu_features.h"
#include "boot/core/sections.h"
#include "boot/core/string_routines.h"
#include "boot/memory/page_tables.h"

namespace boot {

ghcb_page loader_ghcb_page;
// Null until establish_ghcb has mapped the page, which retire_ghcb takes as nothing to undo.
ghcb_page* active_ghcb;
// Negotiated before the self-copy on the boot-protocol road.
LOADER_KEPT_ACROSS_COPY uint16_t ghcb_protocol_version = 0;

namespace {

constexpr uint64_t frame_mask = ~uint64_t{0xfff};

// Event description in SW_EXITINFO2 of an answer that asks to forward an exception.
constexpr uint64_t event_valid = 1u << 31;
constexpr uint64_t event_error_code_valid = 1u << 11;
constexpr unsigned event_type_shift = 8;
constexpr uint64_t event_type_exception = 3;
constexpr uint64_t vector_general_protection = 13;
constexpr uint64_t vector_invalid_opcode = 6;

uint64_t ghcb_address() {
    return arch::physical_address_of(&loader_ghcb_page);
}

} // namespace

uint64_t ghcb_msr_exchange(uint64_t request) {
    arch::write_ghcb_msr(request);
    arch::vmgexit();
    return arch::read_ghcb_msr();
}

void ghcb_msr_terminate(termination_reason reason) {
    // The reason set goes in bits 12 to 15 and the code in bits 16 to 23, so set 1 with code 2
    // adds 0x21000 to the request.
    arch::write_ghcb_msr(msr_termination_request | uint64_t{reason.set & 0xf} << 12 |
                         uint64_t{reason.code & 0xff} << 16);
    arch::vmgexit();
    // Keeps the guest stopped even if the hypervisor resumes it.
    arch::halt_forever();
}

bool establish_ghcb() {
    const uint64_t address = ghcb_address();
    if (map_page_decrypted(address) != 0)
        return false;
    // Cleared only after the mapping has changed, because bytes written through the encrypted
    // mapping would not read as zeros through the shared one.
    fill_bytes(&loader_ghcb_page, 0, sizeof loader_ghcb_page);
    // The decoder is needed only once #VC exceptions are served through a GHCB.
    fill_opcode_table_index();
    active_ghcb = &loader_ghcb_page;
    if (sev_status_bits & sev_status_snp_active) {
        const uint64_t answer = ghcb_msr_exchange(msr_registration_request | address);
        if ((answer & ghcb_msr_code_mask) != msr_registration_response ||
            (answer & frame_mask) != (address & frame_mask))
            ghcb_msr_terminate(terminate_registration);
    }
    return true;
}

vc_result ghcb_exit_call(ghcb_page* ghcb, vc_context* context, uint64_t exit_code,
                         uint64_t exit_info_1, uint64_t exit_info_2) {
    // Only the three exit fields are filled and marked here; registers that an exit needs must be
    // placed in the page beforehand.
    ghcb->ghcb_usage = 0;
    ghcb->protocol_version = ghcb_protocol_version;
    ghcb->sw_exit_code = exit_code;
    ghcb->sw_exit_info_1 = exit_info_1;
    ghcb->sw_exit_info_2 = exit_info_2;
    ghcb_mark_valid(*ghcb, ghcb_field::sw_exit_code);
    ghcb_mark_valid(*ghcb, ghcb_field::sw_exit_info_1);
    ghcb_mark_valid(*ghcb, ghcb_field::sw_exit_info_2);

    // A page-state change may have left its own request in the MSR since the last exit.
    arch::write_ghcb_msr(arch::physical_address_of(ghcb));
    arch::vmgexit();

    const uint32_t answer = static_cast<uint32_t>(ghcb->sw_exit_info_1);
    if (answer == 0)
        return vc_result::success;
    if (answer != 1)
        return vc_result::hypervisor_error;
    // The page is shared, so the event is copied once and every test and use below works on that
    // copy.
    const uint64_t event = ghcb->sw_exit_info_2;
    const uint64_t vector = event & 0xff;
    const uint64_t type = (event >> event_type_shift) & 7;
    // Only a valid event of exception type with vector 6 or 13 is forwarded: 0x80000b0d is a
    // general protection fault with an error code, taken from the upper 32 bits.
    if (!(event & event_valid) || type != event_type_exception ||
        (vector != vector_general_protection && vector != vector_invalid_opcode))
        return vc_result::hypervisor_error;
    context->fault_vector = vector;
    if (event & event_error_code_valid)
        context->fault_error_code = event >> 32;
    return vc_result::forward_exception;
}

void retire_ghcb() {
    if (!active_ghcb)
        return;
    if (!cpu_capability_present(capability_rdrand))
        fatal_error(
            "RDRAND instruction not supported - no trusted source of randomness available\n");
    const uint64_t address = ghcb_address();
    if (map_page_encrypted(address) != 0)
        fatal_error("Can't map GHCB page encrypted");
    // Done after the page is encrypted again; from here on a stray access faults.
    if (clear_page_present(address) != 0)
        fatal_error("Can't unmap GHCB page");
}

bool is_ghcb_page(uint64_t address) {
    return (address & frame_mask) == ghcb_address();
}

} // namespace boot
