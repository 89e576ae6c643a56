#include "testkernel/crc32.h"

namespace testkernel {
namespace {

// Filled on first use: the kernel has no constructors to run.
uint32_t table[256];
bool table_ready;

void fill_table() {
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit)
            value = (value >> 1) ^ ((value & 1) ? 0xedb88320u : 0);
        table[byte] = value;
    }
    table_ready = true;
}

} // namespace

uint32_t crc32(const uint8_t* bytes, size_t length) {
    if (!table_ready)
        fill_table();
    uint32_t value = 0xffffffffu;
    for (size_t i = 0; i < length; ++i)
        value = table[(value ^ bytes[i]) & 0xff] ^ (value >> 8);
    return ~value;
}

} // namespace testkernel
