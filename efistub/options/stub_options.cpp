#include "efistub/options/stub_options.h"

#include "boot/core/command_line.h"
#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "efistub/options/video_option.h"

namespace efistub {

namespace {

// Bytes of the command line the stub looks at; the rest is the kernel's alone.
constexpr uint64_t option_text_limit = 2047;

constexpr int32_t quiet_log_level = 4;
constexpr int32_t debug_log_level = 10;

void apply_efi_list(const char* list) {
    using boot::option_list_contains;
    efi_nochunk = option_list_contains(list, "nochunk");
    // "novamap" is accepted and changes nothing: the stub never sets a virtual address map.
    efi_nosoftreserve = option_list_contains(list, "nosoftreserve");
    if (option_list_contains(list, "disable_early_pci_dma"))
        efi_disable_early_pci_dma = 1;
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        efi_disable_early_pci_dma = 0;
    if (option_list_contains(list, "debug"))
        log_level = debug_log_level;
}

bool same(const char* a, const char* b) {
    return boot::string_compare(a, b) == 0;
}

// Applies one argument; false when it ends the scan ("--", behind which the kernel's init gets
// its arguments).
bool apply_option(const char* name, const char* value) {
    if (value == nullptr && same(name, "--"))
        return false;
    if (same(name, "nokaslr"))
        efi_nokaslr = 1;
    else if (same(name, "quiet"))
        log_level = quiet_log_level;
    else if (same(name, "noinitrd"))
        efi_noinitrd = 1;
    else if (same(name, "no5lvl"))
        efi_no5lvl = 1;
    else if (same(name, "efi") && value != nullptr)
        apply_efi_list(value);
    else if (same(name, "video") && value != nullptr &&
             boot::string_compare_n(value, "efifb:", 6) == 0)
        parse_video_option(value + 6);
    return true;
}

} // namespace

efi_status parse_boot_options(uint64_t command_line) {
    if (command_line == 0)
        return efi_success;
    const auto* text = reinterpret_cast<const char*>(command_line);
    const uint64_t length = boot::string_length_n(text, option_text_limit);
    uint64_t copy_address = 0;
    const efi_status status =
        call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data, length + 1,
                          efi_out{&copy_address});
    if (status != efi_success)
        return status;
    auto* copy = reinterpret_cast<char*>(copy_address);
    boot::memcpy(copy, text, length);
    copy[length] = '\0';

    char* cursor = boot::skip_blanks(copy);
    while (*cursor != '\0') {
        char* name = nullptr;
        char* value = nullptr;
        cursor = boot::take_command_token(cursor, &name, &value);
        if (!apply_option(name, value))
            break;
    }
    free_pool(copy_address);
    return efi_success;
}

} // namespace efistub
