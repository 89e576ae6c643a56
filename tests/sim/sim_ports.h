// A scripted I/O-port bus behind boot/arch/port_instructions.h. Devices answer reads through
// handlers; every access is logged so a test can check the exact sequence ("write 0x83 to port
// 0x3fb").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

struct port_access {
    enum class direction { read, write } dir;
    uint16_t port;
    uint32_t value;
    unsigned width; // bytes
    bool operator==(const port_access&) const = default;
};

struct port_bus {
    std::map<uint16_t, std::function<uint32_t(unsigned width)>> readers;
    std::map<uint16_t, std::function<void(uint32_t value, unsigned width)>> writers;
    std::vector<port_access> log;

    // Writes of `port` only, in order.
    std::vector<uint32_t> writes_to(uint16_t port) const;
};

port_bus& ports();
void reset_ports();

inline port_access wrote(uint16_t port, uint32_t value, unsigned width = 1) {
    return {port_access::direction::write, port, value, width};
}
inline port_access read_from(uint16_t port, uint32_t value, unsigned width = 1) {
    return {port_access::direction::read, port, value, width};
}

} // namespace sim
