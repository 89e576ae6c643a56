// The simulations themselves: later tests rely on their answers.
#include <gtest/gtest.h>

#include "boot/arch/cpu.h"
#include "boot/arch/physical_memory.h"
#include "boot/arch/port_instructions.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_ports.h"

TEST(SimulatedPlatform, PortBusLogsAccessesAndFloatsAbsentDevices) {
    sim::reset_ports();
    sim::ports().readers[0x3fd] = [](unsigned) { return 0x20u; };
    arch::outb(0x3fb, 0x83);
    EXPECT_EQ(arch::inb(0x3fd), 0x20);
    EXPECT_EQ(arch::inb(0x80), 0xff);
    EXPECT_EQ(sim::ports().log.front(), sim::wrote(0x3fb, 0x83));
    EXPECT_EQ(sim::ports().writes_to(0x3fb), std::vector<uint32_t>{0x83});
}

TEST(SimulatedPlatform, CpuAnswersScriptedLeavesAndMsrs) {
    sim::reset_cpu();
    sim::cpu().set_cpuid(1, {1, 2, 3, 4});
    sim::cpu().rdrand_answers = {std::nullopt, 42};
    EXPECT_EQ(arch::cpuid(1).edx, 4u);
    EXPECT_EQ(arch::cpuid(7).eax, 0u);
    uint64_t value = 0;
    EXPECT_FALSE(arch::try_rdrand(value));
    EXPECT_TRUE(arch::try_rdrand(value));
    EXPECT_EQ(value, 42u);
    sim::cpu().msrs[0xc0000080] = 0x100;
    EXPECT_EQ(arch::read_msr(0xc0000080), 0x100u);
    EXPECT_EQ(arch::read_msr(0xc0000081), 0u);
}

TEST(SimulatedPlatform, PhysicalMemoryRejectsUnmappedAndStraddlingAccess) {
    sim::reset_physical_memory();
    uint8_t* page = sim::physical_memory().map(0x9000, 0x1000);
    page[0x10] = 0xab;
    EXPECT_EQ(*arch::physical<uint8_t>(0x9010), 0xab);
    EXPECT_EQ(arch::physical_address_of(page + 0x10), 0x9010u);
    EXPECT_THROW((void)arch::physical_window(0x9ffc, 8), sim::unmapped_access);
    EXPECT_THROW((void)arch::physical_window(0x8000, 1), sim::unmapped_access);
}
