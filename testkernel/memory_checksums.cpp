#include "memory_checksums.h"

#include <cstdint>

#include "command_line_options.h"
#include "crc32.h"
#include "identity_map.h"
#include "report.h"

namespace testkernel {
namespace {

constexpr char option_prefix[] = "testkernel.crc=";
constexpr unsigned option_limit = 16;

// "<address>,<length>" after the option's prefix.
void report_option(text_span value) {
    text_span address_text;
    text_span length_text;
    uint64_t address;
    uint64_t length;
    if (!split_at_comma(value, address_text, length_text) || !parse_hex(address_text, address) ||
        !parse_hex(length_text, length)) {
        put("crc.malformed=");
        put_escaped(value.text, value.length);
        end_line();
        return;
    }
    put("crc.");
    put_hex(address);
    put("=");
    if (identity_mapped(address, length))
        put_hex(crc32(reinterpret_cast<const uint8_t*>(address), length));
    else
        put("unmapped");
    end_line();
}

} // namespace

void report_memory_checksums(const char* command_line, size_t length) {
    for_each_option({command_line, length}, option_prefix, sizeof option_prefix - 1, option_limit,
                    report_option);
}

} // namespace testkernel
