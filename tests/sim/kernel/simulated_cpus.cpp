#include "tests/sim/kernel/simulated_cpus.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace simkernel {
namespace {

// arch_prctl's code for setting the calling thread's GS base (the host's x86-64 system-call ABI).
constexpr int arch_set_gs_base = 0x1001;

} // namespace

simulated_cpus::simulated_cpus(unsigned count) {
    for (unsigned cpu = 0; cpu < count; ++cpu) {
        auto* area = static_cast<uint8_t*>(std::aligned_alloc(4096, area_size));
        if (!area)
            throw std::runtime_error("no memory for a per-processor area");
        std::memset(area, 0, area_size);
        auto* header = reinterpret_cast<per_cpu_header*>(area);
        header->stack_canary = 0x5ca1ab1e00c0ffeeull ^ (uint64_t{cpu} << 8);
        header->this_cpu_off = reinterpret_cast<uintptr_t>(area);
        areas_.push_back(area);
    }
}

simulated_cpus::~simulated_cpus() {
    for (uint8_t* area : areas_)
        std::free(area);
}

void simulated_cpus::enter(unsigned cpu) const {
    if (syscall(SYS_arch_prctl, arch_set_gs_base, reinterpret_cast<unsigned long>(areas_.at(cpu))))
        throw std::runtime_error("cannot set the GS base of a simulated processor");
}

void simulated_cpus::run_on_each(unsigned count, const std::function<void(unsigned)>& body) const {
    std::vector<std::thread> threads;
    for (unsigned cpu = 0; cpu < count; ++cpu)
        threads.emplace_back([this, cpu, &body] {
            enter(cpu);
            body(cpu);
        });
    for (std::thread& t : threads)
        t.join();
}

void* simulated_cpus::allocate(size_t size, size_t alignment) {
    std::lock_guard lock(mutex_);
    if (allocations_.empty())
        next_ = dynamic_start;
    const size_t at = (next_ + alignment - 1) & ~(alignment - 1);
    if (size == 0 || at + size > area_size)
        return nullptr;
    next_ = at + size;
    allocations_[at] = size;
    for (uint8_t* area : areas_)
        std::memset(area + at, 0, size);
    return reinterpret_cast<void*>(at);
}

bool simulated_cpus::release(void* pointer) {
    std::lock_guard lock(mutex_);
    return allocations_.erase(reinterpret_cast<uintptr_t>(pointer)) == 1;
}

size_t simulated_cpus::outstanding() const {
    std::lock_guard lock(mutex_);
    return allocations_.size();
}

} // namespace simkernel
