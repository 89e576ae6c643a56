// The A20 line: each way to turn it on in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/a20.h"
#include "boot/setup/bios.h"
#include "tests/sim/sim_ports.h"
#include "tests/unit/boot/setup/scripted_bios.h"

namespace {

using boot::setup::bios_registers;

// The ways to the line: the BIOS (function 2401h), the keyboard controller's output port
// (command 0xd1, then 0xdf) and the fast gate (bit 1 of port 0x92). `works` names the one that
// turns the line on; the others do nothing.
enum class a20_way { none, bios, keyboard_controller, fast_gate };

struct a20_machine {
    a20_way works;
    std::vector<a20_way> tried = {};
    uint8_t controller_command = 0;

    void turn_on(a20_way way) {
        if (tried.empty() || tried.back() != way)
            tried.push_back(way);
        if (way == works)
            sim::bios().a20_on = true;
    }

    void install() {
        sim::bios().a20_on = false;
        sim::bios().handlers[0x15] = [this](bios_registers& r) {
            if ((r.eax & 0xffff) == 0x2401)
                turn_on(a20_way::bios);
        };
        sim::ports().readers[0x64] = [](unsigned) { return 0x1cu; }; // idle controller
        sim::ports().writers[0x64] = [this](uint32_t value, unsigned) {
            controller_command = static_cast<uint8_t>(value);
        };
        sim::ports().writers[0x60] = [this](uint32_t value, unsigned) {
            if (controller_command == 0xd1 && (value & 0x02) != 0)
                turn_on(a20_way::keyboard_controller);
        };
        sim::ports().readers[0x92] = [](unsigned) { return 0x00u; };
        sim::ports().writers[0x92] = [this](uint32_t value, unsigned) {
            EXPECT_EQ(value & 0x01, 0u) << "the fast gate's write must not reset the machine";
            if ((value & 0x02) != 0)
                turn_on(a20_way::fast_gate);
        };
    }
};

TEST(SetupA20, EachWayInTurnUntilTheLineIsOn) {
    struct a20_case {
        a20_way works;
        std::vector<a20_way> tried;
    };
    const a20_case cases[] = {
        {a20_way::bios, {a20_way::bios}},
        {a20_way::keyboard_controller, {a20_way::bios, a20_way::keyboard_controller}},
        {a20_way::fast_gate, {a20_way::bios, a20_way::keyboard_controller, a20_way::fast_gate}},
    };
    for (const a20_case& c : cases) {
        fresh_bios bios;
        sim::reset_ports();
        a20_machine machine{c.works};
        machine.install();
        EXPECT_TRUE(boot::setup::enable_a20());
        EXPECT_EQ(machine.tried, c.tried) << static_cast<int>(c.works);
        EXPECT_EQ(sim::bios().far_memory[0x200], 0) << "the probed word is put back";
    }
}

TEST(SetupA20, LineAlreadyOnNeedsNoWay) {
    fresh_bios bios;
    sim::reset_ports();
    a20_machine machine{a20_way::none};
    machine.install();
    sim::bios().a20_on = true;
    sim::bios().far_memory[0x200] = 0x34;
    sim::bios().far_memory[0x100200] = 0x34; // the same value above 1 MiB by chance
    EXPECT_TRUE(boot::setup::enable_a20());
    EXPECT_TRUE(machine.tried.empty());
    EXPECT_EQ(sim::bios().far_memory[0x200], 0x34);
}

TEST(SetupA20, LineThatStaysOffFails) {
    fresh_bios bios;
    sim::reset_ports();
    a20_machine machine{a20_way::none};
    machine.install();
    sim::ports().readers[0x64] = [](unsigned) { return 0xffu; }; // no keyboard controller
    EXPECT_FALSE(boot::setup::enable_a20());
    EXPECT_FALSE(sim::bios().a20_on);
    EXPECT_EQ(sim::ports().writes_to(0x60), std::vector<uint32_t>{});
}

} // namespace
