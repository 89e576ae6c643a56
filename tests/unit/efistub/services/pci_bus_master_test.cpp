// The PCI bus-master shutdown on both forms of the simulated firmware, over devices the test
// builds: which drivers are disconnected, which bridges lose bus mastering, and what is said
// when the firmware fails.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efistub/firmware/firmware_call.h"
#include "efistub/services/pci_bus_master.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_transcript.h"
#include "uefi/guids.h"
#include "uefi/pci_io.h"

namespace {

using namespace efistub;
using sim_uefi::shown;

constexpr uint16_t bus_master = 0x4;
// A class word holds the base class in the high byte and the subclass in the low byte, as a 16-bit
// read at configuration offset 0x0A returns it: 0x0604 is base class 06, subclass 04, a PCI-to-PCI
// bridge.
constexpr uint16_t network = 0x0200;
constexpr uint16_t vga = 0x0300;
constexpr uint16_t bridge = 0x0604;

// What one simulated PCI function reports and which of its calls fail. The tests fill it by
// position, so the order of the fields matters: a command of 0x7 followed by false, true sets
// no_location.
struct device {
    const char* name;
    uint64_t bus;
    uint16_t class_word;
    // 0x7 enables I/O decoding, memory decoding and bus mastering; without the bus-master bit,
    // 0x4, it becomes 0x3.
    uint16_t command = 0x7;
    // Failures of this device's firmware calls.
    bool no_protocol = false;
    bool no_location = false;
    bool no_class = false;
    bool no_command = false;
    bool no_write = false;
    uint32_t writes = 0;
};

// add_devices puts the simulated protocol records in place, shut_down runs the code under test
// against them, and the tests read the effects back from devices and from the firmware's call log.
// The two maps lead from the addresses the firmware calls carry to indexes in devices.
class pci_bus_master : public sim_uefi::both_widths {
  protected:
    // One handle with a PCI I/O protocol per device, in order.
    void add_devices(const std::vector<device>& list) {
        // The callbacks run after this function has returned and find devices through the member,
        // so the list is copied there first.
        devices = list;
        // One set of callbacks serves all the devices; the record address passed as first argument
        // tells them apart.
        std::vector<sim_uefi::firmware::function> functions(
            18, sim_uefi::firmware::function{"Unused", "*", nullptr});
        // Members by index in the protocol record: Pci.Read 6, Pci.Write 7, GetLocation 14.
        functions[6] = {"Pci.Read", "pnnnp",
                        [this](const std::vector<uint64_t>& a) { return read(a); }};
        functions[7] = {"Pci.Write", "pnnnp",
                        [this](const std::vector<uint64_t>& a) { return write(a); }};
        functions[14] = {"GetLocation", "ppppp", [this](const std::vector<uint64_t>& a) {
                             device& d = of(a[0]);
                             if (d.no_location)
                                 return efi_device_error;
                             // Segment, bus, device and function are UINTN outputs, four or eight
                             // bytes wide depending on the firmware form, so they are stored
                             // through write_uintn.
                             fw.write_uintn(a[1], 0);
                             fw.write_uintn(a[2], d.bus);
                             fw.write_uintn(a[3], 3);
                             fw.write_uintn(a[4], 0);
                             return efi_success;
                         }};
        for (size_t i = 0; i < devices.size(); ++i) {
            const uint64_t record =
                fw.new_function_record("PciIo" + std::to_string(i) + ".", functions, 16);
            const uint64_t handle = fw.add_handle();
            fw.install_protocol(handle, pci_io_protocol_guid, record);
            by_record[record] = i;
            by_handle[handle] = i;
        }
        fw.script_call(boot_service::handle_protocol,
                       [this](const sim_uefi::call& c) -> std::optional<efi_status> {
                           // Refuses the protocol on a marked device although its handle carries
                           // one; nullopt leaves the other calls unscripted.
                           const auto found = by_handle.find(c.arguments[0]);
                           if (found != by_handle.end() && devices[found->second].no_protocol)
                               return efi_unsupported;
                           return std::nullopt;
                       });
    }

    // Both lookups use at, so a call with an unknown record throws instead of quietly changing
    // another device.
    device& of(uint64_t record) { return devices.at(by_record.at(record)); }

    efi_status read(const std::vector<uint64_t>& a) {
        EXPECT_EQ(a[1], uint64_t(efi_pci_io_width_uint16));
        EXPECT_EQ(a[3], 1u);
        device& d = of(a[0]);
        auto* value = reinterpret_cast<uint16_t*>(a[4]);
        // Two registers are expected: the class word at 0x0A and the command word at 0x04. A
        // failing read returns before the caller's buffer is written.
        if (a[2] == 0x0A) {
            if (d.no_class)
                return efi_device_error;
            *value = d.class_word;
        } else {
            EXPECT_EQ(a[2], 0x04u);
            if (d.no_command)
                return efi_device_error;
            *value = d.command;
        }
        return efi_success;
    }

    efi_status write(const std::vector<uint64_t>& a) {
        EXPECT_EQ(a[1], uint64_t(efi_pci_io_width_uint16));
        EXPECT_EQ(a[2], 0x04u);
        EXPECT_EQ(a[3], 1u);
        device& d = of(a[0]);
        // Counted before the failure is decided, so zero means that no write was even attempted.
        ++d.writes;
        if (d.no_write)
            return efi_device_error;
        // Reached on success alone, so a device with no_write keeps its former command word.
        d.command = *reinterpret_cast<const uint16_t*>(a[4]);
        return efi_success;
    }

    void shut_down() {
        fw.run([] { disable_pci_bus_mastering(); });
    }

    // The devices whose drivers were disconnected, by name.
    std::vector<std::string> disconnected() const {
        std::vector<std::string> names;
        for (const auto& c : fw.calls_of(boot_service::disconnect_controller)) {
            // Null driver and child handles ask DisconnectController to detach all drivers and all
            // children of the controller, not one chosen driver.
            EXPECT_EQ(c.arguments[1], 0u);
            EXPECT_EQ(c.arguments[2], 0u);
            names.emplace_back(devices[by_handle.at(c.arguments[0])].name);
        }
        return names;
    }

    std::vector<device> devices;
    std::map<uint64_t, size_t> by_record;
    std::map<uint64_t, size_t> by_handle;
};

// Disconnecting depends on bus and class, clearing the bus-master bit on the bridge class alone:
// the bridge on bus 2 gets both, the one on bus 0 only the second, the display on bus 1 neither. A
// device whose protocol, location, class or command cannot be read is left as it was.
TEST_P(pci_bus_master, drivers_beyond_bus_0_go_and_bridges_stop_mastering) {
    add_devices({
        {"network on bus 0", 0, network},
        {"display on bus 1", 1, vga},
        {"network on bus 1", 1, network},
        {"bridge on bus 0", 0, bridge},
        {"bridge on bus 2", 2, bridge},
        {"bridge already quiet", 0, bridge, 0x3},
        {"no protocol", 1, bridge, 0x7, true},
        {"no location", 1, network, 0x7, false, true},
        {"no class", 1, bridge, 0x7, false, false, true},
        {"no command", 0, bridge, 0x7, false, false, false, true},
    });
    shut_down();
    EXPECT_EQ(disconnected(), (std::vector<std::string>{"network on bus 1", "bridge on bus 2"}));
    // The two working bridges go from 0x7 to 0x3; the third 0x3 belongs to the bridge that started
    // there.
    const uint16_t expected_command[] = {0x7, 0x7, 0x7, 0x3, 0x3, 0x3, 0x7, 0x7, 0x7, 0x7};
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i].command, expected_command[i]) << devices[i].name;
    // Failed lookups and reads are silent, unlike a failed write.
    EXPECT_EQ(fw.console_text(), u"");
    EXPECT_EQ(fw.memory().pool_blocks(), 0u);
    // The handle list is loader data.
    const auto pools = fw.calls_of(boot_service::allocate_pool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].arguments[0], uint64_t(efi_memory_type::loader_data));
    // Ten handles take 80 bytes with 64-bit firmware and 40 with 32-bit firmware.
    EXPECT_EQ(pools[0].arguments[1], devices.size() * (wide() ? 8 : 4));
}

// The stuck bridge comes first, so the 0x3 of the second one shows that the walk got past the
// failure.
TEST_P(pci_bus_master, a_failed_write_is_reported_and_the_walk_goes_on) {
    add_devices({
        {"stuck bridge", 0, bridge, 0x7, false, false, false, false, true},
        {"bridge", 0, bridge},
    });
    shut_down();
    EXPECT_EQ(fw.console_text(), shown("ERROR: Failed to disable PCI busmastering\n"));
    EXPECT_EQ(devices[1].command, 0x3);
    EXPECT_EQ(fw.memory().pool_blocks(), 0u);
}

// Listing takes a size query, an allocation and a second LocateHandle call that fills the list.
// Whichever step ends it, no driver may be disconnected, no command word written and no pool block
// left.
TEST_P(pci_bus_master, failures_to_list_the_handles_end_it) {
    const std::u16string locate_failed = shown("ERROR: Failed to locate PCI I/O handles'\n");
    struct list_case {
        const char* name;
        std::function<void(sim_uefi::firmware&)> arrange;
        std::u16string console;
        bool with_bridge = true;
    } cases[] = {
        {"no handles", [](sim_uefi::firmware&) {}, u"", false},
        {"the size query fails",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::locate_handle, efi_device_error); },
         locate_failed},
        {"the size query finds none",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::locate_handle, efi_success); }, u""},
        {"no pool for the list",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::allocate_pool, efi_out_of_resources);
         },
         shown("ERROR: Failed to allocate memory for 'pci_handle'\n")},
        {"the list itself fails",
         [](sim_uefi::firmware& f) {
             // The 2 picks the second LocateHandle call, which follows the allocation, so the pool
             // check below also covers freeing the list on this path.
             f.fail_call(boot_service::locate_handle, efi_device_error, 2);
         },
         locate_failed},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The fixture's own members are not touched by SetUp, as this class does not override it.
        // Without clearing, the maps would keep entries for the previous case's records and
        // handles.
        devices.clear();
        by_record.clear();
        by_handle.clear();
        if (c.with_bridge)
            add_devices({{"bridge", 0, bridge}});
        // Armed after the devices are built, so the failure cannot hit their construction.
        c.arrange(fw);
        shut_down();
        EXPECT_EQ(fw.console_text(), c.console);
        EXPECT_TRUE(fw.calls_of(boot_service::disconnect_controller).empty());
        // The case without handles has no devices[0] to look at.
        if (c.with_bridge) {
            EXPECT_EQ(devices[0].writes, 0u);
        }
        EXPECT_EQ(fw.memory().pool_blocks(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(widths, pci_bus_master, sim_uefi::widths, sim_uefi::width_name);

} // namespace
