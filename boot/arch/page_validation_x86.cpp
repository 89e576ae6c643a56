#include "boot/arch/page_validation.h"

namespace arch {

pvalidate_outcome pvalidate_4k(uint64_t address, bool validate) {
    uint64_t result;
    bool unchanged;
    // PVALIDATE (F2 0F 01 FF): RAX address, ECX page size (0 = 4 KiB), EDX validate; EAX result.
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(result), "=@ccc"(unchanged)
                 : "a"(address), "c"(uint64_t{0}), "d"(uint64_t{validate})
                 : "memory");
    return {static_cast<uint32_t>(result), unchanged};
}

} // namespace arch
