// Lookups in the opcode attribute tables through their index arrays. Each is one or two
// indexings: the map number and column are masked by the decoder, so no bounds are tested.
#include "boot/confidential/opcode_attribute.h"

namespace boot {

opcode_attribute escape_attribute(std::uint8_t opcode, unsigned column,
                                  opcode_attribute attribute) {
    const auto& row = escape_table_index[escape_of(attribute)];
    if (row[0] == nullptr) {
        return 0;
    }
    const opcode_attribute entry = row[0]->entry[opcode];
    if ((entry & attribute_prefix_variant) == 0 || column == 0) {
        return entry;
    }
    return row[column] == nullptr ? 0 : row[column]->entry[opcode];
}

opcode_attribute vex_map_attribute(std::uint8_t opcode, unsigned map, unsigned column) {
    const auto& row = vex_map_table_index[map];
    if (row[0] == nullptr) {
        return 0;
    }
    const opcode_attribute entry = row[0]->entry[opcode];
    // The pp bits always name the form, whether or not column none marks it prefix-variant.
    if (group_of(entry) != 0 || column == 0) {
        return entry;
    }
    return row[column] == nullptr ? 0 : row[column]->entry[opcode];
}

opcode_attribute group_attribute(std::uint8_t modrm, unsigned column, opcode_attribute attribute) {
    const opcode_attribute common = attribute & ~attribute_group_mask;
    const auto& row = group_table_index[group_of(attribute)];
    if (row[0] == nullptr) {
        return common;
    }
    const unsigned reg = (modrm >> 3) & 7u;
    const opcode_attribute member = row[0]->member[reg];
    if ((member & attribute_prefix_variant) == 0 || column == 0) {
        return common | member;
    }
    return row[column] == nullptr ? common : common | row[column]->member[reg];
}

} // namespace boot
