// Fuzz target for what the hypervisor answers an SEV guest: the SEV status, the answers to the
// SEV-information and feature requests and RMPADJUST's result drive one detection, and the rest
// of the input gives SW_EXITINFO1 and SW_EXITINFO2 of successive GHCB exits. Detection must end
// accepted with a consistent state or in one of its terminations; every exit answer must be
// classified as success, a hypervisor error or a forwardable #GP or #UD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/arch/cpu.h"
#include "boot/arch/halt.h"
#include "boot/arch/physical_memory.h"
#include "boot/arch/sev.h"
#include "boot/confidential/cpuid_table.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/opcode_attribute.h"
#include "boot/confidential/sev_detection.h"
#include "boot/core/console.h"
#include "boot/core/cpu_features.h"
#include "boot/core/string_routines.h"
#include "boot/memory/confidential_support.h"
#include "boot/memory/page_tables.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct halted {};

constexpr uint8_t encryption_bit = 51;

// The hypervisor of one input.
struct answers {
    uint64_t status;
    uint64_t sev_information;
    uint64_t features;
    uint32_t rmpadjust;
    uint64_t exit_info_1;
    uint64_t exit_info_2;
} hv;
uint64_t ghcb_msr;
uint64_t termination_request; // 0: none

} // namespace

// The processor and the hypervisor.
arch::cpuid_result arch::cpuid(uint32_t leaf, uint32_t) {
    if (leaf == 0x80000000)
        return {0x8000001f, 0, 0, 0};
    if (leaf == 0x8000001f)
        return {0x2, encryption_bit, 0, 0};
    return {};
}
uint64_t arch::read_msr(uint32_t) {
    return hv.status;
}
uint64_t arch::read_ghcb_msr() {
    return ghcb_msr;
}
void arch::write_ghcb_msr(uint64_t value) {
    ghcb_msr = value;
}
void arch::vmgexit() {
    switch (ghcb_msr & 0xfff) {
    case 0x000: {
        auto* ghcb = reinterpret_cast<boot::ghcb_page*>(ghcb_msr);
        ghcb->sw_exit_info_1 = hv.exit_info_1;
        ghcb->sw_exit_info_2 = hv.exit_info_2;
        return;
    }
    case 0x002:
        ghcb_msr = hv.sev_information;
        return;
    case 0x080:
        ghcb_msr = hv.features;
        return;
    case 0x100:
        termination_request = ghcb_msr;
        return;
    default:
        std::abort(); // detection sends nothing else
    }
}
uint32_t arch::rmpadjust_4k(uint64_t, uint64_t) {
    return hv.rmpadjust;
}
void arch::halt_with_stack_pointer(uint64_t) {
    throw halted{};
}
void arch::halt_forever() {
    throw halted{};
}
uint64_t arch::physical_address_of(const void* object) {
    return reinterpret_cast<uint64_t>(object);
}

// The loader services detection and the GHCB reach; none of these runs on these paths but the
// blob lookup.
uint64_t boot::locate_confidential_blob(boot_parameter_block*) {
    return 0;
}
void boot::load_cpuid_table(uint64_t) {
    std::abort();
}
void boot::fatal_error(const char*) {
    std::abort(); // only with a blob
}
int boot::map_page_decrypted(uint64_t) {
    std::abort();
}
int boot::map_page_encrypted(uint64_t) {
    std::abort();
}
int boot::clear_page_present(uint64_t) {
    std::abort();
}
void boot::fill_opcode_table_index() {
    std::abort();
}
bool boot::cpu_capability_present(uint32_t) {
    std::abort();
}
void* boot::fill_bytes(void* dest, int byte, size_t n) {
    return std::memset(dest, byte, n);
}

namespace {

void check_detection() {
    boot::sev_status_bits = 0;
    boot::encryption_mask = 0;
    boot::ghcb_protocol_version = 0;
    termination_request = 0;
    bool returned = true;
    try {
        ::detect_sev_and_setup(nullptr);
    } catch (const halted&) {
        returned = false;
    }
    fuzz::check(boot::sev_status_bits == hv.status);
    const uint16_t maximum = static_cast<uint16_t>(hv.sev_information >> 48);
    const uint16_t minimum = static_cast<uint16_t>(hv.sev_information >> 32);
    if (!returned) {
        // A termination request, of one of detection's reasons, and nothing decided.
        const uint64_t reason = termination_request >> 12;
        fuzz::check((termination_request & 0xfff) == 0x100);
        fuzz::check(reason == 0x10 || reason == 0x20 || reason == 0x31);
        fuzz::check(boot::encryption_mask == 0);
        return;
    }
    fuzz::check(termination_request == 0);
    if (!(hv.status & boot::sev_status_active)) {
        fuzz::check(boot::encryption_mask == 0 && boot::ghcb_protocol_version == 0);
        return;
    }
    fuzz::check(boot::encryption_mask == uint64_t{1} << encryption_bit);
    const uint16_t version = boot::ghcb_protocol_version;
    if (hv.status & boot::sev_status_es_active) {
        // A version both sides speak, the highest of them.
        fuzz::check((hv.sev_information & 0xfff) == 0x001);
        fuzz::check(version >= 1 && version <= 2 && minimum <= version && version <= maximum);
        fuzz::check(version == (maximum < 2 ? maximum : 2));
    } else {
        fuzz::check(version == 0);
    }
    if (hv.status & boot::sev_status_snp_active) {
        fuzz::check(version == 2);
        fuzz::check((hv.features & 0xfff) == 0x081 && (hv.features & (1u << 12)));
        fuzz::check(hv.rmpadjust == 0);
    }
}

void check_exit() {
    boot::ghcb_protocol_version = 2;
    constexpr uint64_t untouched = 0x5555;
    boot::vc_context context{};
    context.fault_vector = untouched;
    context.fault_error_code = untouched;
    const boot::vc_result result =
        boot::ghcb_exit_call(&boot::loader_ghcb_page, &context, boot::exit_code_rdtsc, 0, 0);
    fuzz::check(ghcb_msr == reinterpret_cast<uint64_t>(&boot::loader_ghcb_page));
    const auto low = static_cast<uint32_t>(hv.exit_info_1);
    switch (result) {
    case boot::vc_result::success:
        fuzz::check(low == 0);
        break;
    case boot::vc_result::hypervisor_error:
        fuzz::check(low != 0);
        break;
    case boot::vc_result::forward_exception:
        fuzz::check(low == 1 && (hv.exit_info_2 & 0x80000000) && ((hv.exit_info_2 >> 8) & 7) == 3);
        fuzz::check(context.fault_vector == 6 || context.fault_vector == 13);
        fuzz::check(context.fault_vector == (hv.exit_info_2 & 0xff));
        fuzz::check(context.fault_error_code ==
                    ((hv.exit_info_2 & 0x800) ? hv.exit_info_2 >> 32 : untouched));
        return;
    default:
        std::abort();
    }
    fuzz::check(context.fault_vector == untouched && context.fault_error_code == untouched);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hv.status = fuzz::take<uint64_t>(data, size);
    hv.sev_information = fuzz::take<uint64_t>(data, size);
    hv.features = fuzz::take<uint64_t>(data, size);
    hv.rmpadjust = static_cast<uint8_t>(fuzz::take<uint64_t>(data, size));
    check_detection();
    while (size > 0) {
        hv.exit_info_1 = fuzz::take<uint64_t>(data, size);
        hv.exit_info_2 = fuzz::take<uint64_t>(data, size);
        check_exit();
    }
    return 0;
}
