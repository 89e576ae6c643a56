// Fuzz target for the SNP CPUID table, which comes from firmware: the input gives the processor's
// state (CR4, XCR0, IA32_XSS), whether the hypervisor answers CPUID requests properly and whether
// the blob names its CPUID page out of the processor's reach, the CPUID page's entry count and
// entries, then the queries. Loading must refuse exactly the counts the page cannot hold and a
// page out of reach; every answer must be served from the copy alone (AddressSanitizer sees a read
// past it), leave a leaf out of the table's range zero, ask the hypervisor only for the leaves
// it corrects from it, and end in a termination only when such a question failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/arch/cpu.h"
#include "boot/arch/halt.h"
#include "boot/confidential/cpuid_table.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct halted {};

struct processor {
    uint64_t cr4;
    uint64_t xcr0;
    uint64_t xss;
} cpu;
bool hypervisor_fails;
// The processor reaches 47 bits of physical address, so the fuzzer's own memory is within reach.
constexpr uint32_t cpuid_address_sizes = 0x80000008;
constexpr uint64_t beyond_reach = uint64_t{1} << 47;
unsigned hypervisor_questions;
uint64_t termination_request; // 0: none

alignas(4096) uint8_t cpuid_page[4096];
boot::confidential_blob blob;

} // namespace

uint64_t arch::read_cr4() {
    return cpu.cr4;
}
uint64_t arch::read_xcr0() {
    return cpu.xcr0;
}
uint64_t arch::read_msr(uint32_t msr) {
    fuzz::check(msr == 0xda0); // IA32_XSS, the only MSR the service reads
    return cpu.xss;
}
arch::cpuid_result arch::cpuid(uint32_t leaf, uint32_t) {
    if (leaf == 0x80000000)
        return {cpuid_address_sizes, 0, 0, 0};
    return {leaf == cpuid_address_sizes ? 47u : 0u, 0, 0, 0};
}
void arch::halt_forever() {
    throw halted{};
}

// The hypervisor's side of the MSR protocol, the only one a query without a GHCB uses.
uint64_t boot::ghcb_msr_exchange(uint64_t request) {
    fuzz::check((request & 0xfff) == msr_cpuid_request);
    ++hypervisor_questions;
    return hypervisor_fails ? 0 : (request & ~uint64_t{0xfff}) | msr_cpuid_response;
}
void boot::ghcb_msr_terminate(termination_reason reason) {
    termination_request = 0x100 | uint64_t{reason.set} << 12 | uint64_t{reason.code} << 16;
    throw halted{};
}
boot::vc_result boot::ghcb_exit_call(ghcb_page*, vc_context*, uint64_t, uint64_t, uint64_t) {
    std::abort(); // no GHCB is used here
}

namespace {

bool corrected_from_hypervisor(uint32_t leaf) {
    return leaf == 1 || leaf == 0xb || leaf == 0x8000001e;
}

bool has_entry(const boot::cpuid_page& table, uint32_t leaf) {
    for (uint32_t i = 0; i < table.count; ++i)
        if (table.entries[i].leaf == leaf)
            return true;
    return false;
}

bool in_range(uint32_t leaf) {
    return leaf <= boot::cpuid_max_standard_leaf ||
           (leaf >= 0x40000000 && leaf <= boot::cpuid_max_hypervisor_leaf) ||
           (leaf >= 0x80000000 && leaf <= boot::cpuid_max_extended_leaf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cpu = {fuzz::take<uint64_t>(data, size), fuzz::take<uint64_t>(data, size),
           fuzz::take<uint64_t>(data, size)};
    const uint8_t flags = fuzz::take<uint8_t>(data, size);
    hypervisor_fails = flags & 1;
    const bool page_out_of_reach = flags & 2;
    const uint32_t count = fuzz::take<uint8_t>(data, size);
    std::memset(cpuid_page, 0, sizeof cpuid_page);
    std::memcpy(cpuid_page, &count, sizeof count);
    const size_t entry_bytes = size < 64 * 48 ? size : 64 * 48;
    std::memcpy(cpuid_page + 16, data, entry_bytes);
    data += entry_bytes;
    size -= entry_bytes;
    blob = {};
    blob.magic = boot::confidential_blob_magic;
    blob.cpuid_page_address =
        reinterpret_cast<uint64_t>(cpuid_page) | (page_out_of_reach ? beyond_reach : 0);
    blob.cpuid_page_length = sizeof cpuid_page;

    boot::cpuid_page_copy = {};
    boot::cpuid_max_standard_leaf = boot::cpuid_max_hypervisor_leaf = 0;
    boot::cpuid_max_extended_leaf = 0;
    termination_request = 0;
    bool loaded = true;
    try {
        boot::load_cpuid_table(reinterpret_cast<uint64_t>(&blob));
    } catch (const halted&) {
        loaded = false;
    }
    fuzz::check(loaded == (count >= 1 && count <= 64 && !page_out_of_reach));
    if (!loaded) {
        fuzz::check(termination_request == 0x41100); // CPUID table invalid
        fuzz::check(boot::cpuid_page_copy.count == 0);
        return 0;
    }
    fuzz::check(std::memcmp(&boot::cpuid_page_copy, cpuid_page, sizeof boot::cpuid_page_copy) == 0);

    for (int queries = 0; queries < 16 && size > 0; ++queries) {
        boot::cpuid_query query{
            fuzz::take<uint32_t>(data, size), fuzz::take<uint32_t>(data, size), 1, 1, 1, 1};
        hypervisor_questions = 0;
        termination_request = 0;
        int result = 0;
        try {
            result = boot::cpuid_from_table(nullptr, nullptr, &query);
        } catch (const halted&) {
            // Only a failed question to the hypervisor ends the guest, for CPUID.
            fuzz::check(termination_request == 0x51100);
            fuzz::check(hypervisor_fails && corrected_from_hypervisor(query.leaf));
            continue;
        }
        fuzz::check(result == 0 || result == boot::cpuid_not_computable);
        fuzz::check(hypervisor_questions == 0 || hypervisor_questions == 4);
        fuzz::check(hypervisor_questions == 0 || corrected_from_hypervisor(query.leaf));
        if (result == boot::cpuid_not_computable)
            fuzz::check(query.leaf == 0xd && query.subleaf <= 1);
        if (!in_range(query.leaf) && !has_entry(boot::cpuid_page_copy, query.leaf)) {
            fuzz::check(result == 0 && hypervisor_questions == 0);
            fuzz::check(query.eax == 0 && query.ebx == 0 && query.ecx == 0 && query.edx == 0);
        }
    }
    return 0;
}
