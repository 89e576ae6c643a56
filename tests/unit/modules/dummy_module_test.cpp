// The real dummy.ko loaded into the simulated kernel: device creation at load and through the
// link interface, the failure paths of init, the callbacks, and unloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/sim/kernel/module_files.h"
#include "tests/sim/kernel/module_loader.h"
#include "tests/sim/kernel/sim_kernel.h"

namespace {

using simkernel::kernel;
using simkernel::load_result;
using simkernel::module_loader;

// Each test loads the module through load and then compares what the simulated host recorded:
// calls, devices, link kinds and broken rules. Tests that go through several loads on one host
// must reset its counters and call log themselves.
class dummy_module : public ::testing::Test {
  protected:
    load_result load(const std::string& parameters = "") {
        return loader.load(simkernel::read_module_file(simkernel::module_path("dummy")),
                           parameters);
    }
    std::vector<std::string> device_names() const {
        std::vector<std::string> names;
        for (net_device* device : host.registered_devices())
            names.push_back(device->name);
        // Sorting keeps the comparison independent of the host's order. It goes by text, which
        // agrees with the numbering for up to ten devices.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Nothing allocated, registered or held, and no rule of the host broken.
    void expect_nothing_left() const {
        EXPECT_TRUE(host.devices.empty());
        EXPECT_TRUE(host.link_kinds.empty());
        EXPECT_EQ(host.cpus().outstanding(), 0u);
        EXPECT_EQ(host.rtnl_depth, 0);
        EXPECT_FALSE(host.pernet_held);
        // Comparing with an empty list, not asking empty(), makes a failure print the violations.
        EXPECT_EQ(host.violations(), std::vector<std::string>{});
    }

    kernel host;
    // Built from host and therefore declared after it: members are constructed in this order and
    // destroyed in reverse.
    module_loader loader{host, simkernel::build_certificate()};
};

// A negative count behaves like 0: the load succeeds and the link kind is registered, but no
// device is made.
TEST_F(dummy_module, init_makes_the_configured_number_of_devices) {
    const struct {
        const char* parameters;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"dummy0"}},
        {"numdummies=0", {}},
        {"numdummies=-2", {}},
        {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        ASSERT_EQ(load(c.parameters).error, 0);
        EXPECT_EQ(device_names(), c.names);
        EXPECT_EQ(host.link_kinds.size(), 1u);
        // One reschedule point is expected per device, so none for the counts 0 and -2.
        EXPECT_EQ(host.reschedule_points, c.names.size());
        EXPECT_EQ(host.violations(), std::vector<std::string>{});
        ASSERT_TRUE(loader.unload("dummy"));
        expect_nothing_left();
        // The cases share one host, so its counter goes back to 0 before the next load.
        host.reschedule_points = 0;
    }
}

// The whole call log is compared, so an added, missing or reordered host call fails the test. The
// link kind is registered before the first device, inside both locks.
TEST_F(dummy_module, init_calls_the_host_in_order_with_the_configuration_lock_held) {
    ASSERT_EQ(load("numdummies=2").error, 0);
    // The allocation takes a name template; the number is filled in by the time register_netdevice
    // is recorded. ether_setup and the random address come between the two.
    const std::vector<std::string> one_device = {"alloc_netdev_mqs(0,dummy%d,1,1,1)", "ether_setup",
                                                 "get_random_bytes(6)", "dev_addr_mod(0,6)"};
    std::vector<std::string> expected = {"down_write(pernet_ops_rwsem)", "rtnl_lock",
                                         "__rtnl_link_register(dummy)"};
    for (const char* name : {"dummy0", "dummy1"}) {
        expected.insert(expected.end(), one_device.begin(), one_device.end());
        expected.push_back(std::string("register_netdevice(") + name + ")");
        // Expected after the register_netdevice entry, so the per-processor counters, 16 bytes
        // aligned to 16, are not allocated until registration has begun.
        expected.push_back("__alloc_percpu_gfp(16,16,3264)");
        expected.push_back("cond_resched");
    }
    // The locks are released in the reverse of the order in which they were taken.
    expected.insert(expected.end(), {"rtnl_unlock", "up_write(pernet_ops_rwsem)"});
    EXPECT_EQ(host.calls(), expected);
}

TEST_F(dummy_module, set_up_devices_carry_the_dummy_records_and_a_random_local_address) {
    ASSERT_EQ(load("numdummies=3").error, 0);
    const simkernel::loaded_module* module = loader.find("dummy");
    std::vector<std::vector<uint8_t>> addresses;
    for (net_device* device : host.registered_devices()) {
        SCOPED_TRACE(device->name);
        EXPECT_EQ(device->address[0] & 0x03, 0x02); // unicast, locally administered
        addresses.emplace_back(device->address, device->address + 6);
        EXPECT_EQ(device->flags, interface_broadcast | interface_no_arp);
        EXPECT_EQ(device->private_flags, 0x88000u);
        EXPECT_EQ(device->features, 0x64FDD1069u);
        EXPECT_EQ(device->offered_features, 0x64FDD1069u);
        EXPECT_EQ(device->encapsulation_features, 0x64FDD1069u);
        // With this set the host frees the device once it is unregistered, so the module must not
        // free it again.
        EXPECT_EQ(device->host_frees_after_unregister, 1);
        EXPECT_EQ(device->address_assignment, address_assigned_random);
        // ether_setup gives Ethernet limits, so zeros here show that the module replaced them. To
        // the kernel a max_mtu of 0 means no upper limit.
        EXPECT_EQ(device->min_mtu, 0u);
        EXPECT_EQ(device->max_mtu, 0u);
        EXPECT_EQ(device->name_assignment, name_assigned_enumerated);
        // The expected pointer is the record inside the loaded module, found by symbol, so the
        // check also covers the relocation of that reference.
        EXPECT_EQ(device->link_kind, module->symbol<rtnl_link_ops>("dummy_link_ops"));
        EXPECT_EQ(device->transmit_busylock_class,
                  module->symbol<lock_class_key>("qdisc_tx_busylock_key"));
        EXPECT_NE(device->counters, nullptr);

        // The operations record is viewed as an array of 79 pointers. Listing the filled slots
        // catches a missing callback, an extra one and one stored at the wrong offset.
        const auto* slots = reinterpret_cast<const void* const*>(device->device_ops);
        std::vector<size_t> filled;
        for (size_t slot = 0; slot < 79; ++slot)
            if (slots[slot])
                filled.push_back(slot);
        EXPECT_EQ(filled, (std::vector<size_t>{0, 1, 4, 8, 9, 10, 20, 60}));
        // These callbacks are the host's own exports, used directly without a wrapper in the
        // module.
        EXPECT_EQ(slots[9], host.exports().at("eth_mac_addr").address);
        EXPECT_EQ(slots[10], host.exports().at("eth_validate_addr").address);
        EXPECT_EQ(reinterpret_cast<const void*>(device->query_ops->get_ts_info),
                  host.exports().at("ethtool_op_get_ts_info").address);
    }
    // Sorting brings equal addresses together, so adjacent_find reaching the end proves that all
    // three differ.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
}

// Each row makes one host service fail at its nth call, counted from 1. With register_netdevice
// failing at call 2, dummy0 is already registered and dummy1 is not, and init must undo both and
// return -16.
TEST_F(dummy_module, failed_init_leaves_nothing_behind) {
    const struct {
        const char* service;
        unsigned call;
        int result;
        unsigned devices_tried; // reschedule points
    } cases[] = {
        {"__rtnl_link_register", 1, -16, 0}, {"alloc_netdev_mqs", 1, -12, 1},
        {"alloc_netdev_mqs", 3, -12, 3},     {"register_netdevice", 1, -16, 1},
        {"register_netdevice", 2, -16, 2},   {"__alloc_percpu_gfp", 1, -12, 1},
        {"__alloc_percpu_gfp", 3, -12, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " fails at call " + std::to_string(c.call));
        kernel::current().fail_call(c.service, c.call);
        host.reschedule_points = 0;
        // Cleared so that the counts below cover this load alone.
        host.clear_calls();
        const load_result result = load("numdummies=3");
        EXPECT_EQ(result.error, c.result);
        EXPECT_EQ(loader.find("dummy"), nullptr);
        // The device that fails is counted too: a failure at the third allocation gives 3, while a
        // failed link registration stops before any device and gives 0.
        EXPECT_EQ(host.reschedule_points, c.devices_tried);
        expect_nothing_left();
        const std::vector<std::string> calls = host.calls();
        // The link kind is taken back exactly when its registration succeeded.
        const bool kind_registered = std::string(c.service) != "__rtnl_link_register";
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "__rtnl_link_unregister(dummy)"),
                  kind_registered ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "alloc_netdev_mqs(0,dummy%d,1,1,1)"),
                  c.devices_tried);
        // Even on failure the outer lock is released last.
        EXPECT_EQ(calls.back(), "up_write(pernet_ops_rwsem)");
        // Calls count from 1, so call number 0 matches none and the next case starts without this
        // failure.
        kernel::current().fail_call(c.service, 0);
    }
}

// A link request with the address attribute `payload` (none when null).
int request_link(kernel& host, const std::vector<uint8_t>* payload) {
    // Starts as the four-byte attribute header, a 16-bit length followed by a 16-bit type that
    // stays 0 here.
    std::vector<uint8_t> attribute(4);
    netlink_attribute* table[2] = {nullptr, nullptr};
    if (payload) {
        // The length includes the header: a six-byte address gives 10. An empty payload gives 4,
        // an attribute that is present but holds nothing, unlike a null payload.
        const uint16_t length = static_cast<uint16_t>(4 + payload->size());
        std::memcpy(attribute.data(), &length, 2);
        attribute.insert(attribute.end(), payload->begin(), payload->end());
        // The pointer is taken after the insert, which may move the vector's storage.
        table[link_attribute_address] = reinterpret_cast<netlink_attribute*>(attribute.data());
    }
    return host.create_link("dummy", table);
}

TEST_F(dummy_module, link_requests_are_validated_and_make_devices_after_init) {
    ASSERT_EQ(load().error, 0);
    // Checked first, so the devices below are made with the module's init part already retired.
    ASSERT_TRUE(loader.find("dummy")->init_retired);
    const struct {
        const char* what;
        std::optional<std::vector<uint8_t>> address;
        int result;
    } cases[] = {
        {"absent", std::nullopt, 0},
        {"no bytes", std::vector<uint8_t>{}, -22},
        {"five bytes", std::vector<uint8_t>{2, 0, 0, 0, 1}, -22},
        {"seven bytes", std::vector<uint8_t>{2, 0, 0, 0, 0, 1, 0}, -22},
        {"group", std::vector<uint8_t>{0x01, 0x00, 0x5e, 0, 0, 1}, -99},
        {"broadcast", std::vector<uint8_t>(6, 0xff), -99},
        {"zero", std::vector<uint8_t>(6, 0), -99},
        {"valid", std::vector<uint8_t>{0x02, 0, 0, 0, 0, 1}, 0},
    };
    size_t expected_devices = 1;
    // Length is judged before content: anything but six bytes gives -22, while a group, broadcast
    // or zero address of the right length gives -99. A request without an address is accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request_link(host, c.address ? &*c.address : nullptr), c.result);
        // Adds 1 for a success and 0 for a refusal. The device from init plus the absent and valid
        // rows make 3.
        expected_devices += c.result == 0;
        EXPECT_EQ(host.registered_devices().size(), expected_devices);
    }
    EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2"}));
    ASSERT_TRUE(loader.unload("dummy"));
    expect_nothing_left();
}

TEST_F(dummy_module, carrier_driver_information_and_statistics_callbacks) {
    ASSERT_EQ(load().error, 0);
    net_device* device = host.device_named("dummy0");
    ASSERT_NE(device, nullptr);

    EXPECT_EQ(device->device_ops->change_carrier(device, true), 0);
    EXPECT_EQ(device->carrier_on, 1);
    EXPECT_EQ(device->device_ops->change_carrier(device, false), 0);
    EXPECT_EQ(device->carrier_on, 0);

    ethtool_drvinfo information{};
    // Filled with x so that the string comparison fails unless the callback writes the terminator
    // as well.
    std::memset(information.driver, 'x', sizeof information.driver);
    device->query_ops->get_drvinfo(device, &information);
    EXPECT_STREQ(information.driver, "dummy");
    EXPECT_EQ(host.calls().back(), "strscpy(dummy,6)");

    device->device_ops->set_rx_mode(device); // nothing to program

    // 10 frames of 100 bytes on one processor and 5 of 60 on another.
    const struct {
        unsigned cpu, frames;
        uint32_t length;
    } batches[] = {{0, 10, 100}, {1, 5, 60}};
    for (const auto& batch : batches)
        host.cpus().run_on_each(batch.cpu + 1, [&](unsigned cpu) {
            if (cpu != batch.cpu)
                return;
            for (unsigned i = 0; i < batch.frames; ++i) {
                // A fresh frame for each transmission, so its count must be exactly 1: the driver
                // consumes the frame once, neither leaking it nor freeing it twice.
                simkernel::sim_frame f;
                f.record.length = batch.length;
                f.record.shared_info = &f.shared;
                EXPECT_EQ(device->device_ops->start_xmit(&f.record, device), 0);
                EXPECT_EQ(f.frees, 1u);
            }
        });
    link_stats64 statistics{};
    device->device_ops->get_stats64(device, &statistics);
    // The totals add up both processors: 10 + 5 = 15 packets and 10 * 100 + 5 * 60 = 1300 bytes.
    EXPECT_EQ(statistics.transmit_packets, 15u);
    EXPECT_EQ(statistics.transmit_bytes, 1300u);
    EXPECT_EQ(statistics.receive_packets, 0u);
    EXPECT_EQ(statistics.receive_bytes, 0u);
}

TEST_F(dummy_module, unload_removes_the_kind_and_every_device) {
    ASSERT_EQ(load("numdummies=2").error, 0);
    // Adds a device made through the link interface, so unloading has to remove both sorts.
    ASSERT_EQ(request_link(host, nullptr), 0);
    host.clear_calls();
    ASSERT_TRUE(loader.unload("dummy"));
    const std::vector<std::string> calls = host.calls();
    ASSERT_FALSE(calls.empty());
    // Unloading goes through the variant without leading underscores and before any other host
    // call; failed init, already holding the locks, uses the one with underscores.
    EXPECT_EQ(calls.front(), "rtnl_link_unregister(dummy)");
    // One release for each device: two from the load and one from the link request.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "free_percpu"), 3);
    expect_nothing_left();
}

// The text is not a number, so the load is refused with -22 and neither a link kind nor a device
// remains.
TEST_F(dummy_module, an_invalid_parameter_value_refuses_the_load) {
    const load_result result = load("numdummies=three");
    EXPECT_EQ(result.error, -22);
    EXPECT_EQ(loader.find("dummy"), nullptr);
    expect_nothing_left();
}

} // namespace
