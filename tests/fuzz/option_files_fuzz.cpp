// Fuzz target for the files named by "initrd=" in the load options, on 64-bit firmware (the only
// one they are read on): any options text (its tail in a pool block of exactly its size), a volume
// with a few files, and opens, file information and reads that fail, fall short or stall. Every
// file opened is closed; a success leaves one block of pages holding the files' bytes, anything
// else leaves no pages behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/firmware/firmware_call.h"
#include "efistub/options/option_files.h"
#include "efistub/options/stub_options.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/sim_uefi_file_system.h"
#include "uefi/loaded_image.h"

namespace {

using namespace efistub;
using fuzz::take;

// Paths the options may name once their slashes are turned and a leading one dropped.
const std::u16string file_names[] = {u"a", u"boot\\b.img", u"c d", u"\\e"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim_uefi::firmware& fw = fuzz::fresh_firmware(true);
    const auto flags = take<uint8_t>(data, size);
    efi_nochunk = (flags & 1) != 0;
    sim_uefi::file_volume volume(fw);
    for (const std::u16string& name : file_names) {
        const auto length = take<uint16_t>(data, size);
        if (length != 0)
            volume.add_file(name, std::vector<uint8_t>(length % 0x2000, 0x42));
    }
    volume.stall_after = flags & 2 ? take<uint16_t>(data, size) : ~uint64_t{0};
    const auto failures = take<uint8_t>(data, size);
    const sim_uefi::routine_id routines[] = {volume.open(), volume.get_info(), volume.read(),
                                             volume.open_volume()};
    for (uint32_t i = 0; i < 4; ++i)
        if (failures & (1u << i))
            fw.fail_call(routines[i], efi_device_error, (failures >> 4) % 4);
    if (flags & 4)
        fw.fail_call(boot_service::allocate_pages, efi_out_of_resources, (flags >> 4) % 4);
    const uint64_t soft_limit = flags & 8 ? take<uint32_t>(data, size) : 0x7fffffff;

    // The options: the rest of the input, in a pool block of its size.
    uint64_t options = 0;
    if (size != 0) {
        fuzz::check(fw.memory().allocate_pool(uint32_t(efi_memory_type::loader_data), size,
                                              options) == efi_success);
        std::memcpy(reinterpret_cast<void*>(options), data, size);
    }
    fw.set_member(fw.loaded_image(), loaded_image_load_options, options);
    fw.set_member(fw.loaded_image(), loaded_image_load_options_size, size);
    const uint32_t pools_before = fw.memory().pool_blocks();

    static constexpr char16_t option[] = u"initrd=";
    uint64_t address = 0x5a5a;
    uint64_t bytes = 0x5a5a;
    efi_status status = efi_success;
    fw.run([&] {
        status = load_files_from_option(fw.loaded_image(), option, 14, soft_limit, ~uint64_t{0},
                                        &address, &bytes);
    });

    fuzz::check(volume.open_count() == 0);
    fuzz::check(fw.memory().pool_blocks() == pools_before);
    uint32_t blocks = 0;
    for (const auto& [start, taken] : fw.memory().allocations()) {
        if (taken.pool || taken.type != uint32_t(efi_memory_type::loader_data))
            continue;
        ++blocks;
        if (status == efi_success)
            fuzz::check(start == address && taken.pages * 4096 >= bytes);
    }
    if (status == efi_success) {
        fuzz::check(blocks == 1 && bytes != 0);
        for (uint64_t i = 0; i < bytes; ++i)
            fuzz::check(reinterpret_cast<const uint8_t*>(address)[i] == 0x42);
    } else {
        fuzz::check(blocks == 0);
        if (status == efi_not_ready)
            fuzz::check(address == 0 && bytes == 0);
        else
            fuzz::check(address == 0x5a5a && bytes == 0x5a5a);
    }
    efi_nochunk = 0;
    return 0;
}
