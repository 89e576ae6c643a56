#include "tests/sim/sim_bios.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {

namespace {

bios_model model;
std::vector<const void*> offsets; // offset = (index + 1) * 0x100

} // namespace

bios_model& bios() {
    return model;
}

void reset_bios() {
    model = {};
    offsets.clear();
}

void* object_at_offset(uint32_t offset) {
    const uint32_t index = offset / 0x100 - 1;
    if (offset % 0x100 != 0 || index >= offsets.size()) {
        ADD_FAILURE() << "BIOS buffer at an offset the setup never handed out: " << offset;
        return nullptr;
    }
    return const_cast<void*>(offsets[index]);
}

} // namespace sim

extern "C" void bios_interrupt(uint8_t vector, const boot::setup::bios_registers* in,
                               boot::setup::bios_registers* out) {
    boot::setup::bios_registers r = *in;
    r.eflags = 0;
    if (const auto handler = sim::model.handlers.find(vector); handler != sim::model.handlers.end())
        handler->second(r);
    *out = r;
}

namespace boot::setup {

uint16_t setup_segment() {
    return 0x1000;
}

uint32_t offset_in_segment(const void* object) {
    for (size_t i = 0; i < sim::offsets.size(); ++i)
        if (sim::offsets[i] == object)
            return static_cast<uint32_t>((i + 1) * 0x100);
    sim::offsets.push_back(object);
    return static_cast<uint32_t>(sim::offsets.size() * 0x100);
}

namespace {

uint32_t through_a20(uint32_t linear) {
    return sim::model.a20_on ? linear : linear & 0xfffff;
}

} // namespace

uint8_t far_read8(uint32_t linear) {
    linear = through_a20(linear);
    const auto byte = sim::model.far_memory.find(linear);
    return byte == sim::model.far_memory.end() ? 0 : byte->second;
}
uint16_t far_read16(uint32_t linear) {
    return static_cast<uint16_t>(far_read8(linear) | far_read8(linear + 1) << 8);
}
uint32_t far_read32(uint32_t linear) {
    return far_read16(linear) | uint32_t{far_read16(linear + 2)} << 16;
}
void far_write16(uint32_t linear, uint16_t value) {
    linear = through_a20(linear);
    sim::model.far_memory[linear] = static_cast<uint8_t>(value);
    sim::model.far_memory[linear + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t changeable_flags(uint32_t mask) {
    return sim::model.changeable_flags & mask;
}

cpuid_registers cpuid(uint32_t leaf) {
    const auto found = sim::model.cpuid_leaves.find(leaf);
    return found == sim::model.cpuid_leaves.end() ? cpuid_registers{} : found->second;
}

void disable_interrupts() {}

} // namespace boot::setup
