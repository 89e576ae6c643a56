/*
 * Scans the first buses by brute force, function by function, and prints the command register of
 * each PCI-to-PCI bridge, then their number. It reads configuration space only, so a bus behind a
 * bridge is seen only if its number has already been assigned.
 */
#include "testkernel/pci_bridge_report.h"

#include "testkernel/pci_config.h"
#include "testkernel/report.h"

#include <cstdint>

namespace testkernel {

namespace {

// Far enough for a root port and what lies behind it on the emulator's machines.
constexpr uint32_t buses_scanned = 8;
// Base class 0x06 and subclass 0x04; the shift by 16 below drops the programming interface and
// revision.
constexpr uint32_t bridge_class = 0x0604;

} // namespace

void report_pci_bridges() {
    uint32_t count = 0;
    for (uint32_t bus = 0; bus < buses_scanned; ++bus) {
        for (uint32_t device = 0; device < 32; ++device) {
            for (uint32_t function = 0; function < 8; ++function) {
                const uint32_t ids = pci_config_read(bus, device, function, 0x00);
                // A vendor of 0xffff means nothing answered. Without function 0 there is no
                // device, but higher functions may have gaps.
                if ((ids & 0xffff) == 0xffff) {
                    if (function == 0)
                        break;
                    continue;
                }
                const uint32_t class_word = pci_config_read(bus, device, function, 0x08) >> 16;
                if (class_word == bridge_class) {
                    put("pci_bridge.");
                    // Bus 1, device 2, function 0 gives 0x110.
                    put_hex(bus << 8 | device << 3 | function);
                    put("=");
                    // The upper half of this word is the status register.
                    put_hex(pci_config_read(bus, device, function, 0x04) & 0xffff);
                    end_line();
                    ++count;
                }
                // A single-function device answers only function 0.
                const uint32_t header_type =
                    pci_config_read(bus, device, function, 0x0c) >> 16 & 0xff;
                if (function == 0 && (header_type & 0x80) == 0)
                    break;
            }
        }
    }
    report_decimal("pci_bridge_count", count);
}

} // namespace testkernel
