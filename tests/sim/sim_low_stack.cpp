// Runs a test body on a stack below 4 GiB, so that addresses of its locals fit the 32-bit
// firmware's pointer slots.
#include <sys/mman.h>
#include <ucontext.h>

#include <exception>
#include <stdexcept>

#include "sim/sim_uefi.h"

namespace sim_uefi {

namespace {

constexpr size_t low_stack_bytes = 1 << 20;

struct low_stack_run {
    const std::function<void()>* body;
    std::exception_ptr failure;
    ucontext_t caller;
};

low_stack_run* current_run = nullptr;

void run_body() {
    low_stack_run* run = current_run;
    try {
        (*run->body)();
    } catch (...) {
        // Exceptions cannot unwind past the context's first frame: carry it back.
        run->failure = std::current_exception();
    }
}

} // namespace

void run_on_low_stack(const std::function<void()>& body) {
    void* stack = mmap(nullptr, low_stack_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        throw std::runtime_error("cannot map a stack below 4 GiB");
    }
    low_stack_run run{&body, nullptr, {}};
    ucontext_t context;
    getcontext(&context);
    context.uc_stack.ss_sp = stack;
    context.uc_stack.ss_size = low_stack_bytes;
    context.uc_link = &run.caller;
    makecontext(&context, run_body, 0);
    low_stack_run* outer = current_run;
    current_run = &run;
    swapcontext(&run.caller, &context);
    current_run = outer;
    munmap(stack, low_stack_bytes);
    if (run.failure) {
        std::rethrow_exception(run.failure);
    }
}

} // namespace sim_uefi
