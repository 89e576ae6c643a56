// Driving dummy.ko's transmit callback as the host's network stack would, for the transmit
// tests and the benchmark.
#pragma once

#include <cstdint>

#include "tests/sim/kernel/module_files.h"
#include "tests/sim/kernel/module_loader.h"
#include "tests/sim/kernel/sim_kernel.h"

namespace simkernel {

struct transmit_run {
    uint64_t bytes_sent = 0;
    uint64_t timestamps_requested = 0;
    uint64_t results_not_zero = 0;
    uint64_t frames_not_freed_once = 0;
    transmit_counters counters; // the host's frame services on this thread, for this run
};

// Loads dummy.ko with one device and returns it (null when the load fails).
net_device* load_dummy_device(module_loader& loader, kernel& host);

// Sends `frames` frames of varying known lengths on the calling (simulated) processor; every
// seventh asks for a software timestamp.
transmit_run transmit_frames(net_device* device, unsigned cpu, unsigned frames);

} // namespace simkernel
