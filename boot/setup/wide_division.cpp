// The compiler's helpers for 64-bit division in 32-bit code. The setup has no library; these
// are the plain shift-and-subtract forms, used only by the number parsing of the command line.
#include <cstdint>

namespace {

uint64_t divide(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
    uint64_t quotient = 0;
    uint64_t rest = 0;
    for (int bit = 63; bit >= 0; --bit) {
        rest = rest << 1 | (dividend >> bit & 1);
        if (rest >= divisor) {
            rest -= divisor;
            quotient |= uint64_t{1} << bit;
        }
    }
    if (remainder != nullptr)
        *remainder = rest;
    return quotient;
}

} // namespace

extern "C" {

uint64_t __udivdi3(uint64_t dividend, uint64_t divisor) {
    return divide(dividend, divisor, nullptr);
}

uint64_t __umoddi3(uint64_t dividend, uint64_t divisor) {
    uint64_t remainder;
    divide(dividend, divisor, &remainder);
    return remainder;
}
}
