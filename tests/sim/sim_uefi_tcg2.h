// EFI_TCG2_PROTOCOL on the simulated firmware: HashLogExtendEvent keeps the event record and the
// bytes it was asked to hash, then answers `answer`.
//
//     sim_uefi::tcg2_protocol tpm(fw);
//     ... code that measures ...
//     EXPECT_EQ(tpm.events()[0].record.size(), 39u);
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sim_uefi.h"

namespace sim_uefi {

struct hashed_event {
    uint64_t flags;
    uint64_t data;
    uint64_t size;
    std::vector<uint8_t> record;     // the EFI_TCG2_EVENT, as long as its Size says
    std::vector<uint8_t> data_bytes; // the bytes at data, size of them
};

class tcg2_protocol {
  public:
    // Builds the protocol record and installs it on a handle of its own.
    explicit tcg2_protocol(firmware& fw);

    [[nodiscard]] uint64_t interface() const { return record; }
    [[nodiscard]] routine_id hash_log_extend_event() const { return hash_routine; }
    [[nodiscard]] const std::vector<hashed_event>& events() const { return hashed; }

    efistub::efi_status answer = efistub::efi_success;

  private:
    uint64_t record = 0;
    routine_id hash_routine = 0;
    std::vector<hashed_event> hashed;
};

} // namespace sim_uefi
