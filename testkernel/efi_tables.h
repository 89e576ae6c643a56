// The firmware's configuration tables as the kernel finds them through the system table that
// efi_boot_information names, and the bytes of the tables the command line asks for
// (`testkernel.efi_table=<guid>,<length>`).
#pragma once

#include "boot/core/boot_params.h"
#include "testkernel/command_line_options.h"

namespace testkernel {

void report_efi_tables(const boot::efi_boot_information& efi, text_span command_line);

} // namespace testkernel
