#include "tests/boot/testloader/identity_map.h"

namespace testloader {
namespace {

constexpr uint32_t entries_per_table = 512;
constexpr uint64_t present_writable = 0x3;
constexpr uint64_t large_page = 0x80;
constexpr uint64_t two_mib = 0x200000;
constexpr uint32_t mapped_gib = 4;

using page_table = uint64_t[entries_per_table];

alignas(4096) page_table level5;
alignas(4096) page_table level4;
alignas(4096) page_table level3;
alignas(4096) page_table level2[mapped_gib];

uint64_t table_entry(const page_table& table) {
    return reinterpret_cast<uint32_t>(&table) | present_writable;
}

} // namespace

uint32_t build_identity_map(uint32_t paging_levels) {
    for (uint32_t gib = 0; gib < mapped_gib; ++gib) {
        for (uint32_t i = 0; i < entries_per_table; ++i) {
            uint64_t address = (uint64_t{gib} * entries_per_table + i) * two_mib;
            level2[gib][i] = address | large_page | present_writable;
        }
        level3[gib] = table_entry(level2[gib]);
    }
    level4[0] = table_entry(level3);
    level5[0] = table_entry(level4);
    return reinterpret_cast<uint32_t>(paging_levels == 5 ? &level5 : &level4);
}

} // namespace testloader
