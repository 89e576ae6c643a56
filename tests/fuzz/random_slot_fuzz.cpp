// Fuzz target for the kernel's random slot over an arbitrary memory map, in both widths: any
// descriptors, strides and attributes, any size, alignment, bounds and random value. A slot it
// asks for is aligned, within the bounds, and inside one suitable descriptor of the map; the map
// it read goes back to the pool.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "efistub/firmware/firmware_call.h"
#include "efistub/options/stub_options.h"
#include "efistub/placement/random_slot.h"
#include "efistub/services/memory_map.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace efistub;
using fuzz::take;

// Specific-purpose memory counts as usable only while efi_nosoftreserve is set, which the input's
// flag bit 1 decides; hot-pluggable memory is refused either way.
bool suitable(const efi_memory_descriptor& d) {
    return d.type == uint32_t(efi_memory_type::conventional) &&
           (d.attribute & efi_memory_hot_pluggable) == 0 &&
           ((d.attribute & efi_memory_sp) == 0 || efi_nosoftreserve);
}

// Whether [start, start + size) lies in one suitable descriptor.
bool inside_suitable(const std::vector<efi_memory_descriptor>& map, uint64_t start, uint64_t size) {
    for (const efi_memory_descriptor& d : map) {
        // A page count above 2^52 - 1 would lose its top bits in the shift to bytes, so such a
        // descriptor can't vouch for a slot.
        if (!suitable(d) || d.number_of_pages > (~uint64_t{0} >> 12))
            continue;
        const uint64_t bytes = d.number_of_pages << 12;
        // Written with differences because start + size could wrap; bytes >= size has to be tested
        // first. With a 0x400000-byte descriptor at 0x1000000 and size 0x200000, the last start
        // accepted is 0x1200000.
        if (start >= d.physical_start && bytes >= size && start - d.physical_start <= bytes - size)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto flags = take<uint8_t>(data, size);
    sim_uefi::firmware& fw = fuzz::fresh_firmware((flags & 1) != 0);
    efi_nosoftreserve = (flags & 2) != 0;
    // The flow never asks for nothing.
    const uint64_t kernel_size = (uint64_t{take<uint32_t>(data, size)} << (flags & 4 ? 8 : 0)) + 1;
    // The shift stays within 0 to 31, so alignments run from 1 byte to 2 GiB, including ones below
    // a page.
    const uint64_t align = uint64_t{1} << (take<uint8_t>(data, size) % 32);
    const uint64_t random = take<uint64_t>(data, size);
    const uint64_t alloc_min = flags & 8 ? take<uint64_t>(data, size) : 0x1000000;
    uint64_t alloc_max = flags & 16 ? take<uint64_t>(data, size) : ~uint64_t{0};
    if (!fw.is_64bit() && alloc_max > 0xFFFFFFFF)
        alloc_max = 0xFFFFFFFF;
    // Strides run from 40 to 71, never less than the descriptor copied into each step.
    const uint32_t stride = 40 + take<uint8_t>(data, size) % 32;
    const efi_status refusal = flags & 32 ? efi_not_found : efi_success;

    // The map: the rest of the input, 40 bytes a descriptor.
    std::vector<efi_memory_descriptor> map;
    while (size > 0)
        map.push_back(take<efi_memory_descriptor>(data, size));
    fw.set_handler(
        fw.routine_of(boot_service::get_memory_map), [&](const std::vector<uint64_t>& a) {
            const uint64_t needed = map.size() * stride;
            // The needed size and the stride are written back even when the buffer is too small,
            // so the caller can learn what to allocate before retrying.
            const bool room = fw.read_uintn(a[0]) >= needed;
            fw.write_uintn(a[0], needed);
            fw.write_uintn(a[3], stride);
            *reinterpret_cast<uint32_t*>(a[4]) = 1;
            if (!room)
                return efi_buffer_too_small;
            for (size_t i = 0; i < map.size(); ++i) {
                std::memset(reinterpret_cast<void*>(a[1] + i * stride), 0, stride);
                std::memcpy(reinterpret_cast<void*>(a[1] + i * stride), &map[i], sizeof map[i]);
            }
            fw.write_uintn(a[2], 1);
            return efi_success;
        });
    std::vector<uint64_t> asked;
    // Records the request, address then byte count, without reserving anything; the input chooses
    // whether it is granted.
    fw.set_handler(fw.routine_of(boot_service::allocate_pages),
                   [&](const std::vector<uint64_t>& a) {
                       fuzz::check(a[0] == uint64_t(efi_allocate_type::address));
                       asked.push_back(*reinterpret_cast<const uint64_t*>(a[3]));
                       asked.push_back(a[2] << 12);
                       return refusal;
                   });

    uint64_t address = 0x5a5a5a5a;
    efi_status status = efi_success;
    fw.run([&] {
        status = allocate_at_random_slot(kernel_size, align, &address, random,
                                         efi_memory_type::loader_code, alloc_min, alloc_max);
    });

    fuzz::check(fw.memory().pool_blocks() == 0);
    // Each request pushes two values, so this allows at most one allocation attempt.
    fuzz::check(asked.size() <= 2);
    if (!asked.empty()) {
        const uint64_t start = asked[0];
        const uint64_t bytes = asked[1];
        fuzz::check(bytes == page_rounded(kernel_size) && bytes != 0);
        fuzz::check(start % (align < 4096 ? 4096 : align) == 0);
        // A zero minimum raises the floor to one alignment step, which keeps address 0 from being
        // asked for.
        fuzz::check(start >= (alloc_min != 0 ? alloc_min : align));
        // alloc_max is inclusive and bounds the last byte; the first test keeps the subtraction
        // from wrapping. For 0x200000 bytes under 0xFFFFFFFF the highest start is 0xFFE00000.
        fuzz::check(bytes - 1 <= alloc_max && start <= alloc_max - (bytes - 1));
        fuzz::check(inside_suitable(map, start, bytes));
    }
    // A refused request still leaves an entry in asked, so only the status tells whether address
    // may have changed from its marker value.
    if (status == efi_success)
        fuzz::check(!asked.empty() && address == asked[0]);
    else
        fuzz::check(address == 0x5a5a5a5a);
    efi_nosoftreserve = 0;
    return 0;
}
