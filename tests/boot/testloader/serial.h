// Output on COM1, and the one way the test loader gives up.
#pragma once

#include <cstdint>

namespace testloader {

struct text {
    const char* data;
    uint32_t length;
};

void serial_start();
void serial_write(const char* zero_terminated);
void serial_write(text value);
void serial_write_hex(uint64_t value);
void serial_write_decimal(uint32_t value);

// isa-debug-exit code with which the test loader ends the emulator when it gives up, so that
// the rig tells its failures apart from the kernel's.
inline constexpr uint8_t testloader_failure_exit_code = 0x3c;

// Prints "testloader: error: <message><detail>" and ends the emulator (halts if there is no
// debug-exit device).
[[noreturn]] void fail(const char* message, text detail = {nullptr, 0});

} // namespace testloader
