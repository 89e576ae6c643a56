#include "sim/sim_uefi_tcg2.h"

#include <cstring>

#include "efistub/uefi/guids.h"

namespace sim_uefi {

using namespace efistub;

tcg2_protocol::tcg2_protocol(firmware& fw) {
    const auto unsupported = [](const std::vector<uint64_t>&) { return efi_unsupported; };
    const auto hash = [this](const std::vector<uint64_t>& a) {
        hashed_event event{a[1], a[2], a[3], {}, {}};
        uint32_t size = 0;
        std::memcpy(&size, reinterpret_cast<const void*>(a[4]), sizeof size);
        const auto* record_bytes = reinterpret_cast<const uint8_t*>(a[4]);
        event.record.assign(record_bytes, record_bytes + size);
        const auto* data_bytes = reinterpret_cast<const uint8_t*>(a[2]);
        event.data_bytes.assign(data_bytes, data_bytes + a[3]);
        hashed.push_back(std::move(event));
        return answer;
    };
    record =
        fw.new_function_record("TCG2.", {{"GetCapability", "pp", unsupported},
                                         {"GetEventLog", "pnppp", unsupported},
                                         {"HashLogExtendEvent", "pqqqp", hash},
                                         {"SubmitCommand", "pnpnp", unsupported},
                                         {"GetActivePcrBanks", "pp", unsupported},
                                         {"SetActivePcrBanks", "pn", unsupported},
                                         {"GetResultOfSetActivePcrBanks", "ppp", unsupported}});
    hash_routine = fw.routine_named("TCG2.HashLogExtendEvent");
    fw.install_protocol(fw.add_handle(), tcg2_protocol_guid, record);
}

} // namespace sim_uefi
