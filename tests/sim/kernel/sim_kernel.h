// A simulated host kernel for module tests: its exported services with a log of the calls
// that configure something, injected failures, and a ledger of what modules own (devices,
// per-processor memory, locks), so that tests can see that nothing is left behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/host/kernel_services.h"
#include "tests/sim/kernel/low_memory.h"
#include "tests/sim/kernel/simulated_cpus.h"

namespace simkernel {

enum class export_kind {
    function, // reached through a stub from module code
    data,     // an object in low memory
    per_cpu,  // an offset into the per-processor area
};

struct kernel_export {
    const void* address;
    export_kind kind;
    std::string owner; // "kernel", or the module that exports it
};

// Counters of the frame services, kept per thread so that transmit paths share no line.
struct alignas(64) transmit_counters {
    uint64_t timestamp_hooks = 0;
    uint64_t software_timestamps = 0;
    uint64_t unrequested_timestamps = 0; // software timestamps of frames that did not ask
    uint64_t frees = 0;
    uint64_t double_frees = 0;
};
transmit_counters& this_thread_transmit_counters();

// A frame as the simulation hands it to a driver, with the host's ledger of its frees.
struct sim_frame {
    frame record{};
    frame_shared_info shared{};
    uint32_t frees = 0;
};

struct device_entry {
    bool registered = false;
    unsigned transmit_queues = 0, receive_queues = 0;
};

class kernel {
  public:
    explicit kernel(unsigned cpu_count = 8);
    ~kernel();
    kernel(const kernel&) = delete;
    kernel& operator=(const kernel&) = delete;
    static kernel& current();

    // Exports, with the checksums of the export table the modules were built against.
    const std::map<std::string, kernel_export>& exports() const { return exports_; }
    void add_export(const std::string& name, const void* address, export_kind kind,
                    const std::string& owner = "kernel");
    void remove_exports_of(const std::string& owner);
    std::optional<uint32_t> checksum(const std::string& name) const;
    void set_checksum(const std::string& name, uint32_t checksum) { checksums_[name] = checksum; }
    const std::string& vermagic() const { return vermagic_; }
    void set_vermagic(std::string text) { vermagic_ = std::move(text); }

    // Names of loaded modules, for "depends".
    std::set<std::string> loaded_modules;

    simulated_cpus& cpus() { return cpus_; }
    const simulated_cpus& cpus() const { return cpus_; }
    low_memory_arena& low_memory() { return low_memory_; }

    // The log of configuring calls, in order.
    void log(const std::string& entry);
    std::vector<std::string> calls() const;
    void clear_calls();
    // A broken rule of the host's services (lock not held, double free, unknown pointer...).
    void violation(const std::string& what);
    std::vector<std::string> violations() const;

    // Makes the n-th call of `service` (counting from 1, from now on) fail.
    void fail_call(const std::string& service, unsigned n);
    bool next_call_fails(const std::string& service);

    // Network state.
    int rtnl_depth = 0;
    bool pernet_held = false;
    std::vector<rtnl_link_ops*> link_kinds;
    std::map<net_device*, device_entry> devices;
    unsigned reschedule_points = 0;
    std::vector<net_device*> registered_devices() const;
    net_device* device_named(const std::string& name) const;

    // The link interface: create a device of `kind` as a user's link request would.
    int create_link(const std::string& kind, netlink_attribute* attributes[]);
    // Unregister (and, when the device asks for it, free) one device; configuration lock held.
    void unregister_device(net_device* device);

    rw_semaphore* pernet_ops_rwsem() const { return pernet_ops_rwsem_; }

  private:
    friend void register_network_services(kernel& k);
    void export_services();

    simulated_cpus cpus_;
    low_memory_arena low_memory_;
    std::map<std::string, kernel_export> exports_;
    std::map<std::string, uint32_t> checksums_;
    std::string vermagic_;
    mutable std::mutex log_mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> violations_;
    std::map<std::string, std::pair<unsigned, unsigned>> failures_; // service: (calls, fail at)
    rw_semaphore* pernet_ops_rwsem_ = nullptr;
};

// The services the framework modules of later tests also use.
void register_network_services(kernel& k);

} // namespace simkernel
