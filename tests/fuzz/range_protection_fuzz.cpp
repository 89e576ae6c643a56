// Fuzz target for making a range executable, in both widths: the memory attribute protocol
// answering any status, or the DXE services' walk over memory-space descriptors that the
// firmware answers as it likes (pieces of any base, length, type and attributes, in any order,
// for any address). The walk ends; every change it asks for is plain write-back on a non-empty
// part of the range rounded to pages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "efistub/entries/stub_entry.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/placement/range_protection.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "uefi/dxe_services.h"
#include "uefi/memory_attribute.h"

// What efi_stub_entry finds before the step.
extern "C" {
uint64_t efi_dxe_services_table;
uint64_t efi_memory_attribute_protocol;
}

namespace {

using namespace efistub;
using fuzz::take;

struct piece {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    uint32_t type;
};

struct change {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
};

template <class W> void write_descriptor(const piece& p, uint64_t out) {
    efi_gcd_memory_space_descriptor_record<W> d{};
    d.base_address = p.base;
    d.length = p.length;
    d.attributes = p.attributes;
    d.gcd_memory_type = p.type;
    std::memcpy(reinterpret_cast<void*>(out), &d, sizeof d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto flags = take<uint8_t>(data, size);
    sim_uefi::firmware& fw = fuzz::fresh_firmware((flags & 1) != 0);
    // The caller's range is the kernel's or the trampoline's: physical memory, whose end rounded
    // to pages stays within 64 bits.
    const uint64_t start = take<uint64_t>(data, size) & ((uint64_t{1} << 52) - 1);
    uint64_t length = take<uint64_t>(data, size);
    if (length > ~start - 0xfff)
        length = ~start - 0xfff;
    const efi_status set_status = flags & 2 ? efi_access_denied : efi_success;
    const efi_status clear_status = flags & 4 ? efi_unsupported : efi_success;
    const efi_status change_status = flags & 8 ? efi_access_denied : efi_success;

    std::vector<change> changes;
    efi_memory_attribute_protocol = 0;
    efi_dxe_services_table = 0;
    if (flags & 16) {
        auto answer = [&](efi_status status, uint64_t attribute) {
            return [&changes, status, attribute](const std::vector<uint64_t>& a) {
                fuzz::check(a[3] == attribute);
                changes.push_back({a[1], a[2], a[3]});
                return status;
            };
        };
        efi_memory_attribute_protocol = fw.new_function_record(
            "MemoryAttribute.",
            {{"GetMemoryAttributes", "pqqp", nullptr},
             {"SetMemoryAttributes", "pqqq", answer(set_status, efi_memory_ro)},
             {"ClearMemoryAttributes", "pqqq", answer(clear_status, efi_memory_xp)}});
    }
    // The firmware's answers, one a lookup in order, whatever the address; then lookups fail.
    std::vector<piece> answers;
    while (size > 0) {
        piece p{take<uint64_t>(data, size), take<uint64_t>(data, size), 0, 0};
        const auto kind = take<uint8_t>(data, size);
        p.type = kind % 4 == 0 ? take<uint32_t>(data, size) : 2;  // mostly system memory
        p.attributes = uint64_t{take<uint8_t>(data, size)} << 12; // RO (bit 17), XP (bit 14)
        answers.push_back(p);
    }
    size_t lookups = 0;
    if (flags & 32) {
        std::vector<sim_uefi::firmware::function> functions(
            dxe_service_count, sim_uefi::firmware::function{"Unused", "*", nullptr});
        functions[uint32_t(dxe_service::get_memory_space_descriptor)] = {
            "GetMemorySpaceDescriptor", "qp", [&](const std::vector<uint64_t>& a) {
                if (lookups == answers.size())
                    return efi_not_found;
                const piece& p = answers[lookups++];
                if (fw.is_64bit())
                    write_descriptor<x64>(p, a[1]);
                else
                    write_descriptor<ia32>(p, a[1]);
                return efi_success;
            }};
        functions[uint32_t(dxe_service::set_memory_space_attributes)] = {
            "SetMemorySpaceAttributes", "qqq", [&](const std::vector<uint64_t>& a) {
                fuzz::check(a[2] == efi_memory_wb);
                changes.push_back({a[0], a[1], a[2]});
                return change_status;
            }};
        efi_dxe_services_table = fw.new_services_table(dxe_services_signature, "DXE.", functions);
    }

    efi_status status = efi_success;
    fw.run([&] { status = make_range_executable(start, length); });

    const uint64_t rounded_start = start & ~uint64_t{0xfff};
    const uint64_t rounded_end = page_rounded(start + length);
    for (const change& c : changes) {
        fuzz::check(c.length != 0 || rounded_start == rounded_end);
        fuzz::check(c.base >= rounded_start && c.base <= rounded_end);
        fuzz::check(c.length <= rounded_end - c.base);
    }
    if (efi_memory_attribute_protocol != 0) {
        fuzz::check(lookups == 0);
        fuzz::check(changes.size() <= 2);
    } else {
        fuzz::check(status == efi_success);
    }
    efi_memory_attribute_protocol = 0;
    efi_dxe_services_table = 0;
    return 0;
}
