// efi_stub_entry: the one flow of every UEFI road, from a boot parameter page in hand to the jump
// into the unpacked kernel. Every refusal ends the image through the firmware with a status.
#include "efistub/entries/stub_main.h"
#include "boot/arch/kernel_entry.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/sev_detection.h"
#include "boot/core/boot_params.h"
#include "boot/core/entropy.h"
#include "boot/core/image_layout.h"
#include "boot/core/string_routines.h"
#include "boot/unpack/unpack.h"
#include "efistub/display/graphics_output.h"
#include "efistub/entries/return_to_firmware.h"
#include "efistub/entries/stub_entry.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/boot_page_addresses.h"
#include "efistub/handover/device_properties.h"
#include "efistub/handover/exit_boot.h"
#include "efistub/handover/initrd.h"
#include "efistub/handover/pci_rom_records.h"
#include "efistub/handover/random_seed.h"
#include "efistub/handover/tpm_event_log.h"
#include "efistub/messages/messages.h"
#include "efistub/options/load_options.h"
#include "efistub/options/stub_options.h"
#include "efistub/placement/random_slot.h"
#include "efistub/placement/range_protection.h"
#include "efistub/placement/stub_paging.h"
#include "efistub/services/firmware_variables.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"
#include "uefi/tables.h"

namespace efistub {

extern "C" {
uint64_t efi_dxe_services_table;
uint64_t efi_memory_attribute_protocol;
}

namespace {

constexpr uint64_t kernel_alignment = 0x200000;
constexpr uint64_t lowest_kernel_address = 0x1000000;
// The kernel's virtual range must end within the first 1 GiB of its mapping; the random base
// is chosen below this, less the kernel's footprint.
constexpr uint64_t virtual_base_span_end = 0x3F000000;

// Ends the flow as every failure after the early checks does: the step's own message (none
// when the step printed its own), then the closing one.
[[noreturn]] void fail(uint64_t handle, efi_status status, const char* step_message = nullptr) {
    if (step_message != nullptr)
        log_message(step_message);
    log_message(MESSAGE_ERROR("efi_stub_entry() failed!\n"));
    return_to_firmware(handle, status);
}

constexpr char decompress_failed[] = MESSAGE_ERROR("Failed to decompress kernel\n");

void find_dxe_services_table() {
    efi_dxe_services_table = find_configuration_table(dxe_services_table_guid);
    if (efi_dxe_services_table != 0 &&
        *reinterpret_cast<const uint64_t*>(efi_dxe_services_table) != dxe_services_signature) {
        log_message(MESSAGE_WARNING("Ignoring DXE services table: invalid signature\n"));
        efi_dxe_services_table = 0;
    }
}

void find_memory_attribute_protocol() {
    // Absent on older firmware: the pointer then stays 0 and the status does not matter.
    const efi_status ignored =
        call_boot_service(boot_service::locate_protocol, &memory_attribute_protocol_guid, nullptr,
                          efi_out{&efi_memory_attribute_protocol});
    static_cast<void>(ignored);
}

// AMI firmware of UEFI 2.0 or older, on which the kernel's physical place stays fixed.
bool is_old_ami_firmware(uint64_t system_table) {
    static constexpr char16_t ami_vendor[] = u"American Megatrends";
    static_assert(sizeof ami_vendor == 40);
    if (reinterpret_cast<const efi_table_header*>(system_table)->revision > 0x20000)
        return false;
    const uint64_t vendor = read_member(system_table, system_table_firmware_vendor);
    return vendor != 0 && boot::bytes_differ(reinterpret_cast<const void*>(vendor), ami_vendor,
                                             sizeof ami_vendor) == 0;
}

} // namespace

void report_decompression_error(const char* message) {
    log_message(MESSAGE_WARNING("Decompression failed: %s\n"), message);
}

void report_kernel_error(const char* message) {
    // Some of the unpacker's texts end their line, others do not.
    const size_t length = boot::string_length(message);
    log_message(MESSAGE_ERROR("%s%s"), message,
                length != 0 && message[length - 1] == '\n' ? "" : "\n");
}

const char* find_memory_option(uint64_t command_line) {
    // Texts, not pointers: the image carries no statically initialised pointer.
    static constexpr char memory_options[][16] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};
    if (command_line == 0)
        return nullptr;
    // Only the first bytes the stub reads at all are searched: a boot loader's line need not end.
    const auto* text = reinterpret_cast<const char*>(command_line);
    const size_t length = boot::string_length_n(text, command_line_limit);
    for (const char* option : memory_options) {
        const size_t option_length = boot::string_length(option);
        for (size_t at = 0; at + option_length <= length; ++at) {
            if (boot::bytes_differ(text + at, option, option_length) != 0)
                continue;
            if (at == 0 || boot::is_blank(text[at - 1]))
                return option;
            break; // only the first occurrence counts
        }
    }
    return nullptr;
}

uint64_t random_virtual_base(uint64_t seed) {
    const uint64_t span = virtual_base_span_end - kernel_memory_footprint;
    const uint64_t offset = (span * (seed >> 32)) >> 32;
    return (offset + lowest_kernel_address) & ~(kernel_alignment - 1);
}

} // namespace efistub

extern "C" void efi_stub_entry(uint64_t handle, uint64_t system_table, uint64_t boot_page) {
    using namespace efistub;
    auto* page = reinterpret_cast<boot::boot_parameter_block*>(boot_page);
    boot::active_boot_parameters = page;
    efi_system_table = system_table;

    if (reinterpret_cast<const efi_table_header*>(system_table)->signature !=
        efi_system_table_signature)
        return_to_firmware(handle, efi_invalid_parameter);

    if (const uint64_t unsupported = snp_feature_mismatch_bits(query_sev_status())) {
        log_message(MESSAGE_ERROR("Unsupported SEV-SNP features detected: 0x%llx\n"), unsupported);
        return_to_firmware(handle, efi_unsupported);
    }

    find_dxe_services_table();
    find_memory_attribute_protocol();

    efi_status status = efi_setup_5level_paging();
    if (status != efi_success) {
        fail(handle, status, MESSAGE_ERROR("efi_setup_5level_paging() failed!\n"));
    }

    const uint64_t command_line = command_line_within_reach(*page);
    const char* memory_option = find_memory_option(command_line);
    status = parse_boot_options(command_line);
    if (status != efi_success) {
        fail(handle, status, MESSAGE_ERROR("Failed to parse options\n"));
    }
    end_setup_record_list_within_reach(page);

    const uint64_t size = boot::kernel_output_area_size();
    uint64_t seed = 0;
    uint64_t virtual_base = boot::kernel_link_address;
    if (!efi_nokaslr) {
        const efi_status ignored = firmware_random_bytes(sizeof seed, &seed);
        static_cast<void>(ignored);
        seed ^= boot::boot_random_u64("EFI");
        virtual_base = random_virtual_base(seed);
        if (is_old_ami_firmware(system_table)) {
            log_message(
                MESSAGE_DEBUG("AMI firmware v2.0 or older detected - disabling physical KASLR\n"));
            seed &= ~uint64_t{0xFFFFFFFF};
        } else if (memory_option != nullptr) {
            log_message(
                MESSAGE_INFO("%s detected on the kernel command line - disabling physical KASLR\n"),
                memory_option);
            seed &= ~uint64_t{0xFFFFFFFF};
        }
        page->header.boot_load_flags |= boot::load_flag_randomised;
    }

    uint64_t output = 0;
    status = allocate_at_random_slot(size, kernel_alignment, &output, seed & 0xFFFFFFFF,
                                     efi_memory_type::loader_code, lowest_kernel_address,
                                     firmware_64bit() ? ~uint64_t{0} : uint64_t{0xFFFFFFFF});
    if (status != efi_success) {
        fail(handle, status, decompress_failed);
    }

    const uint64_t entry_offset = boot::unpack_kernel_image(
        output, virtual_base, report_decompression_error, report_kernel_error);
    if (entry_offset == boot::unpack_failed) {
        free_pages_range(size, output);
        fail(handle, efi_load_error, decompress_failed);
    }

    status = make_range_executable(output, kernel_executable_size);
    if (status != efi_success) {
        fail(handle, status, decompress_failed);
    }

    initrd_record* initrd = nullptr;
    status =
        load_initrd(efi_loaded_image, page->header.initrd_address_limit, ~uint64_t{0}, &initrd);
    if (status != efi_success)
        fail(handle, status);
    if (initrd != nullptr && initrd->size != 0) {
        page->header.initrd_address_low = static_cast<uint32_t>(initrd->base);
        page->initrd_address_high = static_cast<uint32_t>(initrd->base >> 32);
        page->header.initrd_size_low = static_cast<uint32_t>(initrd->size);
        page->initrd_size_high = static_cast<uint32_t>(initrd->size >> 32);
    }

    // A state a boot loader already put into the page stays.
    if (page->secure_boot_state == 0)
        page->secure_boot_state = get_secure_boot_state();

    request_memory_overwrite();
    static_cast<void>(install_random_seed_table());
    install_tpm_event_log_table();
    setup_screen_information(page);
    install_pci_rom_records(page);
    install_device_properties_record(page);

    status = exit_boot(handle, page);
    if (status != efi_success) {
        fail(handle, status, MESSAGE_ERROR("exit_boot() failed!\n"));
    }

    // Boot services are gone: from here on no firmware service is called.
    detect_sev_and_setup(page);
    switch_paging_levels();
    arch::enter_kernel(output + entry_offset, boot_page);
}
