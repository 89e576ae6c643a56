#include "testkernel/display_report.h"

#include <cstdint>

#include "boot/arch/port_instructions.h"
#include "testkernel/pci_config.h"
#include "testkernel/report.h"

namespace testkernel {

namespace {

constexpr uint8_t display_class = 0x03;

// Bochs VBE "DISPI" registers: an index port and a data port.
constexpr uint16_t dispi_index_port = 0x1ce;
constexpr uint16_t dispi_data_port = 0x1cf;
constexpr uint16_t dispi_xres = 1;
constexpr uint16_t dispi_yres = 2;
constexpr uint16_t dispi_bpp = 3;
constexpr uint32_t bochs_vga = 0x11111234; // device 0x1111, vendor 0x1234

// Function 0 of a device on bus 0.
uint32_t pci_read(uint32_t device, uint32_t offset) {
    return pci_config_read(0, device, 0, offset);
}

uint16_t dispi_read(uint16_t index) {
    arch::outw(dispi_index_port, index);
    return arch::inw(dispi_data_port);
}

// BAR0 without its flag bits, joined with BAR1 when it is a 64-bit memory BAR.
uint64_t frame_buffer_bar(uint32_t device) {
    const uint32_t low = pci_read(device, 0x10);
    uint64_t base = low & ~uint32_t{0xf};
    if ((low & 0x6) == 0x4)
        base |= uint64_t{pci_read(device, 0x14)} << 32;
    return base;
}

} // namespace

void report_display() {
    for (uint32_t device = 0; device < 32; ++device) {
        const uint32_t ids = pci_read(device, 0);
        if ((ids & 0xffff) == 0xffff || pci_read(device, 8) >> 24 != display_class)
            continue;
        report_hex("display.pci_device", device);
        report_hex("display.ids", ids);
        report_hex("display.bar0", frame_buffer_bar(device));
        if (ids == bochs_vga) {
            report_decimal("display.width", dispi_read(dispi_xres));
            report_decimal("display.height", dispi_read(dispi_yres));
            report_decimal("display.depth", dispi_read(dispi_bpp));
        }
        return;
    }
    report_word("display", "none");
}

} // namespace testkernel
