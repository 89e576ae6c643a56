#include "efistub/entries/loader_uninitialised_data.h"

#include <cstddef>
#include <cstdint>

#include "boot/core/string_routines.h"

extern "C" {
extern uint8_t loader_uninitialised_data[];
extern uint8_t loader_uninitialised_data_end[];
}

namespace efistub {

void clear_loader_uninitialised_data() {
    boot::fill_bytes(
        loader_uninitialised_data, 0,
        static_cast<size_t>(loader_uninitialised_data_end - loader_uninitialised_data));
}

} // namespace efistub
