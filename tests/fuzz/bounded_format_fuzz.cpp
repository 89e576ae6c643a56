// Fuzz target for the bounded formatter: an arbitrary format and argument text, formatted into
// buffers of exactly the given size (ASan catches any byte stored at or beyond it). Whatever the
// size, the result is the length of the complete text, and a cut text is the complete one up to
// its first difference, which is a NUL (a cleared UTF-8 sequence or the terminator). The
// argument text also serves as UTF-16 text without a terminator, bounded by a precision only.
//
// Input: two bytes of buffer size, the format up to a NUL, then the text that string arguments
// point into. Every argument points into that text, in a mapping whose address has zero low 32
// bits, so an argument read as an int (a width, a character) stays small and one read as a
// pointer is a valid byte or UTF-16 string.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/core/console.h"
#include "efistub/messages/bounded_format.h"
#include "tests/fuzz/fuzz_check.h"

void boot::print_warning(const char*) {}

namespace {

constexpr size_t argument_count = 32;
constexpr size_t most_conversions = 10; // each takes at most 3 arguments
constexpr size_t most_width_digits = 4; // keeps padding, and so the run time, small
constexpr size_t text_area_size = 1 << 16;
constexpr size_t whole_text_limit = 1 << 20;

char* text_area() {
    static char* area = [] {
        void* want = reinterpret_cast<void*>(uintptr_t{0x5a0000000000});
        void* got = mmap(want, text_area_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        fuzz::check(got == want);
        return static_cast<char*>(got);
    }();
    return area;
}

bool acceptable(const std::vector<char>& format) {
    size_t conversions = 0;
    size_t digit_run = 0;
    for (char c : format) {
        conversions += c == '%' ? 1 : 0;
        digit_run = c >= '0' && c <= '9' ? digit_run + 1 : 0;
        if (conversions > most_conversions || digit_run > most_width_digits)
            return false;
    }
    return true;
}

struct arguments {
    const char* at[argument_count];
};

int32_t format_with(char* buffer, uint64_t size, const char* format, const arguments& a) {
    return efistub::format_bounded(
        buffer, size, format, a.at[0], a.at[1], a.at[2], a.at[3], a.at[4], a.at[5], a.at[6],
        a.at[7], a.at[8], a.at[9], a.at[10], a.at[11], a.at[12], a.at[13], a.at[14], a.at[15],
        a.at[16], a.at[17], a.at[18], a.at[19], a.at[20], a.at[21], a.at[22], a.at[23], a.at[24],
        a.at[25], a.at[26], a.at[27], a.at[28], a.at[29], a.at[30], a.at[31]);
}

// UTF-16 text without a NUL, as load options arrive, formatted with "%.*ls" and the UTF-8 length
// of its terminated copy as precision: no unit past the text may be read (ASan), and the result
// is that copy's text, less at most an unpaired high surrogate at its end (3 bytes).
void check_unterminated_utf16(const uint8_t* bytes, size_t size) {
    const size_t count = size / 2;
    std::vector<char16_t> terminated(count + 1, 0);
    std::memcpy(terminated.data(), bytes, count * 2);
    auto* exact = static_cast<char16_t*>(std::malloc(count != 0 ? count * 2 : 1));
    std::memcpy(exact, bytes, count * 2);
    const int32_t length = efistub::format_bounded(nullptr, 0, "%ls", terminated.data());
    std::vector<char> expected(length + 1);
    efistub::format_bounded(expected.data(), expected.size(), "%ls", terminated.data());
    std::vector<char> got(length + 1);
    const int32_t got_length =
        efistub::format_bounded(got.data(), got.size(), "%.*ls", length, exact);
    fuzz::check(got_length <= length && got_length + 3 >= length);
    fuzz::check(std::memcmp(got.data(), expected.data(), got_length) == 0);
    std::free(exact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint64_t buffer_size = (data[0] | data[1] << 8) % 600;
    const uint8_t* rest = data + 2;
    const size_t rest_size = size - 2;
    const auto* format_end = static_cast<const uint8_t*>(std::memchr(rest, 0, rest_size));
    const size_t format_size = format_end != nullptr ? format_end - rest : rest_size;
    std::vector<char> format(rest, rest + format_size);
    if (!acceptable(format))
        return 0;
    format.push_back(0);

    // The argument text, ended by NULs wide enough for a UTF-16 string.
    const size_t text_offset = format_size + (format_end != nullptr ? 1 : 0);
    size_t text_size = rest_size - text_offset;
    if (text_size > text_area_size - 4)
        text_size = text_area_size - 4;
    char* area = text_area();
    std::memset(area, 0, text_area_size);
    std::memcpy(area, rest + text_offset, text_size);
    check_unterminated_utf16(rest + text_offset, text_size);
    arguments a;
    for (size_t k = 0; k < argument_count; ++k)
        a.at[k] = area + ((k * 6) % (text_size + 1) & ~size_t{1}); // even: UTF-16 aligned

    const int32_t length = format_with(nullptr, 0, format.data(), a);
    fuzz::check(length >= 0);
    const size_t whole_size = static_cast<size_t>(length) + 1;
    if (whole_size > whole_text_limit)
        return 0;
    std::vector<char> whole(whole_size);
    fuzz::check(format_with(whole.data(), whole_size, format.data(), a) == length);
    fuzz::check(whole[length] == 0);

    // An allocation of exactly buffer_size bytes: a store past it is a heap overflow.
    char* cut = static_cast<char*>(std::malloc(buffer_size != 0 ? buffer_size : 1));
    std::memset(cut, 0x5a, buffer_size != 0 ? buffer_size : 1);
    fuzz::check(format_with(buffer_size != 0 ? cut : nullptr, buffer_size, format.data(), a) ==
                length);
    if (buffer_size != 0) {
        const size_t terminator =
            static_cast<size_t>(length) < buffer_size - 1 ? length : buffer_size - 1;
        fuzz::check(cut[terminator] == 0);
        size_t same = 0;
        while (same < terminator && cut[same] == whole[same])
            ++same;
        fuzz::check(cut[same] == 0);
    }
    std::free(cut);
    return 0;
}
