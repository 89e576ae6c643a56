#include "efistub/messages/bounded_format.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/utf16.h"

namespace efistub {

namespace {

constexpr int32_t no_precision = -1;
constexpr int32_t whole_string = 0x7FFFFFFF;
constexpr char16_t replacement_character = 0xFFFD;

enum class qualifier { none, h, hh, l, ll };

struct conversion_request {
    bool alternate = false;
    bool left_justify = false;
    bool zero_pad = false;
    bool plus_sign = false;
    bool space_sign = false;
    int32_t width = 0;
    int32_t precision = no_precision;
    qualifier length = qualifier::none;
};

// Bytes of the UTF-8 form of the UTF-16 text, counted up to its NUL or `limit` bytes. A character
// that would pass the limit ends the count, so the text is never cut inside a character. A high
// surrogate is judged by the 4 bytes a pair needs before its partner is looked at.
uint64_t utf16_body_length(const char16_t* text, uint64_t limit) {
    uint64_t length = 0;
    for (uint64_t i = 0; length < limit && text[i] != 0;) {
        uint32_t unit = text[i];
        uint32_t bytes = unit < 0x80 ? 1 : unit < 0x800 ? 2 : is_high_surrogate(unit) ? 4 : 3;
        if (length + bytes > limit)
            break;
        if (bytes == 4 && !is_low_surrogate(text[i + 1]))
            bytes = 3; // unpaired: becomes U+FFFD
        i += bytes == 4 ? 2 : 1;
        length += bytes;
    }
    return length;
}

class formatter {
  public:
    formatter(char* buffer, uint64_t size, va_list caller_arguments)
        : buffer_(buffer), size_(size) {
        va_copy(arguments_, caller_arguments);
    }
    ~formatter() { va_end(arguments_); }
    formatter(const formatter&) = delete;
    formatter& operator=(const formatter&) = delete;

    void run(const char* format);
    uint64_t position() const { return position_; }

  private:
    void put(char byte) {
        if (position_ < size_)
            buffer_[position_] = byte;
        ++position_;
    }
    void put_repeated(char byte, int64_t count) {
        for (; count > 0; --count)
            put(byte);
    }
    void put_code_point(uint32_t value);

    // Returns the position after the request, or null when the conversion ends the text.
    const char* read_conversion(const char* at, conversion_request& request);
    int32_t read_number(const char*& at);

    void emit_byte_body(const conversion_request& request, const char* body, uint64_t length);
    void emit_utf16_body(const conversion_request& request, const char16_t* text, uint64_t length);
    void emit_string(const conversion_request& request, bool utf16);
    void emit_character(const conversion_request& request);
    void emit_integer(conversion_request request, char conversion);

    uint64_t read_unsigned(qualifier length);
    int64_t read_signed(qualifier length);

    char* buffer_;
    uint64_t size_;
    uint64_t position_ = 0;
    va_list arguments_;
};

// A multi-byte sequence is stored only when it ends before the last byte of the buffer, so the
// terminator never lands inside it; its first position is cleared in any case, so the text
// stored ends before a sequence that does not fit.
void formatter::put_code_point(uint32_t value) {
    if (value < 0x80) {
        put(static_cast<char>(value));
        return;
    }
    uint8_t bytes[4];
    uint32_t count;
    if (value < 0x800) {
        bytes[0] = static_cast<uint8_t>(0xC0 | (value >> 6));
        count = 2;
    } else if (value < 0x10000) {
        bytes[0] = static_cast<uint8_t>(0xE0 | (value >> 12));
        count = 3;
    } else {
        bytes[0] = static_cast<uint8_t>(0xF0 | (value >> 18));
        count = 4;
    }
    for (uint32_t i = 1; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(0x80 | ((value >> (6 * (count - 1 - i))) & 0x3F));
    if (position_ < size_)
        buffer_[position_] = 0;
    if (position_ + count < size_) {
        for (uint32_t i = 0; i < count; ++i)
            buffer_[position_ + i] = static_cast<char>(bytes[i]);
    }
    position_ += count;
}

int32_t formatter::read_number(const char*& at) {
    uint32_t value = 0; // wraps rather than overflows on absurd digit strings
    while (*at >= '0' && *at <= '9')
        value = value * 10 + static_cast<uint32_t>(*at++ - '0');
    return static_cast<int32_t>(value);
}

const char* formatter::read_conversion(const char* at, conversion_request& request) {
    for (;; ++at) {
        if (*at == '#')
            request.alternate = true;
        else if (*at == '-')
            request.left_justify = true;
        else if (*at == '0')
            request.zero_pad = true;
        else if (*at == '+')
            request.plus_sign = true;
        else if (*at == ' ')
            request.space_sign = true;
        else
            break;
    }

    if (*at == '*') {
        ++at;
        int32_t width = va_arg(arguments_, int);
        if (width < 0) {
            request.left_justify = true;
            width = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
        }
        request.width = width;
    } else {
        request.width = read_number(at);
    }
    if (request.left_justify)
        request.zero_pad = false;

    if (*at == '.') {
        ++at;
        if (*at == '*') {
            ++at;
            request.precision = va_arg(arguments_, int);
        } else {
            request.precision = read_number(at);
        }
        if (request.precision >= 0)
            request.zero_pad = false;
        else
            request.precision = no_precision;
    }

    if (*at == 'h') {
        ++at;
        request.length = qualifier::h;
        if (*at == 'h') {
            ++at;
            request.length = qualifier::hh;
        }
    } else if (*at == 'l') {
        ++at;
        request.length = qualifier::l;
        if (*at == 'l') {
            ++at;
            request.length = qualifier::ll;
        }
    }
    return at;
}

void formatter::run(const char* format) {
    for (const char* at = format; *at != 0;) {
        if (*at != '%') {
            put(*at++);
            continue;
        }
        ++at;
        if (*at == '%') {
            put('%');
            ++at;
            continue;
        }
        conversion_request request;
        at = read_conversion(at, request);
        switch (*at) {
        case 'c':
            emit_character(request);
            break;
        case 's':
            emit_string(request, request.length == qualifier::l);
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            emit_integer(request, *at);
            break;
        default:
            return; // an unknown conversion, or the end of the format, ends the text
        }
        ++at;
    }
}

void formatter::emit_byte_body(const conversion_request& request, const char* body,
                               uint64_t length) {
    int64_t padding = int64_t{request.width} - static_cast<int64_t>(length);
    if (!request.left_justify)
        put_repeated(' ', padding);
    for (uint64_t i = 0; i < length; ++i)
        put(body[i]);
    if (request.left_justify)
        put_repeated(' ', padding);
}

void formatter::emit_utf16_body(const conversion_request& request, const char16_t* text,
                                uint64_t length) {
    int64_t padding = int64_t{request.width} - static_cast<int64_t>(length);
    if (!request.left_justify)
        put_repeated(' ', padding);
    for (uint64_t end = position_ + length; position_ < end;) {
        uint32_t unit = *text++;
        if (is_high_surrogate(unit) && is_low_surrogate(*text))
            unit = 0x10000 + ((unit - 0xD800) << 10) + (*text++ - 0xDC00u);
        else if (is_surrogate(unit))
            unit = replacement_character;
        put_code_point(unit);
    }
    if (request.left_justify)
        put_repeated(' ', padding);
}

void formatter::emit_string(const conversion_request& request, bool utf16) {
    conversion_request body_spec;
    body_spec.left_justify = request.left_justify;
    body_spec.width = request.width;
    int32_t precision = request.precision == no_precision ? whole_string : request.precision;
    const void* text = va_arg(arguments_, const void*);
    if (text == nullptr) {
        const char* shown = precision >= 6 ? "(null)" : "";
        emit_byte_body(body_spec, shown, boot::string_length(shown));
    } else if (utf16) {
        const auto* units = static_cast<const char16_t*>(text);
        emit_utf16_body(body_spec, units,
                        utf16_body_length(units, static_cast<uint64_t>(precision)));
    } else {
        const auto* bytes = static_cast<const char*>(text);
        emit_byte_body(body_spec, bytes,
                       boot::string_length_n(bytes, static_cast<size_t>(precision)));
    }
}

void formatter::emit_character(const conversion_request& request) {
    conversion_request body_spec;
    body_spec.left_justify = request.left_justify;
    body_spec.width = request.width;
    int argument = va_arg(arguments_, int);
    if (request.length == qualifier::l) {
        const char16_t text[2] = {static_cast<char16_t>(argument), 0};
        emit_utf16_body(body_spec, text, utf16_body_length(text, whole_string));
    } else {
        const char byte = static_cast<char>(argument);
        emit_byte_body(body_spec, &byte, 1);
    }
}

uint64_t formatter::read_unsigned(qualifier length) {
    switch (length) {
    case qualifier::l:
    case qualifier::ll:
        return va_arg(arguments_, unsigned long long);
    case qualifier::h:
        return static_cast<uint16_t>(va_arg(arguments_, int));
    case qualifier::hh:
        return static_cast<uint8_t>(va_arg(arguments_, int));
    case qualifier::none:
        break;
    }
    return static_cast<uint32_t>(va_arg(arguments_, int));
}

int64_t formatter::read_signed(qualifier length) {
    switch (length) {
    case qualifier::l:
    case qualifier::ll:
        return va_arg(arguments_, long long);
    case qualifier::h:
        return static_cast<int16_t>(va_arg(arguments_, int));
    case qualifier::hh:
        return static_cast<int8_t>(va_arg(arguments_, int));
    case qualifier::none:
        break;
    }
    return va_arg(arguments_, int);
}

// Decimal digits of `value` without 64-bit division: the value's 16-bit pieces are weighted by
// the decimal groups of 2^16, 2^32 and 2^48 and carried four digits at a time, all within 32 bits.
// Writes 20 digits ending before `end` and returns the count without leading zeros.
uint32_t decimal_digits(uint64_t value, char* end) {
    const uint32_t w0 = value & 0xFFFF;
    const uint32_t w1 = (value >> 16) & 0xFFFF;
    const uint32_t w2 = (value >> 32) & 0xFFFF;
    const uint32_t w3 = value >> 48;
    uint32_t group[5];
    uint32_t sum = w0 + 5536 * w1 + 7296 * w2 + 656 * w3;
    group[0] = sum % 10000;
    sum = sum / 10000 + 6 * w1 + 9496 * w2 + 7671 * w3;
    group[1] = sum % 10000;
    sum = sum / 10000 + 42 * w2 + 4749 * w3;
    group[2] = sum % 10000;
    sum = sum / 10000 + 281 * w3;
    group[3] = sum % 10000;
    group[4] = sum / 10000;

    char* digit = end;
    for (uint32_t piece : group) {
        for (int i = 0; i < 4; ++i) {
            *--digit = static_cast<char>('0' + piece % 10);
            piece /= 10;
        }
    }
    uint32_t count = 20;
    while (count != 0 && end[-static_cast<int32_t>(count)] == '0')
        --count;
    return count;
}

// Octal or hexadecimal digits, taken from the low end; returns their count (0 for the value 0).
uint32_t power_of_two_digits(uint64_t value, uint32_t bits_per_digit, bool lower_case, char* end) {
    static constexpr char digit_chars[] = "0123456789ABCDEF";
    const uint64_t mask = (uint64_t{1} << bits_per_digit) - 1;
    uint32_t count = 0;
    for (; value != 0; value >>= bits_per_digit) {
        char digit = digit_chars[value & mask];
        *--end = lower_case ? static_cast<char>(digit | 0x20) : digit;
        ++count;
    }
    return count;
}

void formatter::emit_integer(conversion_request request, char conversion) {
    const bool is_signed = conversion == 'd' || conversion == 'i';
    uint64_t magnitude;
    char sign = 0;
    if (is_signed) {
        int64_t value = read_signed(request.length);
        magnitude = static_cast<uint64_t>(value);
        if (value < 0) {
            sign = '-';
            magnitude = 0 - magnitude;
        }
    } else if (conversion == 'p') {
        magnitude = va_arg(arguments_, unsigned long long);
        if (request.precision == no_precision)
            request.precision = 16;
    } else {
        magnitude = read_unsigned(request.length);
    }
    if (sign == 0 && request.plus_sign)
        sign = '+';
    else if (sign == 0 && request.space_sign)
        sign = ' ';

    char digits[22];
    char* const digits_end = digits + sizeof digits;
    uint32_t digit_count;
    bool hexadecimal = false;
    if (conversion == 'o') {
        digit_count = power_of_two_digits(magnitude, 3, false, digits_end);
    } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
        hexadecimal = true;
        digit_count = power_of_two_digits(magnitude, 4, conversion != 'X', digits_end);
    } else {
        digit_count = decimal_digits(magnitude, digits_end);
    }

    int64_t precision = request.precision == no_precision ? 1 : request.precision;
    if (precision < digit_count)
        precision = digit_count;

    char prefix = 0; // the 'x' or 'X' after a '0'
    if (request.alternate && conversion == 'o' && precision == digit_count)
        ++precision;
    else if (request.alternate && hexadecimal && precision > 0)
        prefix = conversion == 'X' ? 'X' : 'x';

    int64_t width = int64_t{request.width} - (sign != 0 ? 1 : 0) - (prefix != 0 ? 2 : 0);
    if (request.zero_pad && width > precision)
        precision = width;

    if (!request.left_justify)
        put_repeated(' ', width - precision);
    if (sign != 0)
        put(sign);
    if (prefix != 0) {
        put('0');
        put(prefix);
    }
    put_repeated('0', precision - digit_count);
    for (const char* digit = digits_end - digit_count; digit != digits_end; ++digit)
        put(*digit);
    if (request.left_justify)
        put_repeated(' ', width - precision);
}

} // namespace

int32_t vformat_bounded(char* buffer, uint64_t size, const char* format, va_list arguments) {
    formatter text(buffer, size, arguments);
    text.run(format);
    const uint64_t length = text.position();
    if (size != 0)
        buffer[length < size - 1 ? length : size - 1] = 0;
    return static_cast<int32_t>(length);
}

int32_t format_bounded(char* buffer, uint64_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t length = vformat_bounded(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

} // namespace efistub
