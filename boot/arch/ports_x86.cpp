#include "boot/arch/ports.h"

namespace arch {

uint8_t port_in8(uint16_t port) {
    uint8_t value;
    asm volatile("inb %[port], %[value]" : [value] "=a"(value) : [port] "Nd"(port));
    return value;
}
void port_out8(uint16_t port, uint8_t value) {
    asm volatile("outb %[value], %[port]" ::[value] "a"(value), [port] "Nd"(port));
}
uint16_t port_in16(uint16_t port) {
    uint16_t value;
    asm volatile("inw %[port], %[value]" : [value] "=a"(value) : [port] "Nd"(port));
    return value;
}
void port_out16(uint16_t port, uint16_t value) {
    asm volatile("outw %[value], %[port]" ::[value] "a"(value), [port] "Nd"(port));
}
uint32_t port_in32(uint16_t port) {
    uint32_t value;
    asm volatile("inl %[port], %[value]" : [value] "=a"(value) : [port] "Nd"(port));
    return value;
}
void port_out32(uint16_t port, uint32_t value) {
    asm volatile("outl %[value], %[port]" ::[value] "a"(value), [port] "Nd"(port));
}

} // namespace arch
