// CPUID answers for SEV-ES and SEV-SNP guests, whose every CPUID raises #VC: from the CPUID page
// that SNP firmware hands over through the confidential-computing blob (AMD's SEV-SNP firmware
// ABI), corrected for what depends on the running processor, or from the hypervisor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/confidential/confidential_blob.h"
#include "boot/confidential/ghcb.h"
#include "boot/core/boot_params.h"

namespace boot {

struct cpuid_page_entry {
    uint32_t leaf;
    uint32_t subleaf;
    uint64_t xcr0_in;
    uint64_t xss_in;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint64_t reserved;
};
static_assert(sizeof(cpuid_page_entry) == 48);
static_assert(offsetof(cpuid_page_entry, xcr0_in) == 8);
static_assert(offsetof(cpuid_page_entry, eax) == 24);

inline constexpr uint32_t cpuid_page_capacity = 64;

struct cpuid_page {
    uint32_t count; // valid entries, 1 to 64
    uint32_t reserved_1;
    uint64_t reserved_2;
    cpuid_page_entry entries[cpuid_page_capacity];
};
static_assert(sizeof(cpuid_page) == 0xc10);
static_assert(offsetof(cpuid_page, entries) == 16);

// One CPUID: the request (leaf, sub-leaf) and its answer.
struct cpuid_query {
    uint32_t leaf;
    uint32_t subleaf;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// The loader's copy of the CPUID page, empty (count 0) until load_cpuid_table.
extern cpuid_page cpuid_page_copy;
// EAX of the table's entries for leaves 0, 0x40000000 and 0x80000000; 0 without one.
extern uint32_t cpuid_max_standard_leaf;
extern uint32_t cpuid_max_hypervisor_leaf;
extern uint32_t cpuid_max_extended_leaf;

// Results of the CPUID service besides 0 and a vc_result.
inline constexpr int cpuid_bad_answer = -5;      // the hypervisor's answer has a wrong code
inline constexpr int cpuid_not_computable = -22; // sub-leaf not carried, or XSAVE size unknown
inline constexpr int cpuid_no_table = -95;

// The blob the firmware's configuration table or the first blob-link setup record names, or 0
// when none is provided; one out of the processor's reach counts as none and is noted for a
// warning. A blob without its magic ends the guest (SEV-SNP not supported).
[[nodiscard]] uint64_t locate_confidential_blob(boot_parameter_block* page);

// Copies the blob's CPUID page and notes the table's maximum leaves; an invalid blob or table
// (a CPUID page out of the processor's reach among them) ends the guest, so it returns only when
// the table is valid.
void load_cpuid_table(uint64_t blob);

// CPUID through four MSR-protocol requests: 0, cpuid_bad_answer, or cpuid_not_computable for a
// sub-leaf other than 0 of a leaf that has sub-leaves (the protocol cannot carry one).
[[nodiscard]] int cpuid_via_msr_protocol(cpuid_query* query);

// CPUID through a GHCB exit: 0, the exit's vc_result, or 2 when the answer lacks a register.
// Without a GHCB it is cpuid_via_msr_protocol.
[[nodiscard]] int cpuid_via_ghcb(ghcb_page* ghcb, vc_context* context, cpuid_query* query);

// CPUID from the loaded table, corrected for the running processor (the hypervisor is asked
// through `ghcb` where it must be): 0, cpuid_not_computable or cpuid_no_table.
[[nodiscard]] int cpuid_from_table(ghcb_page* ghcb, vc_context* context, cpuid_query* query);

} // namespace boot
