// Dummy network devices: Ethernet-like devices of the link kind "dummy" that count every frame
// handed to them for transmission on the sending processor, free it, and never receive.
#include <cstddef>
#include <cstdint>

#include "modules/host/kernel_services.h"
#include "modules/host/module_macros.h"
#include "modules/host/net_device.h"
#include "modules/host/per_cpu.h"

// Module symbols are local: only init_module, cleanup_module and __this_module are global.
// The labels keep C++ from decorating the names of local data.
static int numdummies asm("numdummies") = 1;

// The lock-class identity of every dummy device's transmit busy lock; only its address counts.
static lock_class_key qdisc_tx_busylock_key[0] asm("qdisc_tx_busylock_key");

// What a device that never touches frame data can claim to offload.
static constexpr uint64_t dummy_features =
    feature_scatter_gather | feature_any_checksum | feature_high_dma | feature_fragment_list |
    feature_lockless_transmit | feature_all_segmentation | feature_segmentation_encapsulated |
    feature_segmentation_fragment_list | feature_segmentation_udp;
static_assert(dummy_features == 0x64FDD1069);

extern "C" {

static void set_multicast_list(net_device*) {
    // There are no address filters to program.
}

static void dummy_get_stats64(net_device* device, link_stats64* statistics) {
    dev_lstats_read(device, &statistics->transmit_packets, &statistics->transmit_bytes);
}

static int dummy_xmit(frame* sent, net_device* device) {
    // Each processor adds only to its own counters, so plain additions suffice.
    per_cpu_counters* counters = this_cpu_pointer(device->counters);
    counters->bytes += sent->length;
    counters->packets += 1;

    skb_clone_tx_timestamp(sent);
    if (sent->shared_info->transmit_flags & transmit_software_timestamp)
        skb_tstamp_tx(sent, nullptr);
    consume_skb(sent);
    return 0;
}

static int dummy_dev_init(net_device* device) {
    device->counters = static_cast<per_cpu_counters*>(
        __alloc_percpu_gfp(sizeof(per_cpu_counters), alignof(per_cpu_counters), allocation_kernel));
    if (device->counters == nullptr)
        return -12;
    device->transmit_busylock_class = qdisc_tx_busylock_key;
    return 0;
}

static void dummy_dev_uninit(net_device* device) {
    free_percpu(device->counters);
}

static int dummy_change_carrier(net_device* device, bool on) {
    if (on)
        netif_carrier_on(device);
    else
        netif_carrier_off(device);
    return 0;
}

static const net_device_ops dummy_netdev_ops asm("dummy_netdev_ops") = {
    .init = dummy_dev_init,
    .uninit = dummy_dev_uninit,
    .slots_2_3 = {},
    .start_xmit = dummy_xmit,
    .slots_5_7 = {},
    .set_rx_mode = set_multicast_list,
    .set_mac_address = eth_mac_addr,
    .validate_address = eth_validate_addr,
    .slots_11_19 = {},
    .get_stats64 = dummy_get_stats64,
    .slots_21_59 = {},
    .change_carrier = dummy_change_carrier,
    .slots_61_78 = {},
};

static void dummy_get_drvinfo(net_device*, ethtool_drvinfo* information) {
    strscpy(information->driver, "dummy", 6);
}

static const ethtool_ops dummy_ethtool_ops asm("dummy_ethtool_ops") = {
    .capabilities = 0,
    .reserved = 0,
    .get_drvinfo = dummy_get_drvinfo,
    .slots_2_4 = {},
    .get_ts_info = ethtool_op_get_ts_info,
    .slots_6_39 = {},
};

static void dummy_setup(net_device* device) {
    ether_setup(device);

    device->flags |= interface_no_arp;
    device->flags &= ~interface_multicast;
    device->private_flags |= private_live_address_change | private_no_queue;
    device->device_ops = &dummy_netdev_ops;
    device->query_ops = &dummy_ethtool_ops;
    device->host_frees_after_unregister = 1;

    const uint64_t features = device->features | dummy_features;
    device->offered_features |= features;
    device->encapsulation_features |= features;
    device->features = features;

    uint8_t address[ethernet_address_length];
    get_random_bytes(address, sizeof address);
    address[0] &= ~0x01; // not a group address
    address[0] |= 0x02;  // locally administered
    dev_addr_mod(device, 0, address, sizeof address);

    device->address_assignment = address_assigned_random;
    device->min_mtu = 0;
    device->max_mtu = 0;
}

static int dummy_validate(netlink_attribute* attributes[], netlink_attribute**, netlink_ext_ack*) {
    const netlink_attribute* address = attributes[link_attribute_address];
    if (address == nullptr)
        return 0;
    if (address->length != sizeof(netlink_attribute) + ethernet_address_length)
        return -22;
    // A group address or all zeros cannot name one device.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(address + 1);
    if (bytes[0] & 0x01)
        return -99;
    uint8_t any = 0;
    for (size_t i = 0; i < ethernet_address_length; ++i)
        any |= bytes[i];
    return any == 0 ? -99 : 0;
}

MODULE_READ_MOSTLY static rtnl_link_ops dummy_link_ops asm("dummy_link_ops") = {
    .list = {},
    .kind = "dummy",
    .private_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
    .slots_6_23 = {},
};

MODULE_INIT_TEXT static int dummy_init_module() {
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int result = __rtnl_link_register(&dummy_link_ops);
    if (result >= 0) {
        result = 0;
        for (int i = 0; i < numdummies && result == 0; ++i) {
            net_device* device =
                alloc_netdev_mqs(0, "dummy%d", name_assigned_enumerated, dummy_setup, 1, 1);
            if (device == nullptr) {
                result = -12;
            } else {
                device->link_kind = &dummy_link_ops;
                result = register_netdevice(device);
                if (result < 0)
                    free_netdev(device);
                else
                    result = 0;
            }
            cond_resched();
        }
        if (result < 0)
            __rtnl_link_unregister(&dummy_link_ops);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return result;
}

MODULE_EXIT_TEXT static void dummy_cleanup_module() {
    rtnl_link_unregister(&dummy_link_ops);
}

} // extern "C"

MODULE_INIT(dummy_init_module);
MODULE_EXIT(dummy_cleanup_module);

MODULE_ALIAS("rtnl-link-dummy");
MODULE_PARAM_INT(numdummies, 0, "Number of dummy pseudo devices");
