// The firmware probe: an x64 UEFI application built from the stub's own call layer, messages
// and formatter, which proves them against real firmware before the stub's entries exist.
// Started by the firmware, it prints (as key=value lines, like the test kernel's report):
//   a levelled message through log_message (with the "EFI stub: " prefix),
//   firmware_probe.formatted=<numbers through the bounded formatter>,
//   firmware_probe.acpi_20_table=<address of the ACPI 2.0 table found by its GUID>,
//   firmware_probe.acpi_20_signature=valid|invalid (the root pointer's "RSD PTR "),
//   firmware_probe.absent_table=<what the lookup answers for a table the firmware lacks>,
//   firmware_probe.loaded_image=<status>,<the probe's own image base as the firmware gives it>,
//   firmware_probe.pages_below=<status>,<address of 5000 bytes below 0x7fffffff>, then freed,
//   firmware_probe=end,
// and ends the emulator with exit_code_probe_done.
#include <cstdint>

#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/bounded_format.h"
#include "efistub/messages/messages.h"
#include "tests/boot/efi_apps/common/emulator_exit.h"
#include "uefi/guids.h"
#include "uefi/loaded_image.h"

namespace {

constexpr uint64_t pages_request = 5000; // two pages
constexpr uint64_t pages_limit = 0x7fffffff;

bool root_pointer_signature_valid(uint64_t address) {
    const char expected[] = "RSD PTR ";
    const auto* signature = reinterpret_cast<const char*>(address);
    for (int i = 0; i < 8; ++i) {
        if (signature[i] != expected[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" efistub::efi_status firmware_probe_main(uint64_t image_handle, uint64_t system_table) {
    efistub::efi_system_table = system_table;
    efistub::console_output_utf8("firmware_probe=start\n");
    efistub::log_message(MESSAGE_INFO("firmware_probe: log_message at level %d\n"), 6);
    // Dropped at the default log level 7.
    efistub::log_message(MESSAGE_DEBUG("firmware_probe: filtered out\n"));

    char line[96];
    efistub::format_bounded(line, sizeof line, "firmware_probe.formatted=%llu,%#llx,%-4d|,%s\n",
                            18446744073709551615ull, 0x123456789abcdef0ull, -7, "text");
    efistub::console_output_utf8(line);

    const uint64_t acpi = efistub::find_configuration_table(efistub::acpi_20_table_guid);
    efistub::log_message("firmware_probe.acpi_20_table=%#llx\n", acpi);
    if (acpi != 0) {
        efistub::log_message("firmware_probe.acpi_20_signature=%s\n",
                             root_pointer_signature_valid(acpi) ? "valid" : "invalid");
    }
    // OVMF installs no random-seed table of its own.
    efistub::log_message("firmware_probe.absent_table=%#llx\n",
                         efistub::find_configuration_table(efistub::random_seed_table_guid));

    uint64_t loaded_image = 0;
    const efistub::efi_status found = efistub::call_boot_service(
        efistub::boot_service::handle_protocol, image_handle, &efistub::loaded_image_protocol_guid,
        efistub::efi_out{&loaded_image});
    efistub::log_message("firmware_probe.loaded_image=%#llx,%#llx\n", found,
                         found == efistub::efi_success
                             ? efistub::read_member(loaded_image, efistub::loaded_image_image_base)
                             : 0);

    uint64_t pages = 0;
    const efistub::efi_status allocated =
        efistub::allocate_pages_below(pages_request, &pages, pages_limit);
    efistub::log_message("firmware_probe.pages_below=%#llx,%#llx\n", allocated, pages);
    if (allocated == efistub::efi_success)
        efistub::free_pages_range(pages_request, pages);
    efistub::console_output_utf8("firmware_probe=end\n");
    efi_apps::exit_emulator(efi_apps::exit_code_probe_done);
}
