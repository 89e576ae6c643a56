/*
 * Loads dummy.ko with a single device and sends frames through that device's transmit callback,
 * tallying what came of each send. One frame record serves the whole run, and this thread's
 * counters are read before and after it, so the result holds only this run's share.
 */
#include "tests/sim/kernel/dummy_transmit.h"

namespace simkernel {

net_device* load_dummy_device(module_loader& loader, kernel& host) {
    if (loader.load(read_module_file(module_path("dummy")), "numdummies=1").error != 0)
        return nullptr;
    return host.device_named("dummy0");
}

transmit_run transmit_frames(net_device* device, unsigned cpu, unsigned frames) {
    transmit_run run;
    // A copy, because the reference taken after the loop sees the live counters.
    const transmit_counters before = this_thread_transmit_counters();
    sim_frame f;
    f.record.shared_info = &f.shared;
    f.record.device = device;
    const auto transmit = device->device_ops->start_xmit;
    for (unsigned i = 0; i < frames; ++i) {
        f.frees = 0;
        // Lengths run from 60 to 1514. On cpu 0, frame 1 has 67 bytes and frame 208 wraps to 61,
        // as 1456 % 1455 is 1.
        f.record.length = 60 + (i * 7 + cpu) % 1455;
        const bool timestamp = i % 7 == 0;
        f.shared.transmit_flags = timestamp ? transmit_software_timestamp : 0;
        run.results_not_zero += transmit(&f.record, device) != 0;
        run.frames_not_freed_once += f.frees != 1;
        run.bytes_sent += f.record.length;
        run.timestamps_requested += timestamp;
    }
    const transmit_counters& after = this_thread_transmit_counters();
    run.counters.timestamp_hooks = after.timestamp_hooks - before.timestamp_hooks;
    run.counters.software_timestamps = after.software_timestamps - before.software_timestamps;
    run.counters.unrequested_timestamps =
        after.unrequested_timestamps - before.unrequested_timestamps;
    run.counters.frees = after.frees - before.frees;
    run.counters.double_frees = after.double_frees - before.double_frees;
    return run;
}

} // namespace simkernel
