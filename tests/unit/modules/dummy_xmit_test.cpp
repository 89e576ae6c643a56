// Transmit through the real dummy.ko on several simulated processors at once: the per-CPU
// counters lose nothing, the timestamp hooks run as the frames ask, every frame is freed once.
#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/kernel/dummy_transmit.h"

namespace {

TEST(dummy_xmit, eight_processors_sending_concurrently_are_counted_exactly) {
    simkernel::kernel host;
    simkernel::module_loader loader{host, simkernel::build_certificate()};
    net_device* device = simkernel::load_dummy_device(loader, host);
    ASSERT_NE(device, nullptr);

    constexpr unsigned processors = 8, frames = 1'000'000;
    std::vector<simkernel::transmit_run> runs(processors);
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
        EXPECT_GT(run.timestamps_requested, 0u);
        packets += frames;
        bytes += run.bytes_sent;
    }
    link_stats64 statistics{};
    device->device_ops->get_stats64(device, &statistics);
    EXPECT_EQ(statistics.transmit_packets, packets);
    EXPECT_EQ(statistics.transmit_bytes, bytes);
    EXPECT_EQ(host.violations(), std::vector<std::string>{});
}

// Only the software-timestamp bit (0x02) of the frame's transmit flags asks for a timestamp;
// every frame reaches the clone hook and is freed once, whatever else the flags hold.
TEST(dummy_xmit, only_the_software_timestamp_flag_asks_for_a_timestamp) {
    simkernel::kernel host;
    simkernel::module_loader loader{host, simkernel::build_certificate()};
    net_device* device = simkernel::load_dummy_device(loader, host);
    ASSERT_NE(device, nullptr);
    const struct {
        uint8_t flags;
        uint64_t software_timestamps;
    } cases[] = {{0x00, 0}, {0x01, 0}, {0x02, 1}, {0x03, 1}, {0xfd, 0}, {0xff, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        const simkernel::transmit_counters before = simkernel::this_thread_transmit_counters();
        simkernel::sim_frame f;
        f.record.shared_info = &f.shared;
        f.record.device = device;
        f.record.length = 60;
        f.shared.transmit_flags = c.flags;
        EXPECT_EQ(device->device_ops->start_xmit(&f.record, device), 0);
        const simkernel::transmit_counters& after = simkernel::this_thread_transmit_counters();
        EXPECT_EQ(after.timestamp_hooks - before.timestamp_hooks, 1u);
        EXPECT_EQ(after.software_timestamps - before.software_timestamps, c.software_timestamps);
        EXPECT_EQ(after.unrequested_timestamps - before.unrequested_timestamps, 0u);
        EXPECT_EQ(f.frees, 1u);
    }
}

} // namespace
