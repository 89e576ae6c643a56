// COM1, the 8250-family UART at port 0x3f8, where the test kernel writes its report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testkernel {

// The divisor COM1 was programmed with before serial_start (the loader's console set-up).
[[nodiscard]] uint16_t serial_divisor();

// 115200 baud, 8 data bits, no parity, 1 stop bit, no interrupts.
void serial_start();
void serial_write(const char* bytes, size_t length);

} // namespace testkernel
