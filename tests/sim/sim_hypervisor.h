// A simulated hypervisor behind boot/arch/sev.h, speaking the guest-hypervisor protocol of
// AMD's GHCB standardization (publication 56421): it answers the MSR-protocol requests (SEV
// information, CPUID, GHCB registration, page-state changes against a simulated RMP, hypervisor
// features, termination) and serves GHCB exits (CPUID, port I/O against sim::ports(), string
// port I/O through the GHCB's shared buffer, RDTSC, RDTSCP, termination with a detail word). Its
// codes and the GHCB layout are its own, written from the standard, so that a wrong value in the
// loader is not mirrored here. It checks what a real one would (registered and shared GHCB,
// protocol version and usage fields, valid bits, input registers read whole) and records every
// breach; its answers carry dirty bits above the value they answer; it misbehaves on script. Its
// CPUID model is the simulated processor's (sim::cpu().cpuid_leaves).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class rmp_state { private_page, shared_page };

struct guest_termination {
    uint32_t reason_set;
    uint32_t reason_code;
    std::optional<uint64_t> detail; // the GHCB form's SW_EXITINFO2
    bool operator==(const guest_termination&) const = default;
};

struct rmpadjust_call {
    uint64_t address; // of a 4 KiB page
    uint64_t attributes;
    bool operator==(const rmpadjust_call&) const = default;
};

struct hypervisor_model {
    // What it offers.
    uint16_t minimum_version = 1;
    uint16_t maximum_version = 2;
    uint64_t features = 1;       // feature bitmap; bit 0 SEV-SNP
    bool snp_guest = false;      // GHCB exits need a registered, shared page
    uint32_t guest_vmpl = 0;     // RMPADJUST fails above VMPL 0
    uint8_t encryption_bit = 47; // reported in the SEV-information answer
    uint64_t tsc = 0x0000123480001000;
    uint64_t tsc_step = 0x100;
    uint32_t tsc_aux = 3;

    // Misbehaviour on script.
    // MSR-protocol request code -> the whole answer given instead of the proper one.
    std::map<uint64_t, uint64_t> scripted_msr_answers;
    // Exit code -> SW_EXITINFO1 and SW_EXITINFO2 answered instead of serving the exit.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> scripted_exit_answers;
    bool omit_output_valid_bits = false;
    uint32_t page_state_error = 0; // bits 63:32 of every page-state answer

    // What happened.
    uint64_t ghcb_msr = 0;
    std::optional<uint64_t> registered_ghcb;
    std::map<uint64_t, rmp_state> rmp;  // by frame address; absent = private
    std::vector<uint64_t> msr_requests; // every MSR-protocol value the guest exited with
    std::vector<uint64_t> exits;        // exit codes served through the GHCB
    // SW_EXITINFO1 and SW_EXITINFO2 of each of those exits, as the guest sent them.
    std::vector<std::pair<uint64_t, uint64_t>> exit_infos;
    std::vector<rmpadjust_call> rmpadjust_calls;
    std::vector<std::string> breaches; // what a real hypervisor would refuse
    std::optional<guest_termination> termination;
    std::optional<uint64_t> halted_stack_pointer;

    [[nodiscard]] rmp_state page_state(uint64_t address) const;
};

hypervisor_model& hypervisor();
void reset_hypervisor();

} // namespace sim
