#include "tests/sim/kernel/sim_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "modules/host/target_build.h"
#include "tools/module_finisher/export_table.h"

extern "C" void sim_entry_trace_hook();
extern "C" void sim_return_thunk();

namespace simkernel {
namespace {

kernel* current_kernel = nullptr;

[[noreturn]] void stack_check_failed() {
    std::fprintf(stderr, "simulated kernel: stack protector: the canary of a module frame "
                         "was overwritten\n");
    std::abort();
}

int reschedule_point() {
    kernel& k = kernel::current();
    ++k.reschedule_points;
    k.log("cond_resched");
    return 0;
}

void random_bytes(void* buffer, size_t length) {
    static std::mutex mutex;
    static std::mt19937_64 generator(0x9e3779b97f4a7c15ull);
    std::lock_guard lock(mutex);
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(generator());
    kernel::current().log("get_random_bytes(" + std::to_string(length) + ")");
}

long bounded_copy(char* destination, const char* source, size_t size) {
    kernel::current().log(std::string("strscpy(") + source + "," + std::to_string(size) + ")");
    if (size == 0)
        return -7;
    size_t i = 0;
    for (; i + 1 < size && source[i]; ++i)
        destination[i] = source[i];
    destination[i] = 0;
    return source[i] ? -7 : static_cast<long>(i);
}

} // namespace

transmit_counters& this_thread_transmit_counters() {
    thread_local transmit_counters counters;
    return counters;
}

kernel::kernel(unsigned cpu_count) : cpus_(cpu_count), low_memory_(16 << 20) {
    if (current_kernel)
        throw std::logic_error("only one simulated kernel runs at a time");
    current_kernel = this;
    for (const auto& [name, entry] : finisher::load_export_table(SIM_KERNEL_EXPORT_TABLE))
        checksums_[name] = entry.checksum;
    vermagic_ = std::string(SIM_KERNEL_RELEASE) + " " + vermagic_build_options;
    cpus_.enter(0);
    export_services();
    register_network_services(*this);
}

kernel::~kernel() {
    current_kernel = nullptr;
}

kernel& kernel::current() {
    if (!current_kernel)
        throw std::logic_error("no simulated kernel is running");
    return *current_kernel;
}

void kernel::export_services() {
    add_export("__fentry__", reinterpret_cast<const void*>(&sim_entry_trace_hook),
               export_kind::function);
    add_export("__x86_return_thunk", reinterpret_cast<const void*>(&sim_return_thunk),
               export_kind::function);
    add_export("__stack_chk_fail", reinterpret_cast<const void*>(&stack_check_failed),
               export_kind::function);
    add_export("__SCT__cond_resched", reinterpret_cast<const void*>(&reschedule_point),
               export_kind::function);
    add_export("this_cpu_off",
               reinterpret_cast<const void*>(offsetof(per_cpu_header, this_cpu_off)),
               export_kind::per_cpu);
    add_export("get_random_bytes", reinterpret_cast<const void*>(&random_bytes),
               export_kind::function);
    add_export("strscpy", reinterpret_cast<const void*>(&bounded_copy), export_kind::function);
}

void kernel::add_export(const std::string& name, const void* address, export_kind kind,
                        const std::string& owner) {
    if (kind == export_kind::data && !fits_low(address))
        throw std::logic_error("exported object " + name + " must lie in low memory");
    exports_[name] = {address, kind, owner};
}

void kernel::remove_exports_of(const std::string& owner) {
    std::erase_if(exports_, [&](const auto& entry) { return entry.second.owner == owner; });
}

std::optional<uint32_t> kernel::checksum(const std::string& name) const {
    const auto found = checksums_.find(name);
    if (found == checksums_.end())
        return std::nullopt;
    return found->second;
}

void kernel::log(const std::string& entry) {
    std::lock_guard lock(log_mutex_);
    calls_.push_back(entry);
}

std::vector<std::string> kernel::calls() const {
    std::lock_guard lock(log_mutex_);
    return calls_;
}

void kernel::clear_calls() {
    std::lock_guard lock(log_mutex_);
    calls_.clear();
}

void kernel::violation(const std::string& what) {
    std::lock_guard lock(log_mutex_);
    violations_.push_back(what);
}

std::vector<std::string> kernel::violations() const {
    std::lock_guard lock(log_mutex_);
    return violations_;
}

void kernel::fail_call(const std::string& service, unsigned n) {
    std::lock_guard lock(log_mutex_);
    failures_[service] = {0, n};
}

bool kernel::next_call_fails(const std::string& service) {
    std::lock_guard lock(log_mutex_);
    const auto found = failures_.find(service);
    if (found == failures_.end())
        return false;
    auto& [calls, fail_at] = found->second;
    return ++calls == fail_at;
}

std::vector<net_device*> kernel::registered_devices() const {
    std::vector<net_device*> result;
    for (const auto& [device, entry] : devices)
        if (entry.registered)
            result.push_back(device);
    return result;
}

net_device* kernel::device_named(const std::string& name) const {
    for (const auto& [device, entry] : devices)
        if (entry.registered && name == device->name)
            return device;
    return nullptr;
}

} // namespace simkernel
