// Simulated processors, each with its own per-processor area. The thread that runs as a
// processor has its GS base at that area, as the host kernel's code expects: %gs:40 is the
// stack-protector canary and %gs:this_cpu_off holds the area's own address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace simkernel {

struct per_cpu_header {
    uint8_t reserved[40];
    uint64_t stack_canary; // %gs:40
    uint64_t this_cpu_off; // the area's own address
};
static_assert(offsetof(per_cpu_header, stack_canary) == 40);

class simulated_cpus {
  public:
    static constexpr size_t area_size = 1 << 20;
    static constexpr size_t dynamic_start = 4096; // per-processor allocations begin here

    explicit simulated_cpus(unsigned count);
    ~simulated_cpus();

    unsigned count() const { return static_cast<unsigned>(areas_.size()); }
    uint8_t* area(unsigned cpu) const { return areas_[cpu]; }
    // Makes the calling thread run as `cpu` (sets its GS base).
    void enter(unsigned cpu) const;
    // Runs body(cpu) on `count` threads, each entered as its processor, and waits for all.
    void run_on_each(unsigned count, const std::function<void(unsigned)>& body) const;

    // Per-processor memory: a per-processor pointer (an offset into every area), zeroed on
    // every processor; null when the area is used up.
    void* allocate(size_t size, size_t alignment);
    // False when `pointer` is not an outstanding allocation.
    bool release(void* pointer);
    size_t outstanding() const;
    template <typename T> T* on(unsigned cpu, T* per_cpu) const {
        return reinterpret_cast<T*>(areas_[cpu] + reinterpret_cast<uintptr_t>(per_cpu));
    }

  private:
    std::vector<uint8_t*> areas_;
    mutable std::mutex mutex_;
    std::map<uintptr_t, size_t> allocations_;
    size_t next_ = dynamic_start;
};

} // namespace simkernel
