#include "efistub/stub_entry.h"

#include "arch/halt.h"

extern "C" void efi_stub_entry(uint64_t, uint64_t, uint64_t) {
    arch::halt_forever();
}
