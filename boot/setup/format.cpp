#include "boot/setup/format.h"

#include <cstdint>

namespace boot::setup {

namespace {

struct output {
    char* out;
    size_t size;
    size_t length = 0;

    void put(char c) {
        if (length + 1 < size)
            out[length++] = c;
    }
    void repeat(char c, int count) {
        for (; count > 0; --count)
            put(c);
    }
};

// Digits of value, most significant first, into digits; returns how many.
int to_digits(uint32_t value, unsigned base, bool upper, char (&digits)[12]) {
    const char* const set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[12];
    int count = 0;
    do {
        reversed[count++] = set[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < count; ++i)
        digits[i] = reversed[count - 1 - i];
    return count;
}

} // namespace

size_t format_list(char* out, size_t size, const char* format, __builtin_va_list arguments) {
    output o{out, size};
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        ++p;
        bool left = false;
        bool zeros = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zeros = true;
            else
                break;
        }
        int width = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            width = width * 10 + (*p - '0');
        char digits[12];
        const char* text = digits;
        int length = 0;
        bool negative = false;
        switch (*p) {
        case 'c':
            digits[0] = static_cast<char>(__builtin_va_arg(arguments, int));
            length = 1;
            break;
        case 's':
            text = __builtin_va_arg(arguments, const char*);
            while (text[length] != 0)
                ++length;
            break;
        case 'd': {
            const int value = __builtin_va_arg(arguments, int);
            negative = value < 0;
            const uint32_t magnitude =
                negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            length = to_digits(magnitude, 10, false, digits);
            break;
        }
        case 'u':
            length = to_digits(__builtin_va_arg(arguments, unsigned), 10, false, digits);
            break;
        case 'x':
        case 'X':
            length = to_digits(__builtin_va_arg(arguments, unsigned), 16, *p == 'X', digits);
            break;
        case '%':
            o.put('%');
            continue;
        default: // an unknown conversion is shown as written; a trailing '%' ends the text
            if (*p == 0) {
                --p;
                continue;
            }
            o.put('%');
            o.put(*p);
            continue;
        }
        const int pad = width - length - (negative ? 1 : 0);
        const bool numeric = *p != 'c' && *p != 's';
        if (!left && !(zeros && numeric))
            o.repeat(' ', pad);
        if (negative)
            o.put('-');
        if (!left && zeros && numeric)
            o.repeat('0', pad);
        for (int i = 0; i < length; ++i)
            o.put(text[i]);
        if (left)
            o.repeat(' ', pad);
    }
    if (size > 0)
        out[o.length] = 0;
    return o.length;
}

size_t format(char* out, size_t size, const char* format, ...) {
    __builtin_va_list arguments;
    __builtin_va_start(arguments, format);
    const size_t length = format_list(out, size, format, arguments);
    __builtin_va_end(arguments);
    return length;
}

} // namespace boot::setup
