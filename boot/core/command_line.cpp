#include "boot/core/command_line.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/boot_addresses.h"
#include "boot/core/boot_params.h"
#include "boot/core/string_routines.h"

namespace boot {

namespace {

// A lookup sees the line only up to 64 KiB past its 16-byte-aligned base; the end of that window
// ends the scan as a NUL would.
constexpr uint64_t lookup_window = 0x10000;

// The window's end; near the top of the address space it is the top itself rather than a
// wrapped address below the line.
uint64_t window_end(uint64_t address) {
    const uint64_t base = address & ~uint64_t{0xf};
    return base > ~uint64_t{0} - lookup_window ? ~uint64_t{0} : base + lookup_window;
}

// The command line as a lookup reads it: byte by byte, so nothing past the window or past the NUL
// is ever touched. Lookups run before the loader's own page tables exist (the paging-depth
// choice), so each byte is probed: where memory stops being readable the line ends.
struct line_reader {
    uint64_t position;
    uint64_t end;

    explicit line_reader(uint64_t address) : position(address), end(window_end(address)) {}

    // The byte at position + offset; 0 at or beyond the window's end or unreadable memory.
    [[nodiscard]] uint8_t peek(uint64_t offset = 0) const {
        uint8_t byte = 0;
        if (offset >= end - position || !arch::probe_physical_byte(position + offset, byte))
            return 0;
        return byte;
    }
    [[nodiscard]] bool at_end() const { return peek() == 0; }
    [[nodiscard]] bool in_word(uint64_t offset = 0) const { return peek(offset) > 0x20; }

    void skip_separators() {
        while (!at_end() && !in_word())
            ++position;
    }
    void skip_word() {
        while (in_word())
            ++position;
    }
    // Bytes of name that follow at position (stops at the first byte that differs).
    [[nodiscard]] uint64_t matching_prefix(const char* name) const {
        uint64_t k = 0;
        while (name[k] != 0 && peek(k) == static_cast<uint8_t>(name[k]))
            ++k;
        return k;
    }
};

} // namespace

uint64_t command_line_address() {
    const boot_parameter_block& page = *active_boot_parameters;
    const uint64_t address =
        uint64_t{page.command_line_address_high} << 32 | page.header.command_line_address_low;
    if (address != 0 && !boot_range_is_sound(address, 1)) {
        note_ignored_boot_address(ignored_boot_address::command_line);
        return 0;
    }
    return address;
}

int32_t find_option_value(uint64_t address, const char* name, char* buffer, int32_t size) {
    if (address == 0)
        return -1;
    // A size of 0 or below leaves no room, not even for the NUL.
    const int32_t room = size > 0 ? size - 1 : -1;
    int32_t result = -1;
    int32_t length = 0;
    line_reader line(address);
    for (line.skip_separators(); !line.at_end(); line.skip_separators()) {
        const uint64_t k = line.matching_prefix(name);
        if (name[k] != 0 || line.peek(k) != '=') {
            line.skip_word();
            continue;
        }
        line.position += k + 1;
        for (length = 0; line.in_word(); ++line.position, ++length)
            if (length < room)
                buffer[length] = static_cast<char>(line.peek());
        result = length;
    }
    if (size > 0)
        buffer[length < room ? length : room] = 0;
    return result;
}

int32_t find_option_flag(uint64_t address, const char* name) {
    if (address == 0)
        return -1;
    if (*name == 0)
        return 0;
    line_reader line(address);
    for (line.skip_separators(); !line.at_end(); line.skip_separators()) {
        const uint64_t k = line.matching_prefix(name);
        if (name[k] == 0 && !line.in_word(k))
            return static_cast<int32_t>(line.position - address + 1);
        line.skip_word();
    }
    return 0;
}

int32_t boot_option_value(const char* name, char* buffer, int32_t size) {
    return find_option_value(command_line_address(), name, buffer, size);
}

int32_t boot_option_flag(const char* name) {
    return find_option_flag(command_line_address(), name);
}

bool option_list_contains(const char* list, const char* item) {
    const size_t item_length = string_length(item);
    for (const char* entry = list; *entry != 0;) {
        if (string_compare_n(entry, item, item_length) == 0 &&
            (entry[item_length] == ',' || entry[item_length] == 0))
            return true;
        const char* comma = find_char(entry, ',');
        if (comma == nullptr)
            return false;
        entry = comma + 1;
    }
    return false;
}

char* take_command_token(char* text, char** name, char** value) {
    char* start = text;
    const bool began_with_quote = *start == '"';
    bool inside_quotes = began_with_quote;
    if (began_with_quote)
        ++start;
    *name = start;
    *value = nullptr;
    if (*start == 0)
        return start;
    if (!inside_quotes && is_blank(*start)) {
        *start = 0;
        return skip_blanks(start + 1);
    }
    size_t split = 0; // 0: none (an "=" at index 0 is ordinary text)
    size_t end = 0;
    for (; start[end] != 0 && (inside_quotes || !is_blank(start[end])); ++end) {
        if (start[end] == '=' && end >= 1 && split == 0)
            split = end;
        else if (start[end] == '"')
            inside_quotes = !inside_quotes;
    }
    bool value_quoted = false;
    if (split != 0) {
        start[split] = 0;
        *value = start + split + 1;
        if (**value == '"') {
            value_quoted = true;
            ++*value;
            if (start[end - 1] == '"')
                start[end - 1] = 0;
        }
    }
    if (!value_quoted && began_with_quote && end > 0 && start[end - 1] == '"')
        start[end - 1] = 0;
    if (start[end] == 0)
        return start + end;
    start[end] = 0;
    return skip_blanks(start + end + 1);
}

} // namespace boot
