// The loader core's one way to the I/O ports: a table of three operations that the main flow of
// the boot-protocol road fills with the direct forms. On the UEFI roads it stays empty, and
// nothing that reaches it runs there.
#pragma once

#include <cstdint>

namespace boot {

struct port_io_table {
    uint8_t (*read_byte)(uint16_t port);
    void (*write_byte)(uint16_t port, uint8_t value);
    void (*write_word)(uint16_t port, uint16_t value); // installed, but no code calls it
};

// Empty at start: it lies in the uninitialised data, and holds no statically initialised pointer.
extern port_io_table port_io_ops;

// The direct forms: one port instruction each (boot/arch/port_instructions.h).
[[nodiscard]] uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint16_t port, uint8_t value);
void port_write_word(uint16_t port, uint16_t value);

// Fills port_io_ops with the direct forms.
void install_port_io_ops();

} // namespace boot
