// The decisions of efi_stub_entry that stand on their own.
#pragma once

#include <cstdint>

namespace efistub {

// The unpacking routine's error callback: a level-4 warning with the decoder's text.
void report_decompression_error(const char* message);

// The unpacking routine's callback for a kernel it cannot place or relocate: a level-3 error with
// the unpacker's text, since no loader console runs on the UEFI roads.
void report_kernel_error(const char* message);

// The first of "mem=", "memmap=", "efi_fake_mem=" and "hugepages=" whose first occurrence in
// the command line at `command_line` starts the line or follows a blank; null when none does
// or the address is 0. Such an option fixes the physical placement.
[[nodiscard]] const char* find_memory_option(uint64_t command_line);

// The kernel's virtual base for a random seed: its high 32 bits scale the span below 1 GiB that
// the kernel's footprint leaves, from 16 MiB up in whole 2 MiB.
[[nodiscard]] uint64_t random_virtual_base(uint64_t seed);

} // namespace efistub
