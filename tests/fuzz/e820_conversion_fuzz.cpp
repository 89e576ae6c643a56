// Fuzz target for the E820 table made of a firmware's memory map after the exit from boot
// services: the input gives the descriptor size, the extension's room, soft reservation on or
// off, and the map's bytes. Map and extension lie in buffers of exactly their size, so a read or
// write past them is caught; the entries made must never hold two that should have merged, nor
// more than the page and the extension have room for, and the conversion refuses exactly the maps
// whose entries, as counted before the exit, do not fit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/core/boot_params.h"
#include "efistub/handover/e820_conversion.h"
#include "efistub/handover/exit_boot.h"
#include "efistub/options/stub_options.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool known_kind(uint32_t kind) {
    return (kind >= 1 && kind <= 5) || kind == 7 || kind == 0xEFFFFFFF;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace efistub;
    using fuzz::take;
    const auto flags = take<uint8_t>(data, size);
    const auto descriptor_size = static_cast<uint32_t>(take<uint8_t>(data, size));
    const auto extension_entries = static_cast<uint64_t>(take<uint8_t>(data, size));
    efi_nosoftreserve = flags & 1;

    const std::vector<uint8_t> map(data, data + size);
    std::vector<uint8_t> extension(sizeof(boot::setup_record) +
                                   extension_entries * sizeof(boot::memory_map_entry));
    auto* page = new boot::boot_parameter_block{};
    const auto address = reinterpret_cast<uintptr_t>(map.data());
    page->efi.efi_memory_map_low = static_cast<uint32_t>(address);
    page->efi.efi_memory_map_high = static_cast<uint32_t>(address >> 32);
    page->efi.efi_memory_map_size = static_cast<uint32_t>(map.size());
    page->efi.efi_descriptor_size = descriptor_size;

    uint64_t written = 0;
    auto* record =
        (flags & 2) != 0 ? nullptr : reinterpret_cast<boot::setup_record*>(extension.data());
    const efi_status status =
        efi_map_to_e820(page, record, record == nullptr ? 0 : extension.size(), &written);
    const uint64_t room = boot::memory_map_capacity + (record == nullptr ? 0 : extension_entries);
    // The count the exit's check makes before the exit, over a record of the same map: the
    // conversion fails exactly when that count does not fit.
    std::vector<uint8_t> copy(sizeof(efi_memory_map_record) + map.size());
    auto* counted = reinterpret_cast<efi_memory_map_record*>(copy.data());
    counted->map_size = map.size();
    counted->descriptor_size = descriptor_size;
    if (!map.empty())
        std::memcpy(counted->descriptors, map.data(), map.size());
    const uint64_t counted_entries = e820_entry_count(*counted);
    if (status != efi_success) {
        fuzz::check(status == efi_buffer_too_small && written == boot::memory_map_capacity);
        fuzz::check(counted_entries > room);
    } else {
        fuzz::check(written == counted_entries && written <= room);
    }
    std::vector<boot::memory_map_entry> entries(page->memory_map,
                                                page->memory_map + (written < 128 ? written : 128));
    const auto* beyond = reinterpret_cast<const boot::memory_map_entry*>(
        extension.data() + sizeof(boot::setup_record));
    for (uint64_t i = 128; i < written; ++i)
        entries.push_back(beyond[i - 128]);
    for (size_t i = 0; i < entries.size(); ++i) {
        fuzz::check(known_kind(entries[i].region_kind));
        fuzz::check(entries[i].region_size <= ~entries[i].region_base);
        if (i > 0)
            fuzz::check(entries[i - 1].region_kind != entries[i].region_kind ||
                        entries[i - 1].region_base + entries[i - 1].region_size !=
                            entries[i].region_base);
    }
    delete page;
    return 0;
}
