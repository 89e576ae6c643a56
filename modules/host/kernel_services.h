// The host kernel's exported services that modules call, resolved by name at load time.
// Arguments and results are as the host defines them; what a module relies on is noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/host/module_record.h"
#include "modules/host/net_device.h"

struct rw_semaphore {
    uint64_t host_fields[5];
};

// A range of a resource space, such as the I/O ports.
struct resource {
    uint64_t start;
    uint64_t end; // inclusive
    const char* name;
    uint64_t flags;
    uint64_t host_fields[4];
};
static_assert(offsetof(resource, end) == 0x08);
static_assert(sizeof(resource) == 0x40);

// A device of the host's device model; drivers pass it to tag their messages.
struct device;

// Normal kernel allocation: may sleep, may reclaim.
inline constexpr uint32_t allocation_kernel = 0xcc0;

extern "C" {
// Compiler-emitted references: entry tracing, the return thunk, the stack-protector failure.
void __fentry__();
void __x86_return_thunk();
[[noreturn]] void __stack_chk_fail();

// The voluntary preemption point, reached through its static-call trampoline.
int __SCT__cond_resched();

// Locks: the namespace-operations semaphore and the network-configuration lock.
extern rw_semaphore pernet_ops_rwsem;
void down_write(rw_semaphore* semaphore);
void up_write(rw_semaphore* semaphore);
void rtnl_lock();
void rtnl_unlock();

// Link kinds. The double-underscore forms expect the configuration lock to be held.
int __rtnl_link_register(rtnl_link_ops* kind);
void __rtnl_link_unregister(rtnl_link_ops* kind); // also removes the kind's devices
void rtnl_link_unregister(rtnl_link_ops* kind);   // the same, taking the locks itself

// Devices: null on failure; setup has run on the returned device.
net_device* alloc_netdev_mqs(int private_size, const char* name_template, uint8_t name_assignment,
                             void (*setup)(net_device*), unsigned int transmit_queues,
                             unsigned int receive_queues);
int register_netdevice(net_device* device); // 0, or a negative error
void free_netdev(net_device* device);       // for a device that did not register
void ether_setup(net_device* device);
void dev_addr_mod(net_device* device, unsigned int offset, const void* address, size_t length);
void netif_carrier_on(net_device* device);
void netif_carrier_off(net_device* device);
int eth_mac_addr(net_device* device, void* address);
int eth_validate_addr(net_device* device);
int ethtool_op_get_ts_info(net_device* device, ethtool_ts_info* information);
void dev_lstats_read(net_device* device, uint64_t* packets, uint64_t* bytes);

// Frames.
void skb_clone_tx_timestamp(frame* sent);
void skb_tstamp_tx(frame* sent, void* hardware_timestamps);
void consume_skb(frame* used);

// Per-processor memory: the result is a per-processor pointer (zeroed), or null.
void* __alloc_percpu_gfp(size_t size, size_t alignment, uint32_t allocation_flags);
void free_percpu(void* pointer);

void get_random_bytes(void* buffer, size_t length);
long strscpy(char* destination, const char* source, size_t size);

extern const kernel_param_ops param_ops_int;

// I/O port regions: the space of all ports, and giving a reserved range back.
extern resource ioport_resource;
void __release_region(resource* parent, uint64_t start, uint64_t length);

// A warning tagged with the device; the format is the host's printf form.
[[gnu::cold]] void _dev_warn(const device* tagged, const char* format, ...);
}

// The voluntary preemption point, called as the host's static call does.
[[gnu::always_inline]] inline void cond_resched() {
    __SCT__cond_resched();
}
