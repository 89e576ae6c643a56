/*
 * Routes the loader's port instructions either straight to a scripted bus or through a #VC
 * exception, as vc_reaches_loader_table() decides for each access. On the direct path the bus logs
 * the access and calls the handler set for that port, if there is one. On the exception path the
 * instruction is rebuilt as opcode bytes and a register frame, and the result is taken from the
 * frame that raise_vc() returns.
 */
#include "tests/sim/sim_ports.h"

#include "boot/arch/port_instructions.h"
#include "tests/sim/sim_vmm_communication.h"

namespace sim {

namespace {
port_bus bus;

uint32_t bus_read(uint16_t port, unsigned width) {
    auto it = bus.readers.find(port);
    // An absent device floats the bus high.
    uint32_t value = it == bus.readers.end() ? 0xffffffffu : it->second(width);
    // Width 4 skips the mask because shifting a 32-bit value by 32 is undefined. A one-byte read
    // of an absent device gives 0xff.
    if (width < 4)
        value &= (1u << (8 * width)) - 1;
    bus.log.push_back({port_access::direction::read, port, value, width});
    return value;
}

void bus_write(uint16_t port, uint32_t value, unsigned width) {
    // Logged before the handler runs, so the write is on record even if the handler throws or
    // itself uses the bus.
    bus.log.push_back({port_access::direction::write, port, value, width});
    if (auto it = bus.writers.find(port); it != bus.writers.end())
        it->second(value, width);
}

// IN or OUT of `width` bytes with the port in DX, raised as #VC in an SEV-ES guest. Like the
// processor, IN of 8 or 16 bits keeps the rest of RAX and IN of 32 bits clears its upper half.
uint32_t port_io_through_vc(bool in, uint16_t port, unsigned width, uint32_t value) {
    constexpr uint64_t exit_code_ioio = 0x7b;
    // Bit 0 of the opcode selects the wider operand and the 0x66 prefix narrows that to 16 bits: a
    // two-byte OUT is 66 ef, a four-byte one ef alone.
    const uint8_t opcode = static_cast<uint8_t>((in ? 0xec : 0xee) | (width == 1 ? 0 : 1));
    const std::vector<uint8_t> bytes =
        width == 2 ? std::vector<uint8_t>{0x66, opcode} : std::vector<uint8_t>{opcode};
    // The shift is done in 64 bits, so width 4 is defined and gives 0xffffffff.
    const uint64_t mask = (uint64_t{1} << (8 * width)) - 1;
    boot::exception_frame frame{};
    // Bits outside the port and the operand come from dirty_register_bits, so code that uses a
    // whole register where only DX or AL counts gets a different value.
    frame.rdx = (dirty_register_bits & ~uint64_t{0xffff}) | port;
    frame.rax = (dirty_register_bits & ~mask) | (in ? 0 : value);
    const uint64_t rax_before = frame.rax;
    const boot::exception_frame done = raise_vc(exit_code_ioio, bytes, frame);
    const uint64_t kept = in ? (width == 4 ? 0 : rax_before & ~mask) : rax_before & ~mask;
    if ((done.rax & ~mask) != kept || done.rdx != frame.rdx)
        throw vc_not_served("port I/O through #VC changed what the instruction keeps");
    return static_cast<uint32_t>(done.rax & mask);
}

uint32_t port_in(uint16_t port, unsigned width) {
    return vc_reaches_loader_table() ? port_io_through_vc(true, port, width, 0)
                                     : bus_read(port, width);
}
void port_out(uint16_t port, uint32_t value, unsigned width) {
    if (vc_reaches_loader_table())
        (void)port_io_through_vc(false, port, width, value);
    else
        bus_write(port, value, width);
}

} // namespace

port_bus& ports() {
    return bus;
}
void reset_ports() {
    bus = port_bus{};
}

std::vector<uint32_t> port_bus::writes_to(uint16_t port) const {
    std::vector<uint32_t> values;
    for (const port_access& a : log)
        if (a.dir == port_access::direction::write && a.port == port)
            values.push_back(a.value);
    return values;
}

} // namespace sim

namespace arch {

uint8_t inb(uint16_t port) {
    return static_cast<uint8_t>(sim::port_in(port, 1));
}
void outb(uint16_t port, uint8_t value) {
    sim::port_out(port, value, 1);
}
uint16_t inw(uint16_t port) {
    return static_cast<uint16_t>(sim::port_in(port, 2));
}
void outw(uint16_t port, uint16_t value) {
    sim::port_out(port, value, 2);
}
uint32_t inl(uint16_t port) {
    return sim::port_in(port, 4);
}
void outl(uint16_t port, uint32_t value) {
    sim::port_out(port, value, 4);
}

} // namespace arch
