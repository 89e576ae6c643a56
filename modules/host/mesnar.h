// The mesnar data-acquisition framework as its drivers see it: the driver record, the attach
// configuration, the device and subdevice records, and the services of its core module
// ("mesnar") and of its PPI subdevice module ("mesnar_ppidio"). Layouts are the framework's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/host/kernel_services.h"
#include "modules/host/module_record.h"

struct mesnar_device;
struct mesnar_subdevice;

inline constexpr size_t attach_board_name_size = 20;
inline constexpr size_t attach_option_count = 32;

// What the user gave when attaching a device: a board name and 32 integer options.
struct attach_config {
    char board_name[attach_board_name_size];
    int32_t options[attach_option_count];
};
static_assert(offsetof(attach_config, options) == 20);
static_assert(sizeof(attach_config) == 148);

// A driver, registered with mesnar_driver_register. Nine pointer-sized words.
struct mesnar_driver {
    mesnar_driver* next; // the framework's list
    const char* driver_name;
    module_record* owner;
    int (*attach)(mesnar_device* device, attach_config* configuration);
    void (*detach)(mesnar_device* device);
    int (*auto_attach)(mesnar_device* device, unsigned long context); // optional
    uint64_t board_name_count;                                        // optional board list
    const char* const* board_names;
    uint64_t board_name_stride;
};
static_assert(offsetof(mesnar_driver, attach) == 0x18);
static_assert(offsetof(mesnar_driver, detach) == 0x20);
static_assert(sizeof(mesnar_driver) == 9 * 8);

// Subdevice types; a subdevice of type 0 is not in use. A new subdevice's type means nothing
// until its driver sets it.
inline constexpr uint32_t subdevice_unused = 0;
inline constexpr uint32_t subdevice_digital_io = 5;

struct mesnar_subdevice {
    mesnar_device* device;
    uint32_t index;
    uint32_t type;
    uint32_t channel_count;
    uint32_t flags;
    void* private_data; // the subdevice module's own
    uint64_t framework_fields[10];
};
static_assert(offsetof(mesnar_subdevice, type) == 0x0c);
static_assert(offsetof(mesnar_subdevice, private_data) == 0x18);
static_assert(sizeof(mesnar_subdevice) == 0x70);

struct mesnar_device {
    uint64_t framework_fields_a[4];
    device* system_device; // tags the driver's messages
    const mesnar_driver* driver;
    const char* board_name;
    uint64_t framework_fields_b[3];
    int32_t subdevice_count;
    uint32_t reserved;
    mesnar_subdevice* subdevices; // subdevice_count records, one after another
};
static_assert(offsetof(mesnar_device, system_device) == 0x20);
static_assert(offsetof(mesnar_device, subdevice_count) == 0x50);
static_assert(offsetof(mesnar_device, subdevices) == 0x58);
static_assert(sizeof(mesnar_device) == 0x60);

// A PPI subdevice's port access, called as (device, direction, port, data, base); null picks
// the plain port I/O of the PPI module.
using ppi_port_access = int (*)(mesnar_device*, int, int, int, unsigned long);

inline constexpr unsigned long ppi_port_count = 4; // ports A, B, C and the control register

extern "C" {
int mesnar_driver_register(mesnar_driver* driver);
void mesnar_driver_unregister(mesnar_driver* driver);
// 0 with the device's subdevice count and array set; else a negative error.
int mesnar_alloc_subdevices(mesnar_device* device, int count);
// 0 when the ports were reserved for the device; non-zero when they are busy.
int __mesnar_request_region(mesnar_device* device, unsigned long start, unsigned long length);

// 0 when the subdevice is a working PPI digital-I/O subdevice at `base`; else an error.
int subdev_ppidio_init(mesnar_device* device, mesnar_subdevice* subdevice, ppi_port_access access,
                       unsigned long base);
unsigned long subdev_ppidio_regbase(mesnar_subdevice* subdevice);
}
