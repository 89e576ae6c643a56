/*
 * Answers the two checksum options of the command line with one report line per option. Both kinds
 * go through report_option and differ only in key and base: zero for physical addresses, the
 * kernel's physical base for offsets into its image.
 */
#include "testkernel/memory_checksums.h"

#include <cstdint>

#include "testkernel/command_line_options.h"
#include "testkernel/crc32.h"
#include "testkernel/identity_map.h"
#include "testkernel/report.h"

namespace testkernel {
namespace {

constexpr char physical_option[] = "testkernel.crc=";
constexpr char image_option[] = "testkernel.image_crc=";
// Applies to each kind separately, and malformed options count towards it.
constexpr unsigned option_limit = 16;

// "<address>,<length>" after the option's prefix, the address counted from `base`, reported as
// "<key>.<address>=".
void report_option(text_span value, const char* key, uint64_t base) {
    text_span address_text;
    text_span length_text;
    uint64_t address;
    uint64_t length;
    if (!split_at_comma(value, address_text, length_text) || !parse_hex(address_text, address) ||
        !parse_hex(length_text, length)) {
        put(key);
        put(".malformed=");
        put_escaped(value.text, value.length);
        end_line();
        return;
    }
    put(key);
    put(".");
    // The key shows the number as given, without the base: with a base of 0x1000000, offset 0x200
    // is reported under 0x200 but read at 0x1000200.
    put_hex(address);
    put("=");
    if (identity_mapped(base + address, length))
        put_hex(crc32(reinterpret_cast<const uint8_t*>(base + address), length));
    else
        put("unmapped");
    end_line();
}

} // namespace

void report_memory_checksums(const char* command_line, size_t length, uint64_t physical_base) {
    // The minus one drops the literal's terminating null, which would never match in the middle of
    // an option.
    for_each_option({command_line, length}, physical_option, sizeof physical_option - 1,
                    option_limit, [](text_span value) { report_option(value, "crc", 0); });
    for_each_option(
        {command_line, length}, image_option, sizeof image_option - 1, option_limit,
        [physical_base](text_span value) { report_option(value, "image_crc", physical_base); });
}

} // namespace testkernel
