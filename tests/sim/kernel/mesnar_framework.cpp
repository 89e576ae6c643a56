/*
 * Plays the mesnar core and its PPI module for a driver under test. The constructor exports the
 * static functions below under the names a driver imports, and they find the one live framework
 * through a global pointer. Attach builds a device and calls the driver, which calls back to
 * reserve ports, allocate subdevices and set up chips; ports must be reserved before a chip is set
 * up on them. Refusals come back as negative error numbers, while misuse is recorded on the host
 * as a violation.
 */
#include "tests/sim/kernel/mesnar_framework.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace simkernel {
namespace {

// Set by the constructor and cleared by the destructor. The exported functions take no framework
// argument, so this is their way to its state.
mesnar_framework* current_framework = nullptr;
mesnar_framework& framework() {
    return mesnar_framework::current();
}
kernel& k() {
    return kernel::current();
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A freshly allocated subdevice's type is whatever the framework left there: not 0.
constexpr uint32_t type_not_set = 0xa5a5a5a5;

// The host's system device record behind a mesnar device.
struct system_device {
    std::string name;
};

// An injected failure comes first, then the fixed registration_error, then the duplicate check.
// Names are compared as text, so a second driver record with a known name gets -16 (EBUSY).
int register_driver(mesnar_driver* driver) {
    k().log(std::string("mesnar_driver_register(") + driver->driver_name + ")");
    if (k().next_call_fails("mesnar_driver_register"))
        return -16;
    if (framework().registration_error != 0)
        return framework().registration_error;
    for (mesnar_driver* known : framework().drivers)
        if (std::strcmp(known->driver_name, driver->driver_name) == 0)
            return -16;
    framework().drivers.push_back(driver);
    return 0;
}

void unregister_driver(mesnar_driver* driver) {
    k().log(std::string("mesnar_driver_unregister(") + driver->driver_name + ")");
    if (std::erase(framework().drivers, driver) != 1)
        k().violation("mesnar_driver_unregister of a driver that is not registered");
}

int request_device_region(mesnar_device*, unsigned long start, unsigned long length) {
    k().log("__mesnar_request_region(" + hex(start) + "," + std::to_string(length) + ")");
    return framework().request_region(start, length, "mesnar device");
}

// The access hook only shows up in the log; set_up_chip drives the ports itself through port_out
// and port_in.
int ppi_init(mesnar_device* device, mesnar_subdevice* subdevice, ppi_port_access access,
             unsigned long base) {
    k().log("subdev_ppidio_init(" + std::to_string(subdevice->index) + "," +
            (access ? "hook" : "null") + "," + hex(base) + ")");
    if (k().next_call_fails("subdev_ppidio_init"))
        return -5;
    return framework().set_up_chip(device, subdevice, base);
}

unsigned long ppi_base(mesnar_subdevice* subdevice) {
    k().log("subdev_ppidio_regbase(" + std::to_string(subdevice->index) + ")");
    // The type is tested before the cast because private_data is read as a ppi_chip. A subdevice
    // fresh from allocation still has type_not_set and ends here.
    if (subdevice->type != subdevice_digital_io || !subdevice->private_data) {
        k().violation("subdev_ppidio_regbase of a subdevice that is no PPI");
        return 0;
    }
    return static_cast<const ppi_chip*>(subdevice->private_data)->base;
}

void release_ports(resource* parent, uint64_t start, uint64_t length) {
    k().log("__release_region(" + hex(start) + "," + std::to_string(length) + ")");
    // The parent must be the very object exported as ioport_resource, so it is compared by
    // address.
    if (parent != k().exports().at("ioport_resource").address)
        k().violation("__release_region outside the I/O port space");
    framework().release_region(start, length);
}

void device_warning(const device* tagged, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The cast back holds only for devices made by attach, which stores the address of a
    // system_device as the device's system_device pointer.
    k().log("warning(" + reinterpret_cast<const system_device*>(tagged)->name + "): " + text);
}

template <typename F> const void* address_of(F* function) {
    return reinterpret_cast<const void*>(function);
}

} // namespace

// What one device needs, freed together when its devices_ entry is erased. The record holds raw
// pointers to the tag, the board name's text and the subdevice array, so the storage stays at one
// heap address and the array must not be resized while a driver uses it.
struct mesnar_framework::device_storage {
    mesnar_device record{};
    system_device tag;
    std::string board_name;
    std::vector<mesnar_subdevice> subdevices;
};

// Works only for a device that attach has entered in devices_; at() throws for another. A count of
// 2 with extra_subdevices 1 makes three subdevices, and subdevice_count then says 3. A second call
// for the same device gets -16, as a resize could move the array the driver already points to.
int allocate_subdevices(mesnar_device* device, int count) {
    k().log("mesnar_alloc_subdevices(" + std::to_string(count) + ")");
    if (k().next_call_fails("mesnar_alloc_subdevices"))
        return -12;
    if (count <= 0)
        return -22;
    auto& storage = *framework().devices_.at(device);
    if (!storage.subdevices.empty())
        return -16;
    storage.subdevices.resize(static_cast<size_t>(count) + framework().extra_subdevices);
    for (size_t j = 0; j < storage.subdevices.size(); ++j) {
        storage.subdevices[j].device = device;
        storage.subdevices[j].index = static_cast<uint32_t>(j);
        storage.subdevices[j].type = type_not_set;
    }
    device->subdevice_count = static_cast<int32_t>(storage.subdevices.size());
    device->subdevices = storage.subdevices.data();
    return 0;
}

mesnar_framework::mesnar_framework(kernel& host) : host_(host) {
    // Checked before anything is exported, so a refused second framework leaves the host as it
    // was.
    if (current_framework)
        throw std::logic_error("only one simulated framework runs at a time");
    current_framework = this;
    // Made in low memory because the module loader gives a data symbol's own address, with no
    // stub, and 32-bit references have to reach it.
    auto* ports = host.low_memory().make<resource>();
    ports->end = io_port_space - 1;
    ports->name = "I/O ports";
    host.add_export("ioport_resource", ports, export_kind::data);
    host.add_export("__release_region", address_of(release_ports), export_kind::function);
    host.add_export("_dev_warn", address_of(device_warning), export_kind::function);
    const std::pair<const char*, const void*> core[] = {
        {"mesnar_driver_register", address_of(register_driver)},
        {"mesnar_driver_unregister", address_of(unregister_driver)},
        {"mesnar_alloc_subdevices", address_of(allocate_subdevices)},
        {"__mesnar_request_region", address_of(request_device_region)},
    };
    // The owner name is what the destructor passes to remove_exports_of to take these out again.
    for (const auto& [name, address] : core)
        host.add_export(name, address, export_kind::function, "mesnar");
    host.add_export("subdev_ppidio_init", address_of(ppi_init), export_kind::function,
                    "mesnar_ppidio");
    host.add_export("subdev_ppidio_regbase", address_of(ppi_base), export_kind::function,
                    "mesnar_ppidio");
    // The module loader refuses a module whose depends list names something that is not in this
    // set.
    host.loaded_modules.insert({"mesnar", "mesnar_ppidio"});
}

mesnar_framework::~mesnar_framework() {
    host_.loaded_modules.erase("mesnar_ppidio");
    host_.loaded_modules.erase("mesnar");
    host_.remove_exports_of("mesnar_ppidio");
    host_.remove_exports_of("mesnar");
    current_framework = nullptr;
}

mesnar_framework& mesnar_framework::current() {
    if (!current_framework)
        throw std::logic_error("no simulated mesnar framework is loaded");
    return *current_framework;
}

attach_outcome mesnar_framework::attach(const std::string& driver_name,
                                        const std::vector<int32_t>& options) {
    mesnar_driver* driver = nullptr;
    for (mesnar_driver* known : drivers)
        if (driver_name == known->driver_name)
            driver = known;
    if (!driver)
        return {-19, nullptr};
    auto storage = std::make_unique<device_storage>();
    storage->tag.name = "mesnar" + std::to_string(devices_.size());
    storage->board_name = driver_name;
    mesnar_device* device = &storage->record;
    device->system_device = reinterpret_cast<::device*>(&storage->tag);
    device->driver = driver;
    device->board_name = storage->board_name.c_str();
    // The entry must exist before the driver's attach runs, because mesnar_alloc_subdevices looks
    // the device up here. Moving the unique_ptr does not move the storage, so `device` stays
    // valid.
    devices_[device] = std::move(storage);

    attach_config configuration{};
    std::strncpy(configuration.board_name, driver_name.c_str(), attach_board_name_size - 1);
    // Options beyond attach_option_count are dropped, and those not given stay 0.
    for (size_t i = 0; i < options.size() && i < attach_option_count; ++i)
        configuration.options[i] = options[i];
    const int result = driver->attach(device, &configuration);
    if (result != 0) {
        // The driver's detach runs even when its attach stopped halfway, so it has to cope with a
        // device that has no subdevices or ports yet.
        detach(device);
        return {result, nullptr};
    }
    return {0, device};
}

// The order matters: the driver cleans up while its subdevices still stand, then their chips go,
// and erasing the devices_ entry last frees the record itself. The pointer is dead afterwards.
void mesnar_framework::detach(mesnar_device* device) {
    device->driver->detach(device);
    for (int j = 0; j < device->subdevice_count; ++j)
        if (const auto* chip = static_cast<const ppi_chip*>(device->subdevices[j].private_data))
            if (device->subdevices[j].type == subdevice_digital_io)
                chips_.erase(chip->base);
    devices_.erase(device);
}

int mesnar_framework::request_region(uint64_t start, uint64_t length, const std::string& owner) {
    // Comparing with the room left avoids a sum that could overflow: start 0xfffe leaves 2 ports,
    // so length 4 is refused.
    if (length == 0 || start >= io_port_space || length > io_port_space - start)
        return -16;
    // Reserved regions never overlap, so only the two neighbours can clash. With 0x300+8 reserved,
    // a request for 0x304+4 is refused because the region before it ends at 0x308, while 0x308+4
    // fits.
    const auto next = regions_.lower_bound(start);
    if (next != regions_.end() && next->first < start + length)
        return -16;
    if (next != regions_.begin() && std::prev(next)->first + std::prev(next)->second.length > start)
        return -16;
    regions_[start] = {length, owner};
    return 0;
}

void mesnar_framework::release_region(uint64_t start, uint64_t length) {
    const auto found = regions_.find(start);
    // Only the exact start and length of a reservation release it; part of a region is a violation
    // and leaves the table unchanged.
    if (found == regions_.end() || found->second.length != length) {
        host_.violation("release of ports " + hex(start) + "+" + std::to_string(length) +
                        " that were never reserved");
        return;
    }
    regions_.erase(found);
}

void mesnar_framework::port_out(uint64_t port, uint8_t value) {
    // upper_bound finds the first chip based above the port, so the one before it is the only
    // candidate. Reaching begin() means that no chip starts at or below the port.
    const auto chip = chips_.upper_bound(port);
    if (chip == chips_.begin() || port >= std::prev(chip)->first + ppi_port_count) {
        host_.violation("port write to " + hex(port) + " outside every PPI");
        return;
    }
    ppi_chip& c = std::prev(chip)->second;
    c.ports_accessed.insert(port);
    if (port == c.base + 3)
        c.control = value;
}

// Port data is not modelled: a read within a chip gives 0, one outside gives 0xff.
uint8_t mesnar_framework::port_in(uint64_t port) {
    const auto chip = chips_.upper_bound(port);
    if (chip == chips_.begin() || port >= std::prev(chip)->first + ppi_port_count) {
        host_.violation("port read of " + hex(port) + " outside every PPI");
        return 0xff;
    }
    std::prev(chip)->second.ports_accessed.insert(port);
    return 0;
}

int mesnar_framework::set_up_chip(mesnar_device*, mesnar_subdevice* subdevice, uint64_t base) {
    // The lookup goes by the region's start, so base must be where a reservation begins: with
    // 0x300+8 reserved, a chip at 0x304 is refused.
    const auto region = regions_.find(base);
    if (region == regions_.end() || region->second.length < ppi_port_count) {
        host_.violation("PPI set up at " + hex(base) + " without its ports reserved");
        return -16;
    }
    // The chip needs its entry and base before the port accesses below, since port_out and port_in
    // search chips_. Map entries do not move, so the pointer put in private_data holds until
    // detach erases the chip.
    ppi_chip& chip = chips_[base];
    chip.base = base;
    // Mode 0 with every port an input, then read the three ports' state.
    port_out(base + 3, 0x9b);
    for (uint64_t port = base; port < base + 3; ++port)
        port_in(port);
    subdevice->type = subdevice_digital_io;
    subdevice->channel_count = 24;
    subdevice->private_data = &chip;
    return 0;
}

} // namespace simkernel
