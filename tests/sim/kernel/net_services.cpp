// The simulated kernel's network, lock, per-processor memory and parameter services.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/sim/kernel/sim_kernel.h"

namespace simkernel {
namespace {

kernel& k() {
    return kernel::current();
}

std::string pointer_name(const void* p) {
    char text[24];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string device_name(const net_device* device) {
    return device->name;
}

void require_configuration_lock(const char* service) {
    if (k().rtnl_depth != 1)
        k().violation(std::string(service) + " without the configuration lock");
}

// Locks.
void down_write_service(rw_semaphore* semaphore) {
    if (semaphore != k().pernet_ops_rwsem())
        k().violation("down_write of an unknown semaphore");
    if (k().pernet_held)
        k().violation("down_write of a semaphore already held for writing");
    if (k().rtnl_depth > 0)
        k().violation("pernet_ops_rwsem taken inside the configuration lock");
    k().pernet_held = true;
    k().log("down_write(pernet_ops_rwsem)");
}

void up_write_service(rw_semaphore* semaphore) {
    if (semaphore != k().pernet_ops_rwsem() || !k().pernet_held)
        k().violation("up_write of a semaphore not held");
    k().pernet_held = false;
    k().log("up_write(pernet_ops_rwsem)");
}

void rtnl_lock_service() {
    if (k().rtnl_depth != 0)
        k().violation("rtnl_lock taken twice");
    ++k().rtnl_depth;
    k().log("rtnl_lock");
}

void rtnl_unlock_service() {
    if (k().rtnl_depth != 1)
        k().violation("rtnl_unlock without the lock");
    --k().rtnl_depth;
    k().log("rtnl_unlock");
}

// Link kinds.
int link_register(rtnl_link_ops* kind) {
    require_configuration_lock("__rtnl_link_register");
    k().log(std::string("__rtnl_link_register(") + kind->kind + ")");
    if (k().next_call_fails("__rtnl_link_register"))
        return -EBUSY;
    for (rtnl_link_ops* known : k().link_kinds)
        if (std::strcmp(known->kind, kind->kind) == 0)
            return -EEXIST;
    k().link_kinds.push_back(kind);
    return 0;
}

void link_unregister_locked(rtnl_link_ops* kind) {
    require_configuration_lock("__rtnl_link_unregister");
    k().log(std::string("__rtnl_link_unregister(") + kind->kind + ")");
    for (net_device* device : k().registered_devices())
        if (device->link_kind == kind)
            k().unregister_device(device);
    std::erase(k().link_kinds, kind);
}

void link_unregister(rtnl_link_ops* kind) {
    k().log(std::string("rtnl_link_unregister(") + kind->kind + ")");
    down_write_service(k().pernet_ops_rwsem());
    rtnl_lock_service();
    link_unregister_locked(kind);
    rtnl_unlock_service();
    up_write_service(k().pernet_ops_rwsem());
}

// Devices.
net_device* allocate_device(int private_size, const char* name_template, uint8_t name_assignment,
                            void (*setup)(net_device*), unsigned int transmit_queues,
                            unsigned int receive_queues) {
    k().log("alloc_netdev_mqs(" + std::to_string(private_size) + "," + name_template + "," +
            std::to_string(name_assignment) + "," + std::to_string(transmit_queues) + "," +
            std::to_string(receive_queues) + ")");
    if (k().next_call_fails("alloc_netdev_mqs"))
        return nullptr;
    if (std::strlen(name_template) >= interface_name_size || private_size != 0)
        k().violation("alloc_netdev_mqs with a name or private area it cannot hold");
    auto* device = static_cast<net_device*>(std::calloc(1, sizeof(net_device)));
    std::strncpy(device->name, name_template, interface_name_size - 1);
    device->name_assignment = name_assignment;
    k().devices[device] = {false, transmit_queues, receive_queues};
    setup(device);
    return device;
}

// The first free number for a "name%d" template among the registered devices.
std::string resolve_name(const std::string& name_template) {
    const size_t marker = name_template.find("%d");
    if (marker == std::string::npos)
        return name_template;
    for (unsigned n = 0;; ++n) {
        std::string name = name_template;
        name.replace(marker, 2, std::to_string(n));
        if (!k().device_named(name))
            return name;
    }
}

int register_device(net_device* device) {
    require_configuration_lock("register_netdevice");
    const auto entry = k().devices.find(device);
    if (entry == k().devices.end() || entry->second.registered) {
        k().violation("register_netdevice of a device that is not allocated and unregistered");
        return -EINVAL;
    }
    const std::string name = resolve_name(device->name);
    k().log("register_netdevice(" + name + ")");
    if (k().next_call_fails("register_netdevice"))
        return -EBUSY;
    if (device->device_ops && device->device_ops->init) {
        if (const int result = device->device_ops->init(device); result != 0)
            return result;
    }
    std::strncpy(device->name, name.c_str(), interface_name_size - 1);
    entry->second.registered = true;
    return 0;
}

void free_device(net_device* device) {
    const auto entry = k().devices.find(device);
    if (entry == k().devices.end() || entry->second.registered) {
        k().violation("free_netdev of a device that is not allocated or still registered");
        return;
    }
    k().log("free_netdev(" + device_name(device) + ")");
    k().devices.erase(entry);
    std::free(device);
}

void ethernet_defaults(net_device* device) {
    device->hardware_type = 1;
    device->mtu = 1500;
    device->min_mtu = 68;
    device->max_mtu = 1500;
    device->address_length = ethernet_address_length;
    device->flags = interface_broadcast | interface_multicast;
    std::memset(device->broadcast_address, 0xff, ethernet_address_length);
    k().log("ether_setup");
}

void set_device_address(net_device* device, unsigned int offset, const void* address,
                        size_t length) {
    if (offset + length > device->address_length || offset + length > hardware_address_capacity)
        k().violation("dev_addr_mod beyond the device's address");
    else
        std::memcpy(device->address + offset, address, length);
    k().log("dev_addr_mod(" + std::to_string(offset) + "," + std::to_string(length) + ")");
}

void carrier_on(net_device* device) {
    device->carrier_on = 1;
    k().log("netif_carrier_on(" + device_name(device) + ")");
}

void carrier_off(net_device* device) {
    device->carrier_on = 0;
    k().log("netif_carrier_off(" + device_name(device) + ")");
}

bool valid_unicast(const uint8_t* address) {
    uint8_t any = 0;
    for (size_t i = 0; i < ethernet_address_length; ++i)
        any |= address[i];
    return any != 0 && !(address[0] & 0x01);
}

int set_mac_address(net_device* device, void* socket_address) {
    const uint8_t* address = static_cast<const uint8_t*>(socket_address) + 2; // after the family
    if (!valid_unicast(address))
        return -EADDRNOTAVAIL;
    std::memcpy(device->address, address, ethernet_address_length);
    return 0;
}

int validate_address(net_device* device) {
    return valid_unicast(device->address) ? 0 : -EADDRNOTAVAIL;
}

int timestamp_information(net_device*, ethtool_ts_info*) {
    return 0;
}

void read_counters(net_device* device, uint64_t* packets, uint64_t* bytes) {
    uint64_t total_packets = 0, total_bytes = 0;
    simulated_cpus& cpus = k().cpus();
    for (unsigned cpu = 0; cpu < cpus.count(); ++cpu) {
        const per_cpu_counters* counters = cpus.on(cpu, device->counters);
        total_packets += __atomic_load_n(&counters->packets, __ATOMIC_RELAXED);
        total_bytes += __atomic_load_n(&counters->bytes, __ATOMIC_RELAXED);
    }
    *packets = total_packets;
    *bytes = total_bytes;
}

// Frames: counted per thread, never logged, so that transmit paths share nothing.
sim_frame* as_sim_frame(frame* f) {
    return reinterpret_cast<sim_frame*>(f);
}

void timestamp_hook(frame*) {
    ++this_thread_transmit_counters().timestamp_hooks;
}

void software_timestamp(frame* sent, void*) {
    transmit_counters& counters = this_thread_transmit_counters();
    ++counters.software_timestamps;
    if (!(sent->shared_info->transmit_flags & transmit_software_timestamp))
        ++counters.unrequested_timestamps;
}

void free_frame(frame* used) {
    transmit_counters& counters = this_thread_transmit_counters();
    if (as_sim_frame(used)->frees++ != 0)
        ++counters.double_frees;
    ++counters.frees;
}

// Per-processor memory.
void* allocate_per_cpu(size_t size, size_t alignment, uint32_t flags) {
    k().log("__alloc_percpu_gfp(" + std::to_string(size) + "," + std::to_string(alignment) + "," +
            std::to_string(flags) + ")");
    if (k().next_call_fails("__alloc_percpu_gfp"))
        return nullptr;
    return k().cpus().allocate(size, alignment);
}

void free_per_cpu(void* pointer) {
    k().log("free_percpu");
    if (pointer && !k().cpus().release(pointer))
        k().violation("free_percpu of " + pointer_name(pointer) + ", which is not allocated");
}

// Parameters of type int.
int set_int_parameter(const char* value, const kernel_param* parameter) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 0);
    if (end == value || *end != 0 || errno != 0 || number < INT32_MIN || number > INT32_MAX)
        return -EINVAL;
    *static_cast<int*>(parameter->argument) = static_cast<int>(number);
    return 0;
}

int get_int_parameter(char* buffer, const kernel_param* parameter) {
    return std::sprintf(buffer, "%d\n", *static_cast<int*>(parameter->argument));
}

template <typename F> const void* address_of(F* function) {
    return reinterpret_cast<const void*>(function);
}

} // namespace

void kernel::unregister_device(net_device* device) {
    require_configuration_lock("unregistering a device");
    log("unregister(" + device_name(device) + ")");
    if (device->device_ops && device->device_ops->uninit)
        device->device_ops->uninit(device);
    devices[device].registered = false;
    if (device->host_frees_after_unregister) {
        devices.erase(device);
        std::free(device);
    }
}

int kernel::create_link(const std::string& kind_name, netlink_attribute* attributes[]) {
    rtnl_lock_service();
    int result = -EOPNOTSUPP;
    for (rtnl_link_ops* kind : link_kinds) {
        if (kind_name != kind->kind)
            continue;
        result = kind->validate ? kind->validate(attributes, nullptr, nullptr) : 0;
        if (result != 0)
            break;
        net_device* device =
            allocate_device(static_cast<int>(kind->private_size), (kind_name + "%d").c_str(),
                            name_assigned_enumerated, kind->setup, 1, 1);
        if (!device) {
            result = -ENOMEM;
            break;
        }
        device->link_kind = kind;
        result = register_device(device);
        if (result != 0)
            free_device(device);
        break;
    }
    rtnl_unlock_service();
    return result;
}

void register_network_services(kernel& k) {
    k.pernet_ops_rwsem_ = k.low_memory().make<rw_semaphore>();
    auto* int_operations = k.low_memory().make<kernel_param_ops>();
    int_operations->set = set_int_parameter;
    int_operations->get = get_int_parameter;

    const std::pair<const char*, const void*> functions[] = {
        {"down_write", address_of(down_write_service)},
        {"up_write", address_of(up_write_service)},
        {"rtnl_lock", address_of(rtnl_lock_service)},
        {"rtnl_unlock", address_of(rtnl_unlock_service)},
        {"__rtnl_link_register", address_of(link_register)},
        {"__rtnl_link_unregister", address_of(link_unregister_locked)},
        {"rtnl_link_unregister", address_of(link_unregister)},
        {"alloc_netdev_mqs", address_of(allocate_device)},
        {"register_netdevice", address_of(register_device)},
        {"free_netdev", address_of(free_device)},
        {"ether_setup", address_of(ethernet_defaults)},
        {"dev_addr_mod", address_of(set_device_address)},
        {"netif_carrier_on", address_of(carrier_on)},
        {"netif_carrier_off", address_of(carrier_off)},
        {"eth_mac_addr", address_of(set_mac_address)},
        {"eth_validate_addr", address_of(validate_address)},
        {"ethtool_op_get_ts_info", address_of(timestamp_information)},
        {"dev_lstats_read", address_of(read_counters)},
        {"skb_clone_tx_timestamp", address_of(timestamp_hook)},
        {"skb_tstamp_tx", address_of(software_timestamp)},
        {"consume_skb", address_of(free_frame)},
        {"__alloc_percpu_gfp", address_of(allocate_per_cpu)},
        {"free_percpu", address_of(free_per_cpu)},
    };
    for (const auto& [name, address] : functions)
        k.add_export(name, address, export_kind::function);
    k.add_export("pernet_ops_rwsem", k.pernet_ops_rwsem_, export_kind::data);
    k.add_export("param_ops_int", int_operations, export_kind::data);
}

} // namespace simkernel
