// The real ppidio.ko loaded after the simulated mesnar framework: attaching boards of PPI
// chips, skipping busy bases, the failure paths, and releasing exactly the reserved ports.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sim/kernel/mesnar_framework.h"
#include "tests/sim/kernel/module_files.h"
#include "tests/sim/kernel/module_loader.h"

namespace {

using simkernel::attach_outcome;

std::vector<uint64_t> bases_of(const std::map<uint64_t, simkernel::port_region>& regions) {
    std::vector<uint64_t> bases;
    for (const auto& [start, region] : regions) {
        EXPECT_EQ(region.length, 4u);
        bases.push_back(start);
    }
    return bases;
}

std::vector<std::string> calls_starting(const std::vector<std::string>& calls,
                                        const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& call : calls)
        if (call.rfind(prefix, 0) == 0)
            found.push_back(call);
    return found;
}

class ppidio_module : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(loader.load(simkernel::read_module_file(simkernel::module_path("ppidio"))).error,
                  0);
        host.clear_calls();
    }
    void TearDown() override {
        ASSERT_TRUE(loader.unload("ppidio"));
        EXPECT_TRUE(framework.drivers.empty());
        EXPECT_TRUE(framework.regions().empty());
        EXPECT_EQ(framework.live_devices(), 0u);
        EXPECT_EQ(host.violations(), std::vector<std::string>{});
    }
    // Detaches and returns the ports released.
    std::vector<std::string> detach(mesnar_device* device) {
        host.clear_calls();
        framework.detach(device);
        return calls_starting(host.calls(), "__release_region");
    }
    std::vector<uint8_t> subdevice_types(const mesnar_device* device) const {
        std::vector<uint8_t> types;
        for (int j = 0; j < device->subdevice_count; ++j)
            types.push_back(device->subdevices[j].type == subdevice_digital_io ? 'P'
                            : device->subdevices[j].type == subdevice_unused   ? '-'
                                                                               : '?');
        return types;
    }

    simkernel::kernel host;
    simkernel::mesnar_framework framework{host};
    simkernel::module_loader loader{host, simkernel::build_certificate()};
};

TEST_F(ppidio_module, registers_its_driver_record) {
    ASSERT_EQ(framework.drivers.size(), 1u);
    const mesnar_driver* driver = framework.drivers[0];
    EXPECT_STREQ(driver->driver_name, "ppidio");
    EXPECT_EQ(driver->owner, loader.find("ppidio")->record);
    EXPECT_EQ(driver->next, nullptr);
    EXPECT_EQ(driver->auto_attach, nullptr);
    EXPECT_EQ(driver->board_names, nullptr);
}

TEST_F(ppidio_module, the_bases_end_at_the_first_zero) {
    const attach_outcome attached = framework.attach("ppidio", {0x300, 0x304, 0, 0x308});
    ASSERT_EQ(attached.result, 0);
    EXPECT_EQ(attached.device->subdevice_count, 2);
    EXPECT_EQ(subdevice_types(attached.device), (std::vector<uint8_t>{'P', 'P'}));
    EXPECT_EQ(bases_of(framework.regions()), (std::vector<uint64_t>{0x300, 0x304}));
    EXPECT_EQ(calls_starting(host.calls(), "subdev_ppidio_init"),
              (std::vector<std::string>{"subdev_ppidio_init(0,null,0x300)",
                                        "subdev_ppidio_init(1,null,0x304)"}));
    // Each chip saw I/O at exactly its own four ports.
    for (const auto& [base, chip] : framework.chips())
        EXPECT_EQ(chip.ports_accessed, (std::set<uint64_t>{base, base + 1, base + 2, base + 3}));
    EXPECT_EQ(framework.chips().size(), 2u);
    EXPECT_EQ(detach(attached.device),
              (std::vector<std::string>{"__release_region(0x300,4)", "__release_region(0x304,4)"}));
}

TEST_F(ppidio_module, thirty_two_bases_attach_thirty_two_chips) {
    std::vector<int32_t> options;
    for (int32_t i = 0; i < 32; ++i)
        options.push_back(0x200 + 8 * i);
    const attach_outcome attached = framework.attach("ppidio", options);
    ASSERT_EQ(attached.result, 0);
    EXPECT_EQ(attached.device->subdevice_count, 32);
    EXPECT_EQ(framework.regions().size(), 32u);
    EXPECT_EQ(framework.chips().size(), 32u);
    EXPECT_EQ(detach(attached.device).size(), 32u);
}

TEST_F(ppidio_module, no_base_warns_and_allocates_nothing) {
    const attach_outcome attached = framework.attach("ppidio", {});
    EXPECT_EQ(attached.result, -22);
    const std::vector<std::string> calls = host.calls();
    EXPECT_EQ(calls_starting(calls, "warning"),
              (std::vector<std::string>{"warning(mesnar0): no devices specified\n"}));
    EXPECT_TRUE(calls_starting(calls, "mesnar_alloc_subdevices").empty());
    EXPECT_TRUE(calls_starting(calls, "__release_region").empty());
}

TEST_F(ppidio_module, busy_ports_skip_that_chip_only) {
    ASSERT_EQ(framework.request_region(0x302, 1, "another driver"), 0);
    const attach_outcome attached = framework.attach("ppidio", {0x2fc, 0x300, 0x304});
    ASSERT_EQ(attached.result, 0);
    EXPECT_EQ(subdevice_types(attached.device), (std::vector<uint8_t>{'P', '-', 'P'}));
    EXPECT_EQ(detach(attached.device),
              (std::vector<std::string>{"__release_region(0x2fc,4)", "__release_region(0x304,4)"}));
    framework.release_region(0x302, 1);
}

TEST_F(ppidio_module, a_negative_base_is_refused_by_the_region_table_and_skipped) {
    const attach_outcome attached = framework.attach("ppidio", {0x300, -4, 0x308});
    ASSERT_EQ(attached.result, 0);
    EXPECT_EQ(calls_starting(host.calls(), "__mesnar_request_region").at(1),
              "__mesnar_request_region(0xfffffffffffffffc,4)");
    EXPECT_EQ(subdevice_types(attached.device), (std::vector<uint8_t>{'P', '-', 'P'}));
    EXPECT_EQ(detach(attached.device).size(), 2u);
}

TEST_F(ppidio_module, a_failed_set_up_returns_its_error_and_releases_only_what_was_reserved) {
    host.fail_call("subdev_ppidio_init", 2);
    const attach_outcome attached = framework.attach("ppidio", {0x300, 0x304, 0x308});
    EXPECT_EQ(attached.result, -5);
    const std::vector<std::string> calls = host.calls();
    // The third base is never requested; the framework's detach releases only the first.
    EXPECT_EQ(calls_starting(calls, "__mesnar_request_region"),
              (std::vector<std::string>{"__mesnar_request_region(0x300,4)",
                                        "__mesnar_request_region(0x304,4)"}));
    EXPECT_EQ(calls_starting(calls, "__release_region"),
              (std::vector<std::string>{"__release_region(0x304,4)", "__release_region(0x300,4)"}));
}

TEST_F(ppidio_module, a_failed_allocation_reserves_nothing) {
    host.fail_call("mesnar_alloc_subdevices", 1);
    EXPECT_EQ(framework.attach("ppidio", {0x300, 0x304}).result, -12);
    const std::vector<std::string> calls = host.calls();
    EXPECT_TRUE(calls_starting(calls, "__mesnar_request_region").empty());
    EXPECT_TRUE(calls_starting(calls, "__release_region").empty());
}

TEST_F(ppidio_module, regression_attach_reads_no_base_beyond_those_given) {
    framework.extra_subdevices = 2; // the framework reports more subdevices than asked for
    const attach_outcome attached = framework.attach("ppidio", {0x300, 0x304});
    ASSERT_EQ(attached.result, 0);
    EXPECT_EQ(calls_starting(host.calls(), "__mesnar_request_region").size(), 2u);
    EXPECT_EQ(subdevice_types(attached.device), (std::vector<uint8_t>{'P', 'P', '-', '-'}));
    EXPECT_EQ(detach(attached.device).size(), 2u);
}

TEST_F(ppidio_module, regression_detach_after_a_failed_attach_skips_unreached_subdevices) {
    host.fail_call("subdev_ppidio_init", 1);
    EXPECT_EQ(framework.attach("ppidio", {0x300, 0x304, 0x308}).result, -5);
    // Only the failed base's own release; nothing for subdevices never set up.
    EXPECT_EQ(calls_starting(host.calls(), "__release_region"),
              (std::vector<std::string>{"__release_region(0x300,4)"}));
    EXPECT_TRUE(calls_starting(host.calls(), "subdev_ppidio_regbase").empty());
}

TEST(ppidio_module_load, needs_the_framework_modules_loaded_first) {
    simkernel::kernel host;
    simkernel::module_loader loader{host, simkernel::build_certificate()};
    const auto result = loader.load(simkernel::read_module_file(simkernel::module_path("ppidio")));
    EXPECT_EQ(result.error, -2);
    EXPECT_EQ(result.message, "ppidio depends on mesnar, which is not loaded");
}

TEST(ppidio_module_load, init_returns_the_registration_error_and_leaves_nothing_loaded) {
    simkernel::kernel host;
    simkernel::mesnar_framework framework{host};
    simkernel::module_loader loader{host, simkernel::build_certificate()};
    for (const int error : {-19, -16, -12}) {
        SCOPED_TRACE(error);
        framework.registration_error = error;
        const auto result =
            loader.load(simkernel::read_module_file(simkernel::module_path("ppidio")));
        EXPECT_EQ(result.error, error);
        EXPECT_EQ(loader.find("ppidio"), nullptr);
        EXPECT_TRUE(framework.drivers.empty());
    }
    EXPECT_EQ(host.violations(), std::vector<std::string>{});
}

} // namespace
