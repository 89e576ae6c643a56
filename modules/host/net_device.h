// The host kernel's network-device records as modules see them. Fields are named by their
// role; the host owns the records and their layout (pinned by the export checksums).
#pragma once

#include <cstddef>
#include <cstdint>

struct net_device;
struct frame;
struct net_device_ops;
struct ethtool_ops;
struct rtnl_link_ops;

// A lock-class identity: only its address matters, so it has no contents.
struct lock_class_key {};

// Interface flags (net_device::flags).
inline constexpr uint32_t interface_broadcast = 0x2;
inline constexpr uint32_t interface_no_arp = 0x80;
inline constexpr uint32_t interface_multicast = 0x1000;

// Private flags (net_device::private_flags).
inline constexpr uint64_t private_live_address_change = 0x8000; // address may change while up
inline constexpr uint64_t private_no_queue = 0x80000;           // transmit needs no queue

// Feature bits (net_device::features and the two feature words after it).
inline constexpr uint64_t feature_scatter_gather = 1ull << 0;
inline constexpr uint64_t feature_any_checksum = 1ull << 3;
inline constexpr uint64_t feature_high_dma = 1ull << 5;
inline constexpr uint64_t feature_fragment_list = 1ull << 6;
inline constexpr uint64_t feature_lockless_transmit = 1ull << 12;
inline constexpr uint64_t feature_all_segmentation = 0x0fdd0000; // every segmentation offload
inline constexpr uint64_t feature_segmentation_encapsulated = 1ull << 30;
inline constexpr uint64_t feature_segmentation_fragment_list = 1ull << 33;
inline constexpr uint64_t feature_segmentation_udp = 1ull << 34;

// How a device's name and address were chosen.
inline constexpr uint8_t name_assigned_enumerated = 1; // from a "name%d" template
inline constexpr uint8_t address_assigned_random = 1;

inline constexpr size_t interface_name_size = 16;
inline constexpr size_t hardware_address_capacity = 32;
inline constexpr size_t ethernet_address_length = 6;

// Per-processor transmit counters of one device, summed by dev_lstats_read.
struct alignas(16) per_cpu_counters {
    uint64_t packets;
    uint64_t bytes;
};
static_assert(sizeof(per_cpu_counters) == 16 && alignof(per_cpu_counters) == 16);

struct net_device {
    char name[interface_name_size]; // a "name%d" template until the device registers
    uint32_t flags;
    uint32_t mtu;
    uint64_t private_flags;
    uint64_t features;
    uint64_t offered_features;       // features the user may switch
    uint64_t encapsulation_features; // features kept for encapsulated frames
    const net_device_ops* device_ops;
    const ethtool_ops* query_ops;
    const rtnl_link_ops* link_kind;
    per_cpu_counters* counters; // a per-processor pointer: add this_cpu_off to reach it
    lock_class_key* transmit_busylock_class;
    uint32_t min_mtu; // the two MTU limits; 0 and 0 mean no limit
    uint32_t max_mtu;
    uint8_t host_frees_after_unregister;
    uint8_t address_assignment;
    uint8_t address_length;
    uint8_t carrier_on;
    uint8_t name_assignment;
    uint8_t registration_state; // host's
    uint16_t hardware_type;
    uint8_t address[hardware_address_capacity];
    uint8_t broadcast_address[hardware_address_capacity];
    uint64_t host_fields[8];
};
static_assert(offsetof(net_device, flags) == 0x10);
static_assert(offsetof(net_device, mtu) == 0x14);
static_assert(offsetof(net_device, private_flags) == 0x18);
static_assert(offsetof(net_device, features) == 0x20);
static_assert(offsetof(net_device, offered_features) == 0x28);
static_assert(offsetof(net_device, encapsulation_features) == 0x30);
static_assert(offsetof(net_device, device_ops) == 0x38);
static_assert(offsetof(net_device, query_ops) == 0x40);
static_assert(offsetof(net_device, link_kind) == 0x48);
static_assert(offsetof(net_device, counters) == 0x50);
static_assert(offsetof(net_device, transmit_busylock_class) == 0x58);
static_assert(offsetof(net_device, min_mtu) == 0x60);
static_assert(offsetof(net_device, max_mtu) == 0x64);
static_assert(offsetof(net_device, host_frees_after_unregister) == 0x68);
static_assert(offsetof(net_device, address_assignment) == 0x69);
static_assert(offsetof(net_device, address_length) == 0x6a);
static_assert(offsetof(net_device, carrier_on) == 0x6b);
static_assert(offsetof(net_device, name_assignment) == 0x6c);
static_assert(offsetof(net_device, hardware_type) == 0x6e);
static_assert(offsetof(net_device, address) == 0x70);
static_assert(offsetof(net_device, broadcast_address) == 0x90);
static_assert(sizeof(net_device) == 0xf0);

// 64-bit interface statistics; a device fills what it counts.
struct link_stats64 {
    uint64_t receive_packets;
    uint64_t transmit_packets;
    uint64_t receive_bytes;
    uint64_t transmit_bytes;
    uint64_t other[20];
};
static_assert(offsetof(link_stats64, transmit_packets) == 0x08);
static_assert(offsetof(link_stats64, transmit_bytes) == 0x18);
static_assert(sizeof(link_stats64) == 0xc0);

// Flags of frame_shared_info::transmit_flags.
inline constexpr uint8_t transmit_hardware_timestamp = 0x01;
inline constexpr uint8_t transmit_software_timestamp = 0x02;

struct frame_shared_info {
    uint8_t flags;
    uint8_t meta_length;
    uint8_t fragment_count;
    uint8_t transmit_flags;
    uint32_t reserved;
};
static_assert(offsetof(frame_shared_info, transmit_flags) == 3);

// A network frame (the host's socket buffer).
struct frame {
    frame* next;
    frame* previous;
    net_device* device;
    uint8_t* data;
    uint32_t length;
    uint32_t data_length;
    frame_shared_info* shared_info;
};
static_assert(offsetof(frame, length) == 0x20);
static_assert(offsetof(frame, shared_info) == 0x28);
static_assert(sizeof(frame) == 0x30);

// A netlink attribute: a 4-byte header, then the payload.
struct netlink_attribute {
    uint16_t length; // header plus payload
    uint16_t type;
};
static_assert(sizeof(netlink_attribute) == 4);
inline constexpr unsigned link_attribute_address = 1; // link-layer address

struct netlink_ext_ack;
struct ethtool_ts_info;

// The device operations, 79 slots in the host's order; unused slots are null.
struct net_device_ops {
    int (*init)(net_device* device);        // 0: while the device registers
    void (*uninit)(net_device* device);     // 1: while it unregisters
    const void* slots_2_3[2];               // open, stop
    int (*start_xmit)(frame*, net_device*); // 4: 0 when the frame was consumed
    const void* slots_5_7[3];
    void (*set_rx_mode)(net_device* device);                   // 8
    int (*set_mac_address)(net_device* device, void* address); // 9
    int (*validate_address)(net_device* device);               // 10
    const void* slots_11_19[9];
    void (*get_stats64)(net_device* device, link_stats64* statistics); // 20
    const void* slots_21_59[39];
    int (*change_carrier)(net_device* device, bool on); // 60
    const void* slots_61_78[18];
};
static_assert(offsetof(net_device_ops, start_xmit) == 4 * 8);
static_assert(offsetof(net_device_ops, set_rx_mode) == 8 * 8);
static_assert(offsetof(net_device_ops, set_mac_address) == 9 * 8);
static_assert(offsetof(net_device_ops, validate_address) == 10 * 8);
static_assert(offsetof(net_device_ops, get_stats64) == 20 * 8);
static_assert(offsetof(net_device_ops, change_carrier) == 60 * 8);
static_assert(sizeof(net_device_ops) == 79 * 8);

struct ethtool_drvinfo {
    uint32_t command;
    char driver[32];
    char version[32];
    char firmware_version[32];
    char bus_info[32];
    uint8_t host_fields[60];
};
static_assert(offsetof(ethtool_drvinfo, driver) == 4);
static_assert(sizeof(ethtool_drvinfo) == 0xc0);

// The device-query operations.
struct ethtool_ops {
    uint32_t capabilities;
    uint32_t reserved;
    void (*get_drvinfo)(net_device* device, ethtool_drvinfo* information);
    const void* slots_2_4[3];
    int (*get_ts_info)(net_device* device, ethtool_ts_info* information);
    const void* slots_6_39[34];
};
static_assert(offsetof(ethtool_ops, get_drvinfo) == 0x08);
static_assert(offsetof(ethtool_ops, get_ts_info) == 0x28);
static_assert(sizeof(ethtool_ops) == 0x140);

// A link kind, created and deleted through the link-configuration interface.
struct rtnl_link_ops {
    rtnl_link_ops* list[2]; // host's
    const char* kind;
    size_t private_size;
    void (*setup)(net_device* device);
    int (*validate)(netlink_attribute* attributes[], netlink_attribute* data[],
                    netlink_ext_ack* report);
    const void* slots_6_23[18];
};
static_assert(offsetof(rtnl_link_ops, kind) == 0x10);
static_assert(offsetof(rtnl_link_ops, setup) == 0x20);
static_assert(offsetof(rtnl_link_ops, validate) == 0x28);
static_assert(sizeof(rtnl_link_ops) == 0xc0);
