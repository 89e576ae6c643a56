// Transmit through the real dummy.ko on several simulated processors at once: the per-CPU
// counters lose nothing, the timestamp hooks run as the frames ask, every frame is freed once.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/dummy_transmit.h"

namespace {

TEST(dummy_xmit, eight_processors_sending_concurrently_are_counted_exactly) {
    simkernel::kernel host;
    simkernel::module_loader loader{host, simkernel::build_certificate()};
    net_device* device = simkernel::load_dummy_device(loader, host);
    ASSERT_NE(device, nullptr);

    // The totals must be 8 x 1,000,000 = 8,000,000 packets, so a single lost update shows.
    constexpr unsigned processors = 8, frames = 1'000'000;
    std::vector<simkernel::transmit_run> runs(processors);
    // The vector has its full size before any processor starts, and each one writes only the
    // element of its own number, so the results need no lock.
    host.cpus().run_on_each(processors, [&](unsigned cpu) {
        runs[cpu] = simkernel::transmit_frames(device, cpu, frames);
    });

    uint64_t packets = 0, bytes = 0;
    for (unsigned cpu = 0; cpu < processors; ++cpu) {
        SCOPED_TRACE("processor " + std::to_string(cpu));
        const simkernel::transmit_run& run = runs[cpu];
        EXPECT_EQ(run.results_not_zero, 0u);
        EXPECT_EQ(run.frames_not_freed_once, 0u);
        EXPECT_EQ(run.counters.frees, frames);
        EXPECT_EQ(run.counters.double_frees, 0u);
        EXPECT_EQ(run.counters.timestamp_hooks, frames);
        EXPECT_EQ(run.counters.software_timestamps, run.timestamps_requested);
        EXPECT_EQ(run.counters.unrequested_timestamps, 0u);
        // Without this the two checks above would also pass on a run in which no frame asked for a
        // timestamp: 0 equals 0.
        EXPECT_GT(run.timestamps_requested, 0u);
        packets += frames;
        bytes += run.bytes_sent;
    }
    // The totals are read after run_on_each, when sending has ended, so they can be compared for
    // equality and not just as a lower bound.
    link_stats64 statistics{};
    device->device_ops->get_stats64(device, &statistics);
    EXPECT_EQ(statistics.transmit_packets, packets);
    EXPECT_EQ(statistics.transmit_bytes, bytes);
    EXPECT_EQ(host.violations(), std::vector<std::string>{});
}

} // namespace
