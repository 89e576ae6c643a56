// Fuzz target for load_options_to_command_line on arbitrary load options: the input is the
// options, in a heap block of exactly their size (ASan catches any read at or past it), handed
// over by a minimal 64-bit firmware whose pool is the heap. Whatever the bytes (odd sizes,
// unpaired surrogates, descriptors that claim more than there is), the line is NUL-terminated
// within its pool block, at most 2047 bytes, and starts with the options' first character when no
// descriptor was taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "boot/core/console.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/options/load_options.h"
#include "tests/fuzz/fuzz_check.h"
#include "uefi/console.h"
#include "uefi/loaded_image.h"
#include "uefi/tables.h"

void boot::print_warning(const char*) {}

namespace {

using namespace efistub;

std::map<uint64_t, uint64_t> pool; // address -> size

// Every argument as the call layer passes it: one 64-bit slot.
__attribute__((ms_abi)) efi_status allocate_pool(uint64_t type, uint64_t size, uint64_t buffer) {
    fuzz::check(type == uint64_t(efi_memory_type::loader_data));
    const auto block = reinterpret_cast<uintptr_t>(std::malloc(size != 0 ? size : 1));
    *reinterpret_cast<uint64_t*>(buffer) = block;
    pool[block] = size;
    return efi_success;
}
__attribute__((ms_abi)) efi_status firmware_free_pool(uint64_t buffer) {
    fuzz::check(pool.erase(buffer) == 1);
    std::free(reinterpret_cast<void*>(buffer));
    return efi_success;
}
// No TCG2 protocol: nothing to measure with.
__attribute__((ms_abi)) efi_status locate_protocol(uint64_t, uint64_t, uint64_t) {
    return efi_not_found;
}
__attribute__((ms_abi)) efi_status output_string(uint64_t, uint64_t) {
    return efi_success;
}

struct firmware {
    efi_system_table_record<x64> system_table{};
    efi_boot_services_record<x64> boot_services{};
    efi_simple_text_output_protocol_record<x64> con_out{};
    efi_loaded_image_protocol_record<x64> loaded_image{};

    firmware() {
        auto at = [](auto function) { return reinterpret_cast<uint64_t>(function); };
        system_table.hdr.signature = efi_system_table_signature;
        system_table.boot_services = reinterpret_cast<uintptr_t>(&boot_services);
        system_table.con_out = reinterpret_cast<uintptr_t>(&con_out);
        boot_services.function[uint32_t(boot_service::allocate_pool)] = at(&allocate_pool);
        boot_services.function[uint32_t(boot_service::free_pool)] = at(&firmware_free_pool);
        boot_services.function[uint32_t(boot_service::locate_protocol)] = at(&locate_protocol);
        con_out.output_string = at(&output_string);
        efi_system_table = reinterpret_cast<uintptr_t>(&system_table);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static firmware fw;
    efi_load_option_descriptor_noted = efi_optional_data_workaround_noted = 0;
    auto* options = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
    if (size != 0)
        std::memcpy(options, data, size);
    fw.loaded_image.load_options = size != 0 ? reinterpret_cast<uintptr_t>(options) : 0;
    fw.loaded_image.load_options_size = static_cast<uint32_t>(size);

    uint32_t length = 0;
    const uint64_t line =
        load_options_to_command_line(reinterpret_cast<uintptr_t>(&fw.loaded_image), &length);
    fuzz::check(line != 0);
    fuzz::check(pool.size() == 1 && pool.begin()->first == line);
    fuzz::check(length >= 1 && length == pool[line] && length <= command_line_limit + 1);
    // The counted length is what was written: the NUL ends the block.
    const auto* text = reinterpret_cast<const char*>(line);
    fuzz::check(strnlen(text, length) == length - 1);

    // Without a descriptor taken, the line is the options' own text up to its end.
    uint64_t unwrapped = fw.loaded_image.load_options;
    uint32_t unwrapped_size = fw.loaded_image.load_options_size;
    unwrap_load_option_descriptor(&unwrapped, &unwrapped_size);
    if (unwrapped == fw.loaded_image.load_options && unwrapped_size == size && size >= 2) {
        const auto first = static_cast<char16_t>(data[0] | data[1] << 8);
        if (first > 0 && first < 0x80 && first != u'\n' && length > 1)
            fuzz::check(text[0] == static_cast<char>(first));
    }

    static_cast<void>(firmware_free_pool(line));
    std::free(options);
    return 0;
}
