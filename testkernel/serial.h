// COM1, the 8250-family UART at port 0x3f8, where the test kernel writes its report.
#pragma once

#include <cstddef>

namespace testkernel {

// 115200 baud, 8 data bits, no parity, 1 stop bit, no interrupts.
void serial_start();
void serial_write(const char* bytes, size_t length);

} // namespace testkernel
