#include "boot/core/string_routines.h"

#include "boot/core/console.h"

namespace boot {

namespace {

#if defined(__x86_64__)
// String instructions: rep movsq and rep stosq run at the machine's own copy speed, and the
// emulator counts one instruction per 8 bytes. Only the last n mod 8 bytes go one at a time.

// The forward copy of memcpy and move_bytes: 8-byte words, then the remaining bytes. Safe also
// when dest lies below an overlapping source, since every word is read before it is overwritten.
void copy_forwards(uint8_t* d, const uint8_t* s, size_t n) {
    size_t words = n / 8;
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    for (n %= 8; n != 0; --n)
        *d++ = *s++;
}

// For dest above an overlapping source: the top n mod 8 bytes, then words from the top down
// (the direction flag set only for the one instruction, as the calling convention expects it
// clear). Each word is read below everything written so far.
void copy_backwards(uint8_t* d, const uint8_t* s, size_t n) {
    size_t words = n / 8;
    for (size_t i = n; i != words * 8;) {
        --i;
        d[i] = s[i];
    }
    if (words == 0)
        return;
    uint8_t* last_d = d + (words - 1) * 8;
    const uint8_t* last_s = s + (words - 1) * 8;
    asm volatile("std\n\trep movsq\n\tcld" : "+D"(last_d), "+S"(last_s), "+c"(words) : : "memory");
}

void fill(uint8_t* d, uint8_t byte, size_t n) {
    size_t words = n / 8;
    const uint64_t pattern = byte * uint64_t{0x0101010101010101};
    asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
    for (n %= 8; n != 0; --n)
        *d++ = byte;
}
#else
// The 16-bit setup (its string instructions would need ES set up): plain loops, small, for the
// few short copies it makes.
void copy_forwards(uint8_t* d, const uint8_t* s, size_t n) {
    size_t words = n / 8;
    for (; words != 0; --words, d += 8, s += 8) {
        uint64_t word;
        __builtin_memcpy(&word, s, 8);
        __builtin_memcpy(d, &word, 8);
    }
    for (n %= 8; n != 0; --n)
        *d++ = *s++;
}

void copy_backwards(uint8_t* d, const uint8_t* s, size_t n) {
    while (n != 0) {
        --n;
        d[n] = s[n];
    }
}

void fill(uint8_t* d, uint8_t byte, size_t n) {
    for (; n != 0; --n)
        *d++ = byte;
}
#endif

bool dest_inside_source(const void* dest, const void* src, size_t n) {
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

// A byte that is a digit of no base.
constexpr unsigned not_a_digit = ~0u;

// Value of a digit character: digits beyond 9 are letters, up to 'z' for 35; any other byte (the
// NUL too) is not_a_digit, so a scan stops there whatever base it runs in.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A' + 10);
    return not_a_digit;
}

bool is_hex_prefix(const char* text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Applies the base prefix rules: returns where the digits start and sets base to the one in use.
const char* digits_start(const char* text, unsigned& base) {
    if (base == 0) {
        if (is_hex_prefix(text) && digit_value(text[2]) < 16) {
            base = 16;
            return text + 2;
        }
        base = text[0] == '0' ? 8 : 10;
        return text;
    }
    if (base == 16 && is_hex_prefix(text))
        return text + 2;
    return text;
}

} // namespace

void* memcpy(void* dest, const void* src, size_t n) {
    if (dest_inside_source(dest, src, n)) {
        print_warning("Avoiding potentially unsafe overlapping memcpy()!");
        return move_bytes(dest, src, n);
    }
    copy_forwards(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
    return dest;
}

// An overlapping move upwards at least this far goes as forward copies of that distance, from
// the top piece down: no piece overlaps itself, and each overwrites only source already copied.
// Forward string instructions run at the machine's copy speed; backward ones do not everywhere.
constexpr size_t forward_pieces_distance = 4096;

void* move_bytes(void* dest, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(src);
    if (!dest_inside_source(dest, src, n)) {
        copy_forwards(d, s, n);
        return dest;
    }
    const auto distance = static_cast<size_t>(d - s);
    if (distance < forward_pieces_distance) {
        copy_backwards(d, s, n);
        return dest;
    }
    size_t end = n;
    for (; end > distance; end -= distance)
        copy_forwards(d + end - distance, s + end - distance, distance);
    copy_forwards(d, s, end);
    return dest;
}

void* fill_bytes(void* dest, int byte, size_t n) {
    fill(static_cast<uint8_t*>(dest), static_cast<uint8_t>(byte), n);
    return dest;
}

int bytes_differ(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return 1;
    return 0;
}

size_t string_length(const char* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

size_t string_length_n(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0)
        ++n;
    return n;
}

int string_compare(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const uint8_t*>(a);
    const auto* y = reinterpret_cast<const uint8_t*>(b);
    size_t i = 0;
    while (x[i] == y[i] && x[i] != 0)
        ++i;
    return x[i] - y[i];
}

int string_compare_n(const char* a, const char* b, size_t n) {
    const auto* x = reinterpret_cast<const uint8_t*>(a);
    const auto* y = reinterpret_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            return 0;
    }
    return 0;
}

bool starts_with(const char* text, const char* prefix) {
    return string_compare_n(text, prefix, string_length(prefix)) == 0;
}

const char* find_substring(const char* haystack, const char* needle) {
    const size_t needle_length = string_length(needle);
    if (needle_length == 0)
        return haystack;
    const size_t haystack_length = string_length(haystack);
    if (needle_length > haystack_length)
        return nullptr;
    for (const char* p = haystack; p <= haystack + (haystack_length - needle_length); ++p)
        if (bytes_differ(p, needle, needle_length) == 0)
            return p;
    return nullptr;
}

const char* find_char(const char* s, int c) {
    const char wanted = static_cast<char>(c);
    for (;; ++s) {
        if (*s == wanted)
            return s;
        if (*s == 0)
            return nullptr;
    }
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

uint64_t parse_u64_prefix(const char* text, const char** end, unsigned base) {
    const char* p = digits_start(text, base);
    uint64_t value = 0;
    for (unsigned digit; (digit = digit_value(*p)) < base; ++p)
        value = value * base + digit;
    if (end != nullptr)
        *end = p;
    return value;
}

int parse_u64_strict(const char* text, unsigned base, uint64_t& result) {
    if (*text == '+')
        ++text;
    const char* const digits = digits_start(text, base);
    const char* p = digits;
    uint64_t value = 0;
    bool overflow = false;
    for (unsigned digit; (digit = digit_value(*p)) < base; ++p)
        overflow |= __builtin_mul_overflow(value, base, &value) ||
                    __builtin_add_overflow(value, digit, &value);
    if (overflow)
        return parse_too_large;
    if (p == digits)
        return parse_invalid;
    if (*p == '\n')
        ++p;
    if (*p != 0)
        return parse_invalid;
    result = value;
    return 0;
}

uint64_t parse_size(const char* text, const char** end) {
    const char* p;
    uint64_t value = parse_u64_prefix(text, &p, 0);
    unsigned shift = 0;
    switch (*p) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    }
    if (shift != 0) {
        value <<= shift;
        ++p;
    }
    if (end != nullptr)
        *end = p;
    return value;
}

} // namespace boot
