#include "boot/arch/port_instructions.h"

namespace arch {

uint8_t inb(uint16_t port) {
    uint8_t value;
    asm volatile("inb %[port], %[value]" : [value] "=a"(value) : [port] "Nd"(port));
    return value;
}
void outb(uint16_t port, uint8_t value) {
    asm volatile("outb %[value], %[port]" ::[value] "a"(value), [port] "Nd"(port));
}
uint16_t inw(uint16_t port) {
    uint16_t value;
    asm volatile("inw %[port], %[value]" : [value] "=a"(value) : [port] "Nd"(port));
    return value;
}
void outw(uint16_t port, uint16_t value) {
    asm volatile("outw %[value], %[port]" ::[value] "a"(value), [port] "Nd"(port));
}
uint32_t inl(uint16_t port) {
    uint32_t value;
    asm volatile("inl %[port], %[value]" : [value] "=a"(value) : [port] "Nd"(port));
    return value;
}
void outl(uint16_t port, uint32_t value) {
    asm volatile("outl %[value], %[port]" ::[value] "a"(value), [port] "Nd"(port));
}

} // namespace arch
