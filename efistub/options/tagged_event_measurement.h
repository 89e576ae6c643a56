// Measurement of data from outside the image into the TPM before the kernel gets it: the data is
// hashed into a PCR and logged as a TCG tagged event (EV_EVENT_TAG) that names what it was.
#pragma once

#include <cstdint>

#include "uefi/status.h"

namespace efistub {

// What the tagged events describe; the values index measurement_event_descriptor.
enum class measured_event : uint32_t {
    initrd = 0,
    load_options = 1,
};

struct measurement_event_row {
    uint32_t pcr;
    uint32_t tag_id;
    uint32_t data_length; // the text's bytes with its NUL
    char text[52];        // NUL-padded
};

inline constexpr measurement_event_row measurement_event_descriptor[] = {
    {9, 0x8F3B22EC, 13, "Quarn initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

// Hashes `size` bytes at `data` into the event's PCR through EFI_TCG2_PROTOCOL and logs the
// event. EFI_UNSUPPORTED without a word when the firmware has no TCG2 protocol; any other
// failure (no pool for the event record, HashLogExtendEvent refused) is returned after a
// warning. The callers carry on whatever the answer.
[[nodiscard]] efi_status measure_tagged_event(uint64_t data, uint64_t size, measured_event event);

} // namespace efistub
