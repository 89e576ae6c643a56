#include "boot/core/port_io.h"

#include "boot/arch/port_instructions.h"

namespace boot {

port_io_table port_io_ops;

uint8_t port_read_byte(uint16_t port) {
    return arch::inb(port);
}
void port_write_byte(uint16_t port, uint8_t value) {
    arch::outb(port, value);
}
void port_write_word(uint16_t port, uint16_t value) {
    arch::outw(port, value);
}

void install_port_io_ops() {
    port_io_ops.read_byte = port_read_byte;
    port_io_ops.write_byte = port_write_byte;
    port_io_ops.write_word = port_write_word;
}

} // namespace boot
