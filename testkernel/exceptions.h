// Processor exceptions while the test kernel runs: each one is reported and ends the run with
// EXIT_CODE_EXCEPTION, so a fault shows in the report instead of a silent triple fault.
#pragma once

namespace testkernel {

void install_exception_table();

} // namespace testkernel
