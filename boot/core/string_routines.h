// The one set of freestanding routines for bytes, NUL-terminated strings and numbers in text,
// shared by the loader core, confidential-guest support and the UEFI stub. They keep no state,
// never allocate and never fail, except the strict number parser, which returns an error number.
// (The header is not called strings.h: that name would shadow the C library's <strings.h> in host
// builds, which put this directory on the include path.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot {

// Class bits of character_class_table (ISO 8859-1 classification).
namespace character_class {
inline constexpr uint8_t upper = 0x01;
inline constexpr uint8_t lower = 0x02;
inline constexpr uint8_t digit = 0x04;
inline constexpr uint8_t control = 0x08;
inline constexpr uint8_t punctuation = 0x10;
inline constexpr uint8_t blank = 0x20; // exactly 0x09-0x0d, 0x20 and 0xa0
inline constexpr uint8_t hex_letter = 0x40;
inline constexpr uint8_t hard_space = 0x80;
} // namespace character_class

struct character_classes {
    uint8_t bits[256];
    constexpr uint8_t operator[](uint8_t byte) const { return bits[byte]; }
};

namespace character_class_detail {
constexpr character_classes make_character_classes() {
    constexpr auto in = [](unsigned c, unsigned low, unsigned high) {
        return c >= low && c <= high;
    };
    character_classes table{};
    for (unsigned c = 0; c < 256; ++c) {
        uint8_t bits = 0;
        if (in(c, 0x41, 0x5a) || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde))
            bits |= character_class::upper;
        if (in(c, 0x61, 0x7a) || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff))
            bits |= character_class::lower;
        if (in(c, 0x30, 0x39))
            bits |= character_class::digit;
        if (in(c, 0x00, 0x1f) || c == 0x7f)
            bits |= character_class::control;
        if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) ||
            in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
            bits |= character_class::punctuation;
        if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0)
            bits |= character_class::blank;
        if (in(c, 0x41, 0x46) || in(c, 0x61, 0x66))
            bits |= character_class::hex_letter;
        if (c == 0x20 || c == 0xa0)
            bits |= character_class::hard_space;
        table.bits[c] = bits;
    }
    return table;
}
} // namespace character_class_detail

// One entry of class bits per byte value; every blank test reads bit character_class::blank.
inline constexpr character_classes character_class_table =
    character_class_detail::make_character_classes();

[[nodiscard]] constexpr bool is_blank(char c) {
    return (character_class_table[static_cast<uint8_t>(c)] & character_class::blank) != 0;
}

// Copies n bytes forwards (8-byte words, then bytes). When dest lies inside the source above its
// start it warns "Avoiding potentially unsafe overlapping memcpy()!" and copies as move_bytes
// does, so the result is still right.
void* memcpy(void* dest, const void* src, size_t n);
// Overlap-safe copy, without a message.
void* move_bytes(void* dest, const void* src, size_t n);
// Stores the low 8 bits of `byte` into n bytes.
void* fill_bytes(void* dest, int byte, size_t n);
// 0 when the first n bytes are equal, 1 otherwise (0 for n = 0).
[[nodiscard]] int bytes_differ(const void* a, const void* b, size_t n);

[[nodiscard]] size_t string_length(const char* s);
// Bytes before the first NUL, at most max; reads nothing at index max or beyond.
[[nodiscard]] size_t string_length_n(const char* s, size_t max);
// a[i] - b[i] (unsigned bytes) at the first difference; 0 when both end together.
[[nodiscard]] int string_compare(const char* a, const char* b);
// At most n bytes: -1 or +1 at the first difference (unsigned), else 0. The prefix test behind
// keyword matches.
[[nodiscard]] int string_compare_n(const char* a, const char* b, size_t n);
// Whether `text` begins with `prefix` (case-sensitive); an empty prefix always does.
[[nodiscard]] bool starts_with(const char* text, const char* prefix);

// First place where needle occurs in haystack; haystack for an empty needle; null if none.
[[nodiscard]] const char* find_substring(const char* haystack, const char* needle);
// First byte equal to the low 8 bits of c (the terminator for c = 0), or null.
[[nodiscard]] const char* find_char(const char* s, int c);
// First byte at or after p that is not a blank; the NUL is not a blank.
[[nodiscard]] const char* skip_blanks(const char* p);

[[nodiscard]] inline char* find_substring(char* haystack, const char* needle) {
    return const_cast<char*>(find_substring(static_cast<const char*>(haystack), needle));
}
[[nodiscard]] inline char* find_char(char* s, int c) {
    return const_cast<char*>(find_char(static_cast<const char*>(s), c));
}
[[nodiscard]] inline char* skip_blanks(char* p) {
    return const_cast<char*>(skip_blanks(static_cast<const char*>(p)));
}

// Error numbers of parse_u64_strict.
inline constexpr int parse_invalid = -22;   // not exactly one number
inline constexpr int parse_too_large = -34; // above 2^64 - 1

// Lenient parse of an unsigned number at the start of text. Base 0 takes "0x"/"0X" before a hex
// digit for 16 and a leading "0" for 8; base 16 skips a leading "0x" whatever follows. Wraps modulo
// 2^64; 0 when there is no digit. *end (when end is not null) gets the first byte after the digits.
[[nodiscard]] uint64_t parse_u64_prefix(const char* text, const char** end, unsigned base);
// Strict parse of the whole text (one leading "+" and one trailing line feed allowed): 0 with
// result stored, parse_too_large on overflow, parse_invalid otherwise; result unchanged on error.
[[nodiscard]] int parse_u64_strict(const char* text, unsigned base, uint64_t& result);
// A base-0 number with an optional K, M, G, T, P or E suffix (either case; powers of 2^10,
// wrapping). *end (when end is not null) gets the first byte after the number and suffix.
[[nodiscard]] uint64_t parse_size(const char* text, const char** end);

} // namespace boot
