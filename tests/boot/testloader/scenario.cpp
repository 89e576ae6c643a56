/*
 * Turns the text of a scenario file into a scenario, one key=value line at a time. Lines are split
 * off first, then the key picks the handler, and a key that matches no fixed name is tried as a
 * boot page write. A repeated single setting replaces the earlier one, while setup records, fills
 * and writes append to fixed arrays. Bad input goes to fail(), which does not return, so code
 * after a check relies on it having passed. The command line stays a pointer into the file text,
 * which must therefore outlive the result.
 */
#include "tests/boot/testloader/scenario.h"

#include <cstddef>

#include "boot/core/boot_params.h"

namespace testloader {
namespace {

bool equals(text value, const char* word) {
    uint32_t i = 0;
    for (; i < value.length; ++i) {
        // Testing for the terminator first keeps the index inside a word that is shorter than the
        // value.
        if (word[i] == '\0' || word[i] != value.data[i]) {
            return false;
        }
    }
    // The value has run out, so the word must end here too: "load" against "load_address" stops at
    // '_' and is unequal.
    return word[i] == '\0';
}

bool starts_with(text value, const char* prefix) {
    for (uint32_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= value.length || value.data[i] != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool is_blank(char character) {
    return character == ' ' || character == '\t' || character == '\r';
}

// Narrows the view without touching the characters; a value of blanks alone comes back with length
// 0.
text trimmed(text value) {
    while (value.length > 0 && is_blank(value.data[0])) {
        ++value.data;
        --value.length;
    }
    while (value.length > 0 && is_blank(value.data[value.length - 1])) {
        --value.length;
    }
    return value;
}

// The first position of `character`, or the length when there is none.
uint32_t position_of(char character, text value) {
    uint32_t at = 0;
    while (at < value.length && value.data[at] != character) {
        ++at;
    }
    return at;
}

// The count must not exceed the length, or the unsigned subtraction wraps. Callers pass the length
// of a matched prefix, or one more than the position of a separator they found.
text after(text value, uint32_t count) {
    return text{value.data + count, value.length - count};
}

[[nodiscard]] bool hex_digit_value(char c, uint32_t& value) {
    if (c >= '0' && c <= '9') {
        value = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<uint32_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Decimal, or hexadecimal with a 0x prefix; false on anything else or on overflow.
[[nodiscard]] bool parse_number(text digits, uint64_t& result) {
    uint64_t base = 10;
    if (starts_with(digits, "0x") || starts_with(digits, "0X")) {
        base = 16;
        digits = after(digits, 2);
    }
    // Also catches a bare "0x", which is empty once its prefix is gone.
    if (digits.length == 0) {
        return false;
    }
    result = 0;
    for (uint32_t i = 0; i < digits.length; ++i) {
        uint32_t digit;
        // The digit helper accepts a to f in both bases, so the comparison with the base is what
        // rejects "1a" as a decimal number.
        if (!hex_digit_value(digits.data[i], digit) || digit >= base) {
            return false;
        }
        // Tests before multiplying, since a wrapped result could not be recognised afterwards. In
        // decimal, 1844674407370955161 may still take the digit 5, which gives the largest 64-bit
        // value, but with 6 the limit drops to 1844674407370955160 and the number is refused.
        if (result > (~uint64_t{0} - digit) / base) {
            return false;
        }
        result = result * base + digit;
    }
    return true;
}

// The key serves only to name the culprit in the error message.
uint32_t number_below_4g(text key, text value) {
    uint64_t number;
    if (!parse_number(value, number) || number > 0xffffffffu) {
        fail("scenario value is not a number below 4 GiB: ", key);
    }
    return static_cast<uint32_t>(number);
}

struct write_key {
    const char* prefix;
    uint32_t width;
};
// The dot is part of each prefix, so at most one of them can match a key.
constexpr write_key write_keys[] = {{"u8.", 1}, {"u16.", 2}, {"u32.", 4}, {"u64.", 8}};

// Handles a u8./u16./u32./u64.<offset> key; false when the key is not of that form.
[[nodiscard]] bool add_write(scenario& result, text key, text value) {
    const write_key* form = nullptr;
    for (const write_key& candidate : write_keys) {
        if (starts_with(key, candidate.prefix)) {
            form = &candidate;
        }
    }
    if (form == nullptr) {
        return false;
    }
    uint32_t prefix_length = 0;
    while (form->prefix[prefix_length] != '\0') {
        ++prefix_length;
    }
    uint32_t width = form->width;
    uint64_t offset;
    uint64_t number;
    if (!parse_number(after(key, prefix_length), offset) ||
        offset + width > sizeof(boot::boot_parameter_block)) {
        fail("boot page offset outside the page: ", key);
    }
    // Width 8 is excluded before the shift, because shifting a 64-bit value by 64 is undefined.
    // For u8, 0xff shifted right by 8 is 0 and passes, while 0x100 leaves 1 and is refused.
    if (!parse_number(value, number) || (width < 8 && (number >> (8 * width)) != 0)) {
        fail("value does not fit the field: ", key);
    }
    if (result.write_count == scenario::write_capacity) {
        fail("too many boot page writes: ", key);
    }
    result.writes[result.write_count++] = {static_cast<uint32_t>(offset), width, number};
    return true;
}

// Returns a pointer into the result so that the caller can fill any of these settings the same
// way; null means the key is not one of them.
optional_value* address_field(scenario& result, text key) {
    if (equals(key, "load_address")) {
        return &result.load_address;
    }
    if (equals(key, "load_alignment")) {
        return &result.load_alignment;
    }
    if (equals(key, "boot_page_address")) {
        return &result.boot_page_address;
    }
    if (equals(key, "command_line_address")) {
        return &result.command_line_address;
    }
    if (equals(key, "setup_record_address")) {
        return &result.setup_record_address;
    }
    return nullptr;
}

// "<kind>:<payload as hexadecimal bytes>", e.g. "7:00100000".
void add_setup_record(scenario& result, text value) {
    uint32_t colon = position_of(':', value);
    if (colon == value.length) {
        fail("setup_record needs <kind>:<hex payload>: ", value);
    }
    text kind_text = trimmed(text{value.data, colon});
    text payload = trimmed(after(value, colon + 1));
    // The literal takes the place of a key, so that the error names the faulty part of the value;
    // 17 is its length.
    uint32_t kind = number_below_4g(text{"setup_record kind", 17}, kind_text);
    uint32_t length = payload.length / 2;
    if (payload.length % 2 != 0) {
        fail("setup_record payload has an odd number of hex digits: ", value);
    }
    // The bytes used never exceed the capacity, so the subtraction cannot wrap. An empty payload
    // is accepted and makes a record of length 0.
    if (result.setup_record_count == scenario::setup_record_capacity ||
        length > scenario::setup_payload_capacity - result.setup_payload_used) {
        fail("too many setup records or payload bytes: ", value);
    }
    uint8_t* bytes = result.setup_payload_bytes + result.setup_payload_used;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t high;
        uint32_t low;
        if (!hex_digit_value(payload.data[2 * i], high) ||
            !hex_digit_value(payload.data[2 * i + 1], low)) {
            fail("setup_record payload is not hexadecimal: ", value);
        }
        // Bytes keep the order in which they are written: "00100000" becomes 00 10 00 00.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    // The offset is taken before the used count grows. After a first record of 4 bytes at offset
    // 0, the next one starts at offset 4.
    result.setup_records[result.setup_record_count++] = {kind, result.setup_payload_used, length};
    result.setup_payload_used += length;
}

// "<address>,<length>,<byte>": a non-empty range that ends at or below 4 GiB.
void add_fill(scenario& result, text value) {
    uint64_t fields[3];
    text rest = value;
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t comma = position_of(',', rest);
        bool last = i == 2;
        // A missing comma is an error in the first two fields and required in the third. So "1,2"
        // fails at its second field and "1,2,3,4" at its third.
        if ((comma == rest.length) != last ||
            !parse_number(trimmed(text{rest.data, comma}), fields[i])) {
            fail("fill needs <address>,<length>,<byte>: ", value);
        }
        rest = last ? rest : after(rest, comma + 1);
    }
    constexpr uint64_t four_gib = 0x100000000;
    // The address is tested first so that the subtraction cannot wrap. A length of exactly 4 GiB,
    // possible only at address 0, is refused separately because it would become 0 in the 32-bit
    // field.
    if (fields[0] >= four_gib || fields[1] == 0 || fields[1] > four_gib - fields[0] ||
        fields[1] == four_gib) {
        fail("fill must cover at least one byte, all below 4 GiB: ", value);
    }
    if (fields[2] > 0xff) {
        fail("fill byte does not fit a byte: ", value);
    }
    if (result.fill_count == scenario::fill_capacity) {
        fail("too many fills: ", value);
    }
    result.fills[result.fill_count++] = {static_cast<uint32_t>(fields[0]),
                                         static_cast<uint32_t>(fields[1]),
                                         static_cast<uint8_t>(fields[2])};
}

void apply_line(text line, scenario& result) {
    // Only the first '=' separates, so a command line may itself contain more of them.
    uint32_t equals_at = position_of('=', line);
    if (equals_at == line.length) {
        fail("scenario line without '=': ", line);
    }
    text key = trimmed(text{line.data, equals_at});
    text raw_value = after(line, equals_at + 1);
    text value = trimmed(raw_value);

    if (equals(key, "entry")) {
        if (equals(value, "32")) {
            result.entry = image_entry::protected_mode;
        } else if (equals(value, "64")) {
            result.entry = image_entry::long_mode;
        } else {
            fail("entry must be 32 or 64: ", value);
        }
    } else if (equals(key, "paging")) {
        if (!equals(value, "4") && !equals(value, "5")) {
            fail("paging must be 4 or 5: ", value);
        }
        // The check above leaves only the single characters 4 and 5, so the first one is the whole
        // number.
        result.paging_levels = static_cast<uint32_t>(value.data[0] - '0');
    } else if (optional_value* field = address_field(result, key)) {
        *field = {true, number_below_4g(key, value)};
    } else if (equals(key, "setup_record")) {
        add_setup_record(result, value);
    } else if (equals(key, "fill")) {
        add_fill(result, value);
    } else if (equals(key, "memory_map")) {
        if (equals(value, "multiboot")) {
            result.memory_map_from_multiboot = true;
        } else if (equals(value, "none")) {
            result.memory_map_from_multiboot = false;
        } else {
            fail("memory_map must be multiboot or none: ", value);
        }
    } else if (equals(key, "command_line")) {
        // Taken verbatim but for the line end, so leading and trailing blanks can be tested.
        result.command_line = raw_value;
        while (result.command_line.length > 0 &&
               result.command_line.data[result.command_line.length - 1] == '\r') {
            --result.command_line.length;
        }
        result.command_line_given = true;
    } else if (!add_write(result, key, value)) {
        fail("unknown scenario key: ", key);
    }
}

} // namespace

void parse_scenario(text file, scenario& result) {
    uint32_t line_start = 0;
    while (line_start < file.length) {
        uint32_t line_end = line_start;
        while (line_end < file.length && file.data[line_end] != '\n') {
            ++line_end;
        }
        text line{file.data + line_start, line_end - line_start};
        text content = trimmed(line);
        // The comment mark is looked for after trimming, so it may be indented. The untrimmed line
        // is passed on because command_line keeps its blanks.
        if (content.length != 0 && content.data[0] != '#') {
            apply_line(line, result);
        }
        // Steps over the newline; after a last line without one, this passes the file length and
        // ends the loop.
        line_start = line_end + 1;
    }
}

} // namespace testloader
