// Turns the packed payload into a runnable kernel at a chosen physical address: decodes its LZ4
// legacy frame into the output area, places the ELF64 load segments and applies the relocation
// lists for the chosen virtual base.
#pragma once

#include <cstdint>

namespace boot {

// Receives the unpacker's messages: fatal_error on the boot-protocol road, routines that return
// on the UEFI road, where no loader console runs.
using unpack_error_callback = void (*)(const char* message);

// What unpack_kernel_image returns after an error that its callback returned from.
inline constexpr uint64_t unpack_failed = ~uint64_t{0};

// Physical address the kernel is linked to run at; offsets into the output are taken from it.
inline constexpr uint64_t kernel_link_address = 0x1000000;

// Bytes both callers reserve at the output address: the larger of the unpacked image and the
// running kernel's footprint, in whole 2 MiB pages.
[[nodiscard]] uint64_t kernel_output_area_size();

// Unpacks packed_kernel to `output` (kernel_output_area_size() bytes there, 2 MiB aligned) for
// `virtual_base` and returns the kernel's entry offset within the output. A decoder-stage error
// ("NULL output pointer and no flush function provided", "invalid header", "data corrupted",
// "Decoding failed") goes to `report_error`; an ELF-stage or relocation error ("Kernel is not a
// valid ELF file", "Failed to allocate space for phdrs", "Alignment of LOAD segment isn't multiple
// of 2MB", the three "relocation outside of kernel" texts) and an output that meets the running
// loader go to `report_kernel_error`. When the callback returns, the result is unpack_failed;
// the kernel may then be partly placed or relocated.
[[nodiscard]] uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_base,
                                           unpack_error_callback report_error,
                                           unpack_error_callback report_kernel_error);

} // namespace boot
