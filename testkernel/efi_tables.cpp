#include "testkernel/efi_tables.h"

#include "testkernel/identity_map.h"
#include "testkernel/report.h"

#include <cstddef>
#include <cstdint>

namespace testkernel {
namespace {

// The system table and its configuration-table entries in the two firmware widths, read here
// at the offsets of the UEFI specification's layouts on their own, apart from the stub's
// definitions, so that a wrong layout there shows up here.
struct firmware_layout {
    size_t system_table_size;
    size_t number_of_table_entries; // UINTN
    size_t configuration_table;     // pointer
    size_t pointer_size;
    size_t entry_size; // EFI_GUID, then a pointer
};
constexpr firmware_layout x64_layout{120, 104, 112, 8, 24};
constexpr firmware_layout ia32_layout{72, 64, 68, 4, 20};

constexpr uint64_t system_table_signature = 0x5453595320494249; // "IBI SYST"
constexpr size_t guid_size = 16;
constexpr size_t guid_text_length = 36;
constexpr unsigned table_report_limit = 64;
constexpr char table_option_prefix[] = "testkernel.efi_table=";
constexpr unsigned table_option_limit = 8;
constexpr uint64_t table_bytes_limit = 0x10000;

// Byte i of a GUID's text form is byte guid_text_order[i] of the GUID in memory: the first three
// fields are little-endian numbers, the last eight bytes are written in order.
constexpr uint8_t guid_text_order[guid_size] = {3, 2, 1,  0,  5,  4,  7,  6,
                                                8, 9, 10, 11, 12, 13, 14, 15};

struct guid_bytes {
    uint8_t bytes[guid_size];
};

struct configuration_tables {
    uint64_t entries; // address of the first entry
    uint64_t count;   // NumberOfTableEntries
    const firmware_layout* layout;

    // The entries read: a count beyond the limit is taken for a damaged table.
    uint64_t listed() const { return count < table_report_limit ? count : table_report_limit; }
};

uint64_t read_unsigned(uint64_t address, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i != 0; --i)
        value = value << 8 | reinterpret_cast<const uint8_t*>(address)[i - 1];
    return value;
}

bool signature_is(const boot::efi_boot_information& efi, const char (&expected)[5]) {
    for (size_t i = 0; i < 4; ++i) {
        if (efi.firmware_loader_signature[i] != expected[i])
            return false;
    }
    return true;
}

// The tables' place, or why there is none: reported as `efi_config_tables=<why>`.
const char* find_tables(const boot::efi_boot_information& efi, configuration_tables& found) {
    found = {0, 0, nullptr};
    if (signature_is(efi, "EL64"))
        found.layout = &x64_layout;
    else if (signature_is(efi, "EL32"))
        found.layout = &ia32_layout;
    else
        return "none";
    const uint64_t system_table =
        (uint64_t{efi.firmware_system_table_high} << 32) | efi.firmware_system_table_low;
    if (system_table == 0)
        return "none";
    if (!identity_mapped(system_table, found.layout->system_table_size))
        return "unmapped";
    if (read_unsigned(system_table, 8) != system_table_signature)
        return "invalid_system_table";
    found.count = read_unsigned(system_table + found.layout->number_of_table_entries,
                                found.layout->pointer_size);
    found.entries =
        read_unsigned(system_table + found.layout->configuration_table, found.layout->pointer_size);
    if (!identity_mapped(found.entries, found.listed() * found.layout->entry_size)) {
        found.count = 0;
        return "unmapped";
    }
    return nullptr;
}

void put_guid(const guid_bytes& guid) {
    for (size_t i = 0; i < guid_size; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            put("-");
        put_hex_bytes(&guid.bytes[guid_text_order[i]], 1);
    }
}

[[nodiscard]] bool parse_guid(text_span text, guid_bytes& guid) {
    if (text.length != guid_text_length)
        return false;
    size_t at = 0;
    for (size_t i = 0; i < guid_size; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text.text[at++] != '-')
                return false;
        }
        const int high = hex_digit_value(text.text[at++]);
        const int low = hex_digit_value(text.text[at++]);
        if (high < 0 || low < 0)
            return false;
        guid.bytes[guid_text_order[i]] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

guid_bytes entry_guid(const configuration_tables& tables, uint64_t index) {
    guid_bytes guid;
    const auto* entry =
        reinterpret_cast<const uint8_t*>(tables.entries + index * tables.layout->entry_size);
    for (size_t i = 0; i < guid_size; ++i)
        guid.bytes[i] = entry[i];
    return guid;
}

uint64_t entry_address(const configuration_tables& tables, uint64_t index) {
    return read_unsigned(tables.entries + index * tables.layout->entry_size + guid_size,
                         tables.layout->pointer_size);
}

bool same_guid(const guid_bytes& a, const guid_bytes& b) {
    for (size_t i = 0; i < guid_size; ++i) {
        if (a.bytes[i] != b.bytes[i])
            return false;
    }
    return true;
}

void report_table_list(const configuration_tables& tables) {
    for (uint64_t i = 0; i < tables.listed(); ++i) {
        put("efi_config_table.");
        put_decimal(i);
        put("=");
        put_guid(entry_guid(tables, i));
        put(",");
        put_hex(entry_address(tables, i));
        end_line();
    }
}

// "<guid>,<length>": the first `length` bytes of the first table with that GUID, in hex.
void report_table_bytes(const configuration_tables& tables, text_span value) {
    text_span guid_text;
    text_span length_text;
    guid_bytes guid;
    uint64_t length;
    if (!split_at_comma(value, guid_text, length_text) || !parse_guid(guid_text, guid) ||
        !parse_hex(length_text, length) || length > table_bytes_limit) {
        put("efi_table.malformed=");
        put_escaped(value.text, value.length);
        end_line();
        return;
    }
    put("efi_table.");
    put_guid(guid);
    put("=");
    uint64_t index = 0;
    while (index < tables.listed() && !same_guid(entry_guid(tables, index), guid))
        ++index;
    if (index == tables.listed()) {
        put("absent");
    } else {
        const uint64_t address = entry_address(tables, index);
        if (identity_mapped(address, length))
            put_hex_bytes(reinterpret_cast<const uint8_t*>(address), length);
        else
            put("unmapped");
    }
    end_line();
}

} // namespace

void report_efi_tables(const boot::efi_boot_information& efi, text_span command_line) {
    configuration_tables tables;
    const char* missing = find_tables(efi, tables);
    if (missing != nullptr)
        report_word("efi_config_tables", missing);
    report_decimal("efi_config_table_count", tables.count);
    report_table_list(tables);
    for_each_option(command_line, table_option_prefix, sizeof table_option_prefix - 1,
                    table_option_limit,
                    [&tables](text_span value) { report_table_bytes(tables, value); });
}

} // namespace testkernel
