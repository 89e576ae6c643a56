// Fuzz target for the setup records the stub copies from the firmware, behind a boot loader's
// list, in both widths: a list of any length that may run into a cycle or out of reach, PCI
// devices with and without ROMs whose reads fail, Apple's device-properties protocol answering
// any size and status, handle lookups that answer oddly, and pool allocations that fail. The list
// the kernel gets always ends, keeps the boot loader's records within reach first, and holds
// records whose lengths lie within their blocks; every other block goes back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/core/boot_params.h"
#include "efistub/handover/boot_page_addresses.h"
#include "efistub/handover/device_properties.h"
#include "efistub/handover/pci_rom_records.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/sim_uefi_devices.h"

namespace {

using namespace efistub;
using fuzz::take;

constexpr uint32_t loader_record_limit = 8;
constexpr uint32_t device_limit = 4;
constexpr uint32_t answer_limit = 4;

// A link that no record lies behind: out of every reach the stub has (the 47 bits of a canonical
// lower half on 64-bit firmware, 32 bits on 32-bit firmware).
uint64_t unreachable(uint64_t value, bool wide) {
    return value | (wide ? uint64_t{1} << 47 : uint64_t{1} << 32);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto flags = take<uint8_t>(data, size);
    const bool wide = (flags & 1) != 0;
    sim_uefi::firmware& fw = fuzz::fresh_firmware(wide);
    if (flags & 2)
        fw.set_firmware_vendor(u"Apple");

    auto* page =
        reinterpret_cast<boot::boot_parameter_block*>(fw.allocate_firmware_memory(4096, 4096));
    const uint32_t loader_records = take<uint8_t>(data, size) % (loader_record_limit + 1);
    std::vector<uint64_t> chain;
    for (uint32_t i = 0; i < loader_records; ++i) {
        chain.push_back(fw.allocate_firmware_memory(sizeof(boot::setup_record)));
        auto* record = reinterpret_cast<boot::setup_record*>(chain.back());
        record->kind = take<uint8_t>(data, size);
        record->length = take<uint16_t>(data, size); // the walk reads headers only
        if (i > 0)
            reinterpret_cast<boot::setup_record*>(chain[i - 1])->next = chain.back();
    }
    const auto ending = take<uint8_t>(data, size);
    const auto garbage = take<uint64_t>(data, size);
    uint64_t after_last = 0;
    if (ending % 3 == 1)
        after_last = unreachable(garbage, wide);
    else if (ending % 3 == 2 && !chain.empty())
        after_last = chain[(ending / 3) % chain.size()];
    page->header.setup_record_list = chain.empty() ? after_last : chain.front();
    if (!chain.empty())
        reinterpret_cast<boot::setup_record*>(chain.back())->next = after_last;
    // The records within reach, in list order, as the kernel is to see them first.
    const std::vector<uint64_t> kept = chain;

    const uint32_t devices = take<uint8_t>(data, size) % (device_limit + 1);
    for (uint32_t d = 0; d < devices; ++d) {
        sim_uefi::pci_device device;
        const auto device_flags = take<uint8_t>(data, size);
        device.vendor = take<uint16_t>(data, size);
        device.device = take<uint16_t>(data, size);
        device.rom.assign(take<uint16_t>(data, size) % 0x3000, static_cast<uint8_t>(d + 1));
        if (device_flags & 1)
            device.rom_size = pci_rom_size_limit + 1 + take<uint8_t>(data, size);
        if (device_flags & 2)
            device.rom_size = 0;
        device.vendor_read = device_flags & 4 ? efi_device_error : efi_success;
        device.device_read = device_flags & 8 ? efi_device_error : efi_success;
        device.location = device_flags & 16 ? efi_unsupported : efi_success;
        device.segment = take<uint8_t>(data, size);
        device.bus = take<uint8_t>(data, size);
        static_cast<void>(sim_uefi::install_pci_device(fw, device));
    }

    sim_uefi::apple_properties_device properties;
    properties.version = flags & 4 ? 0x10000 : take<uint32_t>(data, size);
    struct answer {
        efi_status status;
        uint32_t size;
    };
    std::vector<answer> answers;
    const uint32_t answer_count = take<uint8_t>(data, size) % (answer_limit + 1);
    for (uint32_t i = 0; i < answer_count; ++i) {
        const auto kind = take<uint8_t>(data, size);
        const efi_status status = kind % 3 == 0   ? efi_success
                                  : kind % 3 == 1 ? efi_buffer_too_small
                                                  : efi_device_error;
        uint32_t blob = take<uint16_t>(data, size);
        if (kind & 0x80)
            blob = 0xFFFFFFFF - take<uint8_t>(data, size); // beyond what a pool size holds
        answers.push_back({status, blob});
    }
    size_t answered = 0;
    properties.answer = [&](uint64_t buffer, uint32_t& offered) {
        if (answered == answers.size())
            return efi_not_found;
        const answer a = answers[answered++];
        if (buffer != 0 && a.status == efi_success)
            std::memset(reinterpret_cast<void*>(buffer), 0x5a, std::min(offered, a.size));
        offered = a.size;
        return a.status;
    };
    if (flags & 8)
        static_cast<void>(sim_uefi::install_apple_properties(fw, properties));

    const auto odd_lookups = take<uint8_t>(data, size);
    if (odd_lookups != 0)
        fuzz::script_handle_lookups(
            fw, odd_lookups, take<uint8_t>(data, size) & 1 ? efi_buffer_too_small : efi_success,
            take<uint16_t>(data, size));
    const auto failing_pool = take<uint8_t>(data, size);
    if (failing_pool != 0)
        fw.fail_call(boot_service::allocate_pool, efi_out_of_resources, failing_pool % 8);

    fw.run([&] {
        end_setup_record_list_within_reach(page);
        install_pci_rom_records(page);
        install_device_properties_record(page);
    });

    // The list ends: the boot loader's records, then the stub's, each a pool block that holds its
    // header and length.
    std::vector<const boot::setup_record*> list;
    for (uint64_t at = page->header.setup_record_list; at != 0;
         at = reinterpret_cast<const boot::setup_record*>(at)->next) {
        fuzz::check(list.size() < kept.size() + devices + 1);
        list.push_back(reinterpret_cast<const boot::setup_record*>(at));
    }
    fuzz::check(list.size() >= kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        fuzz::check(reinterpret_cast<uint64_t>(list[i]) == kept[i]);
    uint32_t appended = 0;
    for (size_t i = kept.size(); i < list.size(); ++i, ++appended) {
        const auto& blocks = fw.memory().allocations();
        const auto block = blocks.find(reinterpret_cast<uint64_t>(list[i]));
        fuzz::check(block != blocks.end() && block->second.pool);
        fuzz::check(uint64_t{list[i]->length} + 16 <= block->second.pool_size);
        const bool properties_record =
            list[i]->kind == uint32_t(boot::setup_record_kind::device_properties);
        fuzz::check(properties_record ||
                    list[i]->kind == uint32_t(boot::setup_record_kind::pci_rom));
        fuzz::check(!properties_record || i + 1 == list.size());
    }
    fuzz::check(fw.memory().pool_blocks() == appended);
    return 0;
}
