// A simulated mesnar framework for the ppidio tests: its core module (driver list, devices
// with their subdevice arrays, I/O-region requests) and its PPI subdevice module (one
// simulated PPI chip per set-up base), loaded into the simulated kernel as the modules that
// ppidio.ko depends on. The kernel's I/O-port region table refuses overlapping ranges and
// bases outside the 64 Ki-port space.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/host/mesnar.h"
#include "tests/sim/kernel/sim_kernel.h"

namespace simkernel {

inline constexpr uint64_t io_port_space = 0x10000;

struct port_region {
    uint64_t length;
    std::string owner;
};

// A PPI chip at `base`: records every port access it sees.
struct ppi_chip {
    uint64_t base;
    std::set<uint64_t> ports_accessed;
    uint8_t control = 0;
};

struct attach_outcome {
    int result;
    mesnar_device* device; // null when the attach failed
};

class mesnar_framework {
  public:
    explicit mesnar_framework(kernel& host); // loads both framework modules
    ~mesnar_framework();
    static mesnar_framework& current();

    // Attaches a device with `driver` as a user's configuration request would. On failure the
    // framework calls the driver's detach and frees the device.
    attach_outcome attach(const std::string& driver, const std::vector<int32_t>& options);
    void detach(mesnar_device* device);

    // The I/O-port region table of the kernel.
    int request_region(uint64_t start, uint64_t length, const std::string& owner);
    void release_region(uint64_t start, uint64_t length);
    const std::map<uint64_t, port_region>& regions() const { return regions_; }

    // Port I/O as the PPI module does it; an access outside every chip is a violation.
    void port_out(uint64_t port, uint8_t value);
    uint8_t port_in(uint64_t port);
    const std::map<uint64_t, ppi_chip>& chips() const { return chips_; }
    int set_up_chip(mesnar_device* device, mesnar_subdevice* subdevice, uint64_t base);

    std::vector<mesnar_driver*> drivers;
    unsigned extra_subdevices = 0; // reported beyond those asked for
    int registration_error = 0;    // when not 0, what every driver registration answers
    size_t live_devices() const { return devices_.size(); }

  private:
    kernel& host_;
    std::map<uint64_t, port_region> regions_;
    std::map<uint64_t, ppi_chip> chips_;
    struct device_storage;
    std::map<mesnar_device*, std::unique_ptr<device_storage>> devices_;
    friend int allocate_subdevices(mesnar_device*, int);
};

} // namespace simkernel
