#include "boot/setup/bios.h"
#include "boot/setup/real_mode.h"

namespace boot::setup {

bios_registers bios_registers_for_setup() {
    bios_registers r{};
    r.ds = r.es = r.fs = r.gs = setup_segment();
    return r;
}

} // namespace boot::setup
