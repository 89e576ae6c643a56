// A test fixture that runs each test on both forms of the simulated firmware:
//
//     class my_test : public sim_uefi::both_widths {};
//     INSTANTIATE_TEST_SUITE_P(Widths, my_test, sim_uefi::widths, sim_uefi::width_name);
//     TEST_P(my_test, ...) { fw.run([&] { ... }); if (!wide()) { ... slots ... } }
//
// and, for a test about one width only, the same fixture on that width alone:
//
//     using my_test_x64 = sim_uefi::at_width<my_test, true>;
//     TEST_F(my_test_x64, ...) { ... }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_uefi.h"

namespace sim_uefi {

// The stub runs on the firmware's identity map, and checks what a boot loader hands over against
// the processor's reach: let physical addresses be host addresses, and the processor's width
// cover the host's (user-space addresses stay below 2^47).
inline void reach_host_memory() {
    sim::physical_memory().identity_outside_ranges = true;
    sim::cpu().set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    sim::cpu().set_cpuid(0x80000008, {0x302f, 0, 0, 0});
}

class both_widths : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (wide()) {
            fw.use_x64();
        } else {
            fw.use_ia32();
        }
        reach_host_memory();
    }
    [[nodiscard]] virtual bool wide() const { return GetParam(); }
    // A status as the firmware's Exit receives it: narrowed to 32 bits on ia32.
    [[nodiscard]] uint64_t at_exit(efistub::efi_status status) const {
        return wide() ? status : efistub::narrow_status(status);
    }

    firmware fw;
};

// `Fixture` (a both_widths) on the one width `Wide` (true: x64), for plain tests.
template <class Fixture, bool Wide> class at_width : public Fixture {
  protected:
    [[nodiscard]] bool wide() const override { return Wide; }
};

inline const auto widths = ::testing::Values(true, false);

inline std::string width_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "x64" : "ia32";
}

} // namespace sim_uefi
