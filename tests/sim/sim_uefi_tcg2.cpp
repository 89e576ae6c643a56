#include "tests/sim/sim_uefi_tcg2.h"

#include <algorithm>
#include <cstring>

#include "uefi/guids.h"

namespace sim_uefi {

using namespace efistub;

namespace {

void write_u64(uint64_t address, uint64_t value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

} // namespace

uint64_t install_tcg2(firmware& fw, tcg2_device& device) {
    const auto get_capability = [&device](const std::vector<uint64_t>& a) {
        auto* asked = reinterpret_cast<uint8_t*>(a[1]);
        const uint8_t offered = asked[0];
        const uint8_t needed = device.capability.size;
        std::memcpy(asked, &device.capability, std::min(offered, needed));
        asked[0] = needed;
        return offered < needed ? efi_buffer_too_small : efi_success;
    };
    const auto get_event_log = [&device](const std::vector<uint64_t>& a) {
        const tcg2_device::log_answer& answer =
            a[1] == efi_tcg2_event_log_format_tcg_2 ? device.crypto_agile : device.tcg_1_2;
        if (answer.status == efi_success) {
            // EFI_PHYSICAL_ADDRESS: 8 bytes on both widths.
            write_u64(a[2], answer.location);
            write_u64(a[3], answer.last_entry);
            *reinterpret_cast<uint8_t*>(a[4]) = 0;
        }
        return answer.status;
    };
    const auto hash_log_extend_event = [&device](const std::vector<uint64_t>& a) {
        hashed_event event{a[1], a[2], a[3], {}, {}};
        uint32_t size = 0;
        std::memcpy(&size, reinterpret_cast<const void*>(a[4]), sizeof size);
        const auto* record_bytes = reinterpret_cast<const uint8_t*>(a[4]);
        event.record.assign(record_bytes, record_bytes + size);
        const auto* data_bytes = reinterpret_cast<const uint8_t*>(a[2]);
        event.data_bytes.assign(data_bytes, data_bytes + a[3]);
        device.events.push_back(std::move(event));
        return device.hash_answer;
    };
    const uint64_t record =
        fw.new_function_record("TCG2.", {{"GetCapability", "pp", get_capability},
                                         {"GetEventLog", "pnppp", get_event_log},
                                         {"HashLogExtendEvent", "pqqqp", hash_log_extend_event},
                                         {"SubmitCommand", "pnpnp", nullptr},
                                         {"GetActivePcrBanks", "pp", nullptr},
                                         {"SetActivePcrBanks", "pn", nullptr},
                                         {"GetResultOfSetActivePcrBanks", "ppp", nullptr}});
    fw.install_protocol(fw.add_handle(), tcg2_protocol_guid, record);
    return record;
}

} // namespace sim_uefi
