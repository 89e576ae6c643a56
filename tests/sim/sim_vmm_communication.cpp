/*
 * Raises a simulated #VC by reading gate 29 of the interrupt table loaded last, as the processor
 * would, and calling the handler a test has routed to the address found there. Routes and counters
 * share one model, which a reset replaces whole, so routes have to be added after the reset and
 * before the first raise. A handler may itself raise again, and the nesting depth then selects a
 * separate instruction slot.
 */
#include "tests/sim/sim_vmm_communication.h"

#include <cstring>
#include <string>

#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_descriptors.h"
#include "tests/sim/sim_physical_memory.h"

namespace sim {

namespace {

vmm_communication_model model;

constexpr uint32_t sev_status_msr = 0xc0010131;
constexpr uint64_t sev_status_es = 1u << 1;
constexpr unsigned vc_vector = 29;
constexpr unsigned gate_size = 16;
constexpr uint8_t gate_present = 0x80;
// Where the raising instruction's bytes lie, one slot per nesting level.
constexpr uint64_t instruction_slots = 0x7fff0000;
constexpr uint64_t instruction_slot_size = 16;

// The handler behind gate 29 of the loaded interrupt table (AMD APM vol. 2, 8.9: 64-bit gate
// descriptors), or none.
vc_handler installed_handler() {
    const auto& loads = descriptors().idt_loads;
    // A table's limit is the offset of its last byte: gate 29 covers bytes 464 to 479, so the
    // limit must be at least 479.
    if (loads.empty() || loads.back().limit < (vc_vector + 1) * gate_size - 1)
        return nullptr;
    const auto* gate = reinterpret_cast<const uint8_t*>(loads.back().base) + vc_vector * gate_size;
    if (!(gate[5] & gate_present))
        return nullptr;
    uint16_t low, middle;
    uint32_t high;
    std::memcpy(&low, gate, 2);
    std::memcpy(&middle, gate + 6, 2);
    std::memcpy(&high, gate + 8, 4);
    // The gate splits the entry address: bits 0-15 at offset 0, bits 16-31 at offset 6, bits 32-63
    // at offset 8.
    const uint64_t entry = low | uint64_t{middle} << 16 | uint64_t{high} << 32;
    const auto route = model.routes.find(entry);
    return route == model.routes.end() ? nullptr : route->second;
}

} // namespace

vmm_communication_model& vmm_communication() {
    return model;
}
void reset_vmm_communication() {
    model = vmm_communication_model{};
}

bool vc_reaches_loader_table() {
    const auto& msrs = cpu().msrs;
    const auto status = msrs.find(sev_status_msr);
    return status != msrs.end() && (status->second & sev_status_es) &&
           !descriptors().idt_loads.empty();
}

void route_exception_entry(void (*entry)(), vc_handler handler) {
    model.routes[reinterpret_cast<uint64_t>(entry)] = handler;
}

boot::exception_frame raise_vc(uint64_t exit_code, const std::vector<uint8_t>& bytes,
                               boot::exception_frame frame) {
    const vc_handler handler = installed_handler();
    if (!handler)
        throw vc_not_served("#VC " + std::to_string(exit_code) + " with no handler installed");
    const uint64_t rip = instruction_slots + model.depth * instruction_slot_size;
    std::memcpy(physical_memory().map(rip, instruction_slot_size), bytes.data(), bytes.size());
    frame.rip = rip;
    frame.rflags = 0x2;
    model.raised.push_back(exit_code);
    ++model.depth;
    if (model.depth > model.deepest)
        model.deepest = model.depth;
    try {
        handler(&frame, exit_code);
    } catch (...) {
        // A handler may leave by throwing; the depth must still drop, or later raises would use
        // the wrong slot.
        --model.depth;
        throw;
    }
    --model.depth;
    // The handler must advance RIP by exactly the instruction's length: two bytes at 0x7fff0000
    // must end at 0x7fff0002.
    if (frame.rip != rip + bytes.size())
        throw vc_not_served("#VC " + std::to_string(exit_code) + " left the instruction undone");
    return frame;
}

} // namespace sim
