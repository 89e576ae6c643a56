#include "efistub/stub_entry.h"

#include "arch/halt.h"

extern "C" void image_entry(uint64_t, uint64_t) {
    arch::halt_forever();
}
