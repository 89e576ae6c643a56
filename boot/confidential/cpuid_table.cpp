#include "boot/confidential/cpuid_table.h"

#include "boot/arch/cpu.h"
#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/sections.h"
#include "boot/core/setup_records.h"
#include "boot/core/string_routines.h"

namespace boot {

// Loaded by SEV detection, before the self-copy on the boot-protocol road.
LOADER_KEPT_ACROSS_COPY cpuid_page cpuid_page_copy = {};
LOADER_KEPT_ACROSS_COPY uint32_t cpuid_max_standard_leaf = 0;
LOADER_KEPT_ACROSS_COPY uint32_t cpuid_max_hypervisor_leaf = 0;
LOADER_KEPT_ACROSS_COPY uint32_t cpuid_max_extended_leaf = 0;

namespace {

constexpr uint32_t hypervisor_leaf_base = 0x40000000;
constexpr uint32_t extended_leaf_base = 0x80000000;
constexpr uint32_t minimum_cpuid_page_length = 4096;

constexpr uint32_t leaf_features = 1;
constexpr uint32_t leaf_structured_features = 7;
constexpr uint32_t leaf_topology = 0xb;
constexpr uint32_t leaf_extended_state = 0xd;
constexpr uint32_t leaf_extended_apic_id = 0x8000001e;

constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;
constexpr uint32_t ia32_xss_msr = 0xda0;

constexpr uint32_t features_ebx_initial_apic_id = 0xff000000;
constexpr uint32_t features_ecx_osxsave = 1u << 27;
constexpr uint32_t features_edx_apic = 1u << 9;
constexpr uint32_t structured_ecx_ospke = 1u << 4;
// Leaf 0xD sub-leaf 1 EAX: XSAVEC (compacted form) and XSAVES (compacted, with supervisor state).
constexpr uint32_t extended_state_xsavec = 1u << 1;
constexpr uint32_t extended_state_xsaves = 1u << 3;
// Leaf 0xD sub-leaf n ECX bit 1: the component starts 64-byte aligned in the compacted form.
constexpr uint32_t component_aligned_when_compacted = 1u << 1;
// The legacy area and the XSAVE header, which every XSAVE area holds.
constexpr uint32_t xsave_legacy_and_header_size = 0x240;
// XCR0 bits 0 and 1 (x87, SSE) live in the legacy area and have no sub-leaf of their own.
constexpr uint64_t legacy_components = 3;

constexpr uint32_t leaves_with_subleaves[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12,      0x14,
                                              0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x23, 0x8000001d};

// Leaves whose answer depends on the sub-leaf in ECX.
bool cpuid_leaf_has_subleaves(uint32_t leaf) {
    for (const uint32_t listed : leaves_with_subleaves)
        if (listed == leaf)
            return true;
    return false;
}

bool osxsave_enabled() {
    return arch::read_cr4() & cr4_osxsave;
}

// The features the guest has enabled in XCR0, or x87 alone while XSAVE is off.
uint64_t enabled_xcr0() {
    return osxsave_enabled() ? arch::read_xcr0() : 1;
}

// Entries for leaf 0xD sub-leaves 0 and 1 describe one XCR0/XSS combination each; the loader
// answers for the one a guest starts with: x87 (and SSE) in XCR0, nothing in XSS.
bool entry_matches(const cpuid_page_entry& entry, const cpuid_query& query) {
    if (entry.leaf != query.leaf)
        return false;
    if (!cpuid_leaf_has_subleaves(query.leaf))
        return true;
    if (entry.subleaf != query.subleaf)
        return false;
    if (query.leaf == leaf_extended_state && query.subleaf <= 1)
        return (entry.xcr0_in & ~uint64_t{2}) == 1 && entry.xss_in == 0;
    return true;
}

bool leaf_in_table_range(uint32_t leaf) {
    if (leaf <= cpuid_max_standard_leaf)
        return true;
    if (leaf >= hypervisor_leaf_base && leaf <= cpuid_max_hypervisor_leaf)
        return true;
    return leaf >= extended_leaf_base && leaf <= cpuid_max_extended_leaf;
}

// The hypervisor's answer for `leaf`/`subleaf`, which a table answer needs; a failure ends the
// guest.
cpuid_query ask_hypervisor(ghcb_page* ghcb, vc_context* context, uint32_t leaf, uint32_t subleaf) {
    cpuid_query answer{leaf, subleaf, 0, 0, 0, 0};
    if (cpuid_via_ghcb(ghcb, context, &answer) != 0)
        ghcb_msr_terminate(terminate_cpuid_hypervisor);
    return answer;
}

// The size of the XSAVE area for the enabled features, standard or compacted, from the table's
// component entries; 0 when an enabled feature has no entry or the form is not supported.
uint32_t xsave_area_size(const cpuid_query& query) {
    uint64_t enabled = enabled_xcr0();
    const bool compacted = query.subleaf == 1;
    if (compacted) {
        if (query.eax & extended_state_xsaves)
            enabled |= arch::read_msr(ia32_xss_msr);
        if (!(query.eax & (extended_state_xsavec | extended_state_xsaves)))
            return 0;
    }

    // One more than the index of each enabled component's first table entry (0: none); later
    // duplicates do not count.
    uint8_t first_entry[64] = {};
    uint64_t counted = 0;
    for (uint32_t i = 0; i < cpuid_page_copy.count; ++i) {
        const cpuid_page_entry& entry = cpuid_page_copy.entries[i];
        if (entry.leaf != leaf_extended_state || entry.subleaf < 2 || entry.subleaf > 63)
            continue;
        const uint64_t component = uint64_t{1} << entry.subleaf;
        if (!(enabled & component) || (counted & component))
            continue;
        counted |= component;
        first_entry[entry.subleaf] = static_cast<uint8_t>(i + 1);
    }

    // The compacted form lays the components out in their index order, each aligned to 64
    // bytes when it asks for it; the standard form places each at its fixed offset.
    uint32_t size = xsave_legacy_and_header_size;
    for (const uint8_t index : first_entry) {
        if (index == 0)
            continue;
        const cpuid_page_entry& entry = cpuid_page_copy.entries[index - 1];
        if (compacted) {
            if (entry.ecx & component_aligned_when_compacted)
                size = (size + 63) & ~uint32_t{63};
            size += entry.eax;
        } else if (entry.ebx + entry.eax > size) {
            size = entry.ebx + entry.eax;
        }
    }
    if (counted != (enabled & ~legacy_components))
        return 0;
    return size;
}

// A blob the processor cannot reach counts as none.
uint64_t reachable_blob(uint64_t blob) {
    if (blob == 0 || boot_range_is_sound(blob, sizeof(confidential_blob)))
        return blob;
    note_ignored_boot_address(ignored_boot_address::confidential_blob);
    return 0;
}

} // namespace

uint64_t locate_confidential_blob(boot_parameter_block* page) {
    uint64_t blob = 0;
    uint64_t tables = 0;
    uint32_t count = 0;
    if (efi_config_table_location(*page, &tables, &count) == 0)
        blob =
            reachable_blob(efi_config_table_lookup(*page, tables, count, confidential_blob_guid));
    if (blob == 0) {
        setup_record_walk walk(page->header.setup_record_list);
        for (setup_record_view record; walk.next(record);) {
            if (record.kind != static_cast<uint32_t>(setup_record_kind::confidential_blob_link))
                continue;
            // A record too short for its address names no blob.
            if (record.length >= sizeof(uint32_t))
                blob = reachable_blob(
                    arch::physical_read<uint32_t>(record.address + sizeof(setup_record)));
            break;
        }
    }
    if (blob == 0)
        return 0;
    if (arch::physical_read<uint32_t>(blob) != confidential_blob_magic)
        ghcb_msr_terminate(terminate_snp_unsupported);
    return blob;
}

void load_cpuid_table(uint64_t blob) {
    if (blob == 0)
        ghcb_msr_terminate(terminate_cpuid_table);
    const auto header = arch::physical_read<confidential_blob>(blob);
    // A CPUID page the processor cannot reach counts as none.
    if (header.cpuid_page_address == 0 || header.cpuid_page_length < minimum_cpuid_page_length ||
        !boot_range_is_sound(header.cpuid_page_address, header.cpuid_page_length))
        ghcb_msr_terminate(terminate_cpuid_table);
    const auto* table = static_cast<const cpuid_page*>(
        arch::physical_window(header.cpuid_page_address, sizeof(cpuid_page)));
    if (table->count == 0 || table->count > cpuid_page_capacity)
        ghcb_msr_terminate(terminate_cpuid_table);
    memcpy(&cpuid_page_copy, table, sizeof cpuid_page_copy);

    for (uint32_t i = 0; i < cpuid_page_copy.count; ++i) {
        const cpuid_page_entry& entry = cpuid_page_copy.entries[i];
        if (entry.leaf == 0)
            cpuid_max_standard_leaf = entry.eax;
        else if (entry.leaf == hypervisor_leaf_base)
            cpuid_max_hypervisor_leaf = entry.eax;
        else if (entry.leaf == extended_leaf_base)
            cpuid_max_extended_leaf = entry.eax;
    }
}

int cpuid_via_msr_protocol(cpuid_query* query) {
    if (cpuid_leaf_has_subleaves(query->leaf) && query->subleaf != 0)
        return cpuid_not_computable;
    uint32_t* const registers[] = {&query->eax, &query->ebx, &query->ecx, &query->edx};
    for (uint64_t index = 0; index < 4; ++index) {
        const uint64_t answer =
            ghcb_msr_exchange(msr_cpuid_request | index << 30 | uint64_t{query->leaf} << 32);
        if ((answer & ghcb_msr_code_mask) != msr_cpuid_response)
            return cpuid_bad_answer;
        *registers[index] = static_cast<uint32_t>(answer >> 32);
    }
    return 0;
}

int cpuid_via_ghcb(ghcb_page* ghcb, vc_context* context, cpuid_query* query) {
    if (!ghcb)
        return cpuid_via_msr_protocol(query);
    ghcb->rax = query->leaf;
    ghcb->rcx = query->subleaf;
    ghcb->xcr0 = enabled_xcr0();
    ghcb_mark_valid(*ghcb, ghcb_field::rax);
    ghcb_mark_valid(*ghcb, ghcb_field::rcx);
    ghcb_mark_valid(*ghcb, ghcb_field::xcr0);
    if (const vc_result result = ghcb_exit_call(ghcb, context, exit_code_cpuid, 0, 0);
        result != vc_result::success)
        return static_cast<int>(result);
    if (!ghcb_is_valid(*ghcb, ghcb_field::rax) || !ghcb_is_valid(*ghcb, ghcb_field::rbx) ||
        !ghcb_is_valid(*ghcb, ghcb_field::rcx) || !ghcb_is_valid(*ghcb, ghcb_field::rdx))
        return static_cast<int>(vc_result::hypervisor_error);
    query->eax = static_cast<uint32_t>(ghcb->rax);
    query->ebx = static_cast<uint32_t>(ghcb->rbx);
    query->ecx = static_cast<uint32_t>(ghcb->rcx);
    query->edx = static_cast<uint32_t>(ghcb->rdx);
    return 0;
}

int cpuid_from_table(ghcb_page* ghcb, vc_context* context, cpuid_query* query) {
    if (cpuid_page_copy.count == 0)
        return cpuid_no_table;

    bool found = false;
    for (uint32_t i = 0; i < cpuid_page_copy.count && !found; ++i) {
        const cpuid_page_entry& entry = cpuid_page_copy.entries[i];
        if (entry_matches(entry, *query)) {
            query->eax = entry.eax;
            query->ebx = entry.ebx;
            query->ecx = entry.ecx;
            query->edx = entry.edx;
            found = true;
        }
    }
    if (!found) {
        query->eax = query->ebx = query->ecx = query->edx = 0;
        if (!leaf_in_table_range(query->leaf))
            return 0;
    }

    switch (query->leaf) {
    case leaf_features: {
        const cpuid_query live = ask_hypervisor(ghcb, context, query->leaf, query->subleaf);
        query->ebx = (query->ebx & ~features_ebx_initial_apic_id) |
                     (live.ebx & features_ebx_initial_apic_id);
        query->edx = (query->edx & ~features_edx_apic) | (live.edx & features_edx_apic);
        if (osxsave_enabled())
            query->ecx |= features_ecx_osxsave;
        break;
    }
    case leaf_structured_features:
        query->ecx &= ~structured_ecx_ospke;
        if (arch::read_cr4() & cr4_pke)
            query->ecx |= structured_ecx_ospke;
        break;
    case leaf_topology:
        query->edx = ask_hypervisor(ghcb, context, leaf_topology, 0).edx;
        break;
    case leaf_extended_state:
        if (query->subleaf <= 1) {
            const uint32_t size = xsave_area_size(*query);
            if (size == 0)
                return cpuid_not_computable;
            query->ebx = size;
        }
        break;
    case leaf_extended_apic_id: {
        const cpuid_query live = ask_hypervisor(ghcb, context, query->leaf, query->subleaf);
        query->eax = live.eax;
        query->ebx = (query->ebx & ~uint32_t{0xff}) | (live.ebx & 0xff);
        query->ecx = (query->ecx & ~uint32_t{0xff}) | (live.ecx & 0xff);
        break;
    }
    default:
        break;
    }
    return 0;
}

} // namespace boot
