// Frames per second through the real dummy_xmit on 1 and on 8 simulated processors, and the
// scaling between them. Transmit touches only the sending processor's counters, so on an idle
// machine with 8 cores the rate should grow nearly eightfold. The figures depend on the
// machine's load, so this program only reports them; dummy_xmit_test checks the counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/sim/kernel/dummy_transmit.h"

namespace {

// All processors start together; the time runs from the start to the last one's finish.
double frames_per_second(simkernel::kernel& host, net_device* device, unsigned processors,
                         unsigned frames) {
    std::atomic<unsigned> waiting{processors};
    std::atomic<int64_t> last_finish{0};
    std::chrono::steady_clock::time_point start;
    host.cpus().run_on_each(processors, [&](unsigned cpu) {
        if (--waiting == 0)
            start = std::chrono::steady_clock::now();
        while (waiting.load() != 0) {
        }
        simkernel::transmit_frames(device, cpu, frames);
        const int64_t finish = std::chrono::steady_clock::now().time_since_epoch().count();
        int64_t seen = last_finish.load();
        while (finish > seen && !last_finish.compare_exchange_weak(seen, finish)) {
        }
    });
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_finish)) -
        start;
    return processors * double(frames) / elapsed.count();
}

} // namespace

int main() {
    simkernel::kernel host;
    simkernel::module_loader loader{host, simkernel::build_certificate()};
    net_device* device = simkernel::load_dummy_device(loader, host);
    if (device == nullptr) {
        std::fprintf(stderr, "dummy_xmit: the dummy module did not load\n");
        return 1;
    }
    constexpr unsigned frames = 5'000'000;
    frames_per_second(host, device, 8, frames / 10); // warm up
    double best_one = 0, best_eight = 0;
    for (int round = 0; round < 5; ++round) {
        best_one = std::max(best_one, frames_per_second(host, device, 1, frames));
        best_eight = std::max(best_eight, frames_per_second(host, device, 8, frames));
    }
    std::printf("dummy_xmit: %.1f Mframes/s on 1 processor, %.1f Mframes/s on 8 (%.2fx) with %u "
                "cores\n",
                best_one / 1e6, best_eight / 1e6, best_eight / best_one,
                std::thread::hardware_concurrency());
    return 0;
}
