// Real-mode forms of the setup's machine access. FS carries the segment of far accesses; the
// compiler's code never uses FS.
#include "boot/setup/real_mode.h"

namespace boot::setup {

namespace {

// A linear address below 1 MiB + 64 KiB as segment:offset: an offset below 16 under 1 MiB,
// segment 0xffff above.
struct far_place {
    uint16_t segment;
    uint16_t offset;
};
constexpr uint32_t highest_segment_base = 0xffff0;
far_place place_of(uint32_t linear) {
    if (linear >= highest_segment_base)
        return {0xffff, static_cast<uint16_t>(linear - highest_segment_base)};
    return {static_cast<uint16_t>(linear >> 4), static_cast<uint16_t>(linear & 0xf)};
}

} // namespace

uint16_t setup_segment() {
    uint16_t segment;
    asm("movw %%cs, %0" : "=r"(segment));
    return segment;
}

uint32_t offset_in_segment(const void* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

// The value at `linear`, one move through FS of the value's own width.
template <typename T> T far_read(uint32_t linear) {
    const far_place at = place_of(linear);
    T value;
    asm volatile("movw %w1, %%fs\n\tmov%z0 %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(at.segment), "r"(uint32_t{at.offset})
                 : "memory");
    return value;
}

uint8_t far_read8(uint32_t linear) {
    return far_read<uint8_t>(linear);
}
uint16_t far_read16(uint32_t linear) {
    return far_read<uint16_t>(linear);
}
uint32_t far_read32(uint32_t linear) {
    return far_read<uint32_t>(linear);
}

void far_write16(uint32_t linear, uint16_t value) {
    const far_place at = place_of(linear);
    asm volatile("movw %w0, %%fs\n\tmovw %1, %%fs:(%2)"
                 :
                 : "r"(at.segment), "r"(value), "r"(uint32_t{at.offset})
                 : "memory");
}

uint32_t changeable_flags(uint32_t mask) {
    uint32_t before;
    uint32_t after;
    asm volatile("pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "pushl %0\n\t"
                 "popfl"
                 : "=&r"(before), "=&r"(after)
                 : "ri"(mask));
    return (before ^ after) & mask;
}

cpuid_registers cpuid(uint32_t leaf) {
    cpuid_registers r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

void disable_interrupts() {
    asm volatile("cli" ::: "memory");
}

} // namespace boot::setup
