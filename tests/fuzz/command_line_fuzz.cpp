// Fuzz target for the command-line routines and the number parsers: arbitrary bytes as a
// NUL-terminated command line. The lookups, the option-list test and the tokeniser must stay
// inside the line (ASan) and keep their result invariants.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/core/command_line.h"
#include "boot/core/string_routines.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The first word of the input (up to the first byte <= 0x20) serves as the option name.
std::vector<char> first_word(const std::vector<char>& line) {
    std::vector<char> name;
    for (char c : line) {
        if (static_cast<uint8_t>(c) <= 0x20)
            break;
        name.push_back(c);
    }
    name.push_back(0);
    return name;
}

void lookups(const std::vector<char>& line, const char* name) {
    const auto address = reinterpret_cast<uint64_t>(line.data());
    const size_t length = line.size() - 1;
    char buffer[16];
    for (int32_t size : {0, 1, 7, 16}) {
        std::memset(buffer, '#', sizeof buffer);
        const int32_t result = boot::find_option_value(address, name, buffer, size);
        fuzz::check(result >= -1 && static_cast<size_t>(result + 1) <= length + 1);
        if (size > 0) {
            const size_t stored = boot::string_length_n(buffer, sizeof buffer);
            fuzz::check(stored < static_cast<size_t>(size));
            fuzz::check(result < 0 ||
                        stored == static_cast<size_t>(result < size ? result : size - 1));
        }
        for (int32_t i = size; i < 16; ++i)
            fuzz::check(buffer[i] == '#');
    }
    const int32_t position = boot::find_option_flag(address, name);
    fuzz::check(position >= 0 && static_cast<size_t>(position) <= length);
    if (position > 0)
        fuzz::check(boot::string_compare_n(line.data() + position - 1, name,
                                           boot::string_length(name)) == 0);
    (void)boot::option_list_contains(line.data(), name);
}

void numbers(const char* text) {
    const char* end = nullptr;
    for (unsigned base : {0u, 8u, 10u, 16u}) {
        (void)boot::parse_u64_prefix(text, &end, base);
        fuzz::check(end >= text && end <= text + boot::string_length(text));
        uint64_t value = 0;
        const int status = boot::parse_u64_strict(text, base, value);
        fuzz::check(status == 0 || status == boot::parse_invalid ||
                    status == boot::parse_too_large);
    }
    (void)boot::parse_size(text, &end);
    fuzz::check(end >= text && end <= text + boot::string_length(text));
}

void tokens(std::vector<char> line) {
    char* const first = line.data();
    char* const last = first + line.size() - 1; // the terminating NUL
    for (char* p = boot::skip_blanks(first); *p != 0;) {
        char *name, *value;
        char* next = boot::take_command_token(p, &name, &value);
        fuzz::check(next > p && next <= last);
        fuzz::check(name >= first && name <= last);
        fuzz::check(value == nullptr || (value > name && value <= last));
        p = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A lookup sees at most 64 KiB of a line: longer inputs only slow the search down.
    if (size > 0x8000)
        return 0;
    std::vector<char> line(data, data + size);
    line.push_back(0);
    const std::vector<char> name = first_word(line);
    lookups(line, name.data());
    lookups(line, "console");
    numbers(line.data());
    tokens(line);
    return 0;
}
