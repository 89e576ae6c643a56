// Boards made of nothing but PPI chips (three 8-bit ports and a control register in four
// consecutive I/O ports): one PPI digital-I/O subdevice at each I/O base the user gives when
// attaching the board, set up by the mesnar framework's PPI subdevice module.
#include <cstdint>

#include "modules/host/kernel_services.h"
#include "modules/host/mesnar.h"
#include "modules/host/module_macros.h"

extern "C" {

// The attach options up to the first 0, each an I/O base of one chip.
static int configured_bases(const attach_config* configuration) {
    int count = 0;
    while (count < static_cast<int>(attach_option_count) && configuration->options[count] != 0)
        ++count;
    return count;
}

// Subdevices from `first` on hold no ports: detach must pass them by.
static void mark_unused_from(mesnar_device* device, int first) {
    for (int j = first; j < device->subdevice_count; ++j)
        device->subdevices[j].type = subdevice_unused;
}

static int dev_ppidio_attach(mesnar_device* device, attach_config* configuration) {
    const int bases = configured_bases(configuration);
    if (bases == 0) {
        _dev_warn(device->system_device, "no devices specified\n");
        return -22;
    }
    const int allocated = mesnar_alloc_subdevices(device, bases);
    if (allocated != 0)
        return allocated;

    // Only as many subdevices as bases were given, whatever count the framework reports.
    const int count = device->subdevice_count < bases ? device->subdevice_count : bases;
    for (int j = 0; j < count; ++j) {
        mesnar_subdevice* subdevice = &device->subdevices[j];
        const auto base = static_cast<unsigned long>(static_cast<long>(configuration->options[j]));
        if (__mesnar_request_region(device, base, ppi_port_count) != 0) {
            subdevice->type = subdevice_unused; // ports busy: skip this chip
            continue;
        }
        const int result = subdev_ppidio_init(device, subdevice, nullptr, base);
        if (result != 0) {
            __release_region(&ioport_resource, base, ppi_port_count);
            mark_unused_from(device, j);
            return result;
        }
    }
    mark_unused_from(device, count);
    return 0;
}

static void dev_ppidio_detach(mesnar_device* device) {
    for (int j = 0; j < device->subdevice_count; ++j) {
        mesnar_subdevice* subdevice = &device->subdevices[j];
        if (subdevice->type != subdevice_unused)
            __release_region(&ioport_resource, subdev_ppidio_regbase(subdevice), ppi_port_count);
    }
}

static mesnar_driver dev_ppidio_driver asm("dev_ppidio_driver") = {
    .next = nullptr,
    .driver_name = "ppidio",
    .owner = &__this_module,
    .attach = dev_ppidio_attach,
    .detach = dev_ppidio_detach,
    .auto_attach = nullptr,
    .board_name_count = 0,
    .board_names = nullptr,
    .board_name_stride = 0,
};

MODULE_INIT_TEXT static int dev_ppidio_driver_init() {
    return mesnar_driver_register(&dev_ppidio_driver);
}

MODULE_EXIT_TEXT static void dev_ppidio_driver_exit() {
    mesnar_driver_unregister(&dev_ppidio_driver);
}

} // extern "C"

MODULE_INIT(dev_ppidio_driver_init);
MODULE_EXIT(dev_ppidio_driver_exit);

MODULE_DESCRIPTION("Mesnar driver for standalone ppidio devices");
MODULE_AUTHOR("Mesnar https://mesnar.example.org");
