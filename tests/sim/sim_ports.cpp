#include "sim/sim_ports.h"

#include "arch/ports.h"

namespace sim {

namespace {
port_bus bus;

uint32_t bus_read(uint16_t port, unsigned width) {
    auto it = bus.readers.find(port);
    // An absent device floats the bus high.
    uint32_t value = it == bus.readers.end() ? 0xffffffffu : it->second(width);
    if (width < 4)
        value &= (1u << (8 * width)) - 1;
    bus.log.push_back({port_access::direction::read, port, value, width});
    return value;
}

void bus_write(uint16_t port, uint32_t value, unsigned width) {
    bus.log.push_back({port_access::direction::write, port, value, width});
    if (auto it = bus.writers.find(port); it != bus.writers.end())
        it->second(value, width);
}
} // namespace

port_bus& ports() { return bus; }
void reset_ports() { bus = port_bus{}; }

std::vector<uint32_t> port_bus::writes_to(uint16_t port) const {
    std::vector<uint32_t> values;
    for (const port_access& a : log)
        if (a.dir == port_access::direction::write && a.port == port)
            values.push_back(a.value);
    return values;
}

} // namespace sim

namespace arch {

uint8_t port_in8(uint16_t port) { return static_cast<uint8_t>(sim::bus_read(port, 1)); }
void port_out8(uint16_t port, uint8_t value) { sim::bus_write(port, value, 1); }
uint16_t port_in16(uint16_t port) { return static_cast<uint16_t>(sim::bus_read(port, 2)); }
void port_out16(uint16_t port, uint16_t value) { sim::bus_write(port, value, 2); }
uint32_t port_in32(uint16_t port) { return sim::bus_read(port, 4); }
void port_out32(uint16_t port, uint32_t value) { sim::bus_write(port, value, 4); }

} // namespace arch
