// Runs a test body on a stack below 4 GiB, so that addresses of its locals fit the 32-bit
// firmware's pointer slots.
#include <sys/mman.h>
#include <ucontext.h>

#include <exception>
#include <stdexcept>

#include "tests/sim/sim_uefi.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim_uefi {

namespace {

constexpr size_t low_stack_bytes = 1 << 20;

struct low_stack_run {
    const std::function<void()>* body;
    std::exception_ptr failure;
    ucontext_t caller;
    const void* caller_stack = nullptr;
    size_t caller_stack_size = 0;
};

low_stack_run* current_run = nullptr;

// AddressSanitizer must be told of each switch between stacks, or it takes the low stack for
// a wild one when an exception unwinds there.
void switching_to(void** fake_stack, const void* bottom, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}

void switched(void* fake_stack, const void** old_bottom, size_t* old_size) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#else
    (void)fake_stack, (void)old_bottom, (void)old_size;
#endif
}

void run_body() {
    low_stack_run* run = current_run;
    switched(nullptr, &run->caller_stack, &run->caller_stack_size);
    try {
        (*run->body)();
    } catch (...) {
        // Exceptions cannot unwind past the context's first frame: carry it back.
        run->failure = std::current_exception();
    }
    switching_to(nullptr, run->caller_stack, run->caller_stack_size);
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
    void* fake_stack = nullptr;
    switching_to(&fake_stack, stack, low_stack_bytes);
    swapcontext(&run.caller, &context);
    switched(fake_stack, nullptr, nullptr);
    current_run = outer;
    munmap(stack, low_stack_bytes);
    if (run.failure) {
        std::rethrow_exception(run.failure);
    }
}

} // namespace sim_uefi
