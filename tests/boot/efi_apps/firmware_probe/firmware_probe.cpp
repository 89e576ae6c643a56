// A first x64 UEFI application: started by the firmware, it writes through the firmware's
// console and ends the emulator.
#include <cstdint>

#include "tests/boot/efi_apps/common/emulator_exit.h"

namespace {

using output_string_routine = uint64_t(__attribute__((ms_abi)) *)(uint64_t, const char16_t*);
constexpr uint64_t system_table_con_out = 64;
constexpr uint64_t text_output_output_string = 8;

void print(uint64_t system_table, const char16_t* text) {
    const uint64_t con_out =
        *reinterpret_cast<const uint64_t*>(system_table + system_table_con_out);
    const auto output_string =
        *reinterpret_cast<const output_string_routine*>(con_out + text_output_output_string);
    output_string(con_out, text);
}

} // namespace

extern "C" uint64_t __attribute__((ms_abi)) firmware_probe_main(uint64_t, uint64_t system_table) {
    print(system_table, u"firmware_probe=start\r\n");
    efi_apps::exit_emulator(efi_apps::exit_code_probe_done);
}
