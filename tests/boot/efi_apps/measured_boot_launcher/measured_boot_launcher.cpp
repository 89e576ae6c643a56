// The measured-boot launcher: an x64 UEFI application that starts bootimage through its PE entry
// as a boot loader does that offers an initrd, and shows what the image measured into the TPM.
//
// From its own FAT drive it reads launcher.cfg, bootimage and initrd.img. It loads bootimage with
// LoadImage, gives it the command_line of launcher.cfg as its LoadOptions (UTF-16 with the NUL
// counted in LoadOptionsSize), offers initrd.img through EFI_LOAD_FILE2_PROTOCOL on the initrd's
// vendor media device path (5568e427-68fc-4f3d-ac74-ca555231cc68), and puts itself in front of
// ExitBootServices before StartImage. On the image's first ExitBootServices it reads the
// firmware's TCG2 event log (crypto-agile format) and prints, for every EV_EVENT_TAG event of
// PCR 9, measured_boot_launcher_event=<tag id>,<SHA-256 digest in hex>, then
// measured_boot_launcher_events=<count>; then it passes the call on. Its own failures print
// measured_boot_launcher_error=<what> <status> and end the emulator.
#include <cstdint>

#include "tests/boot/efi_apps/common/compiler_support.h"
#include "tests/boot/efi_apps/common/emulator_exit.h"
#include "tests/boot/efi_apps/common/launch_preparation.h"
#include "tests/boot/efi_apps/common/launcher_firmware.h"
#include "tests/boot/efi_apps/common/launcher_settings.h"
#include "uefi/device_path.h"
#include "uefi/files.h"
#include "uefi/guids.h"
#include "uefi/tables.h"
#include "uefi/tcg2.h"

namespace {

using efi_apps::native_status;
using efi_apps::uintn;

constexpr native_status buffer_too_small = 0x8000000000000005;
constexpr uint32_t measured_pcr = 9;
constexpr uint16_t sha256_algorithm = 0x000B;
constexpr uint32_t sha256_size = 32;
constexpr uint32_t most_algorithms = 8;

struct [[gnu::packed]] initrd_path {
    efistub::efi_vendor_media_device_path vendor;
    efistub::efi_device_path_node end;
};
const initrd_path initrd_device_path = {
    {{efistub::device_path_type_media, efistub::device_path_subtype_media_vendor, {20, 0}},
     efistub::QUARN_EFI_INITRD_MEDIA_GUID},
    {efistub::device_path_type_end, efistub::device_path_subtype_end_entire, {4, 0}}};

efi_apps::file_bytes initrd;
uintn original_exit_boot_services;
bool log_shown;

native_status load_initrd(uintn, uintn, uint8_t, uintn* size, void* buffer) {
    if (size == nullptr)
        return 0x8000000000000002;
    const uintn room = *size;
    *size = initrd.size;
    if (buffer == nullptr || room < initrd.size)
        return buffer_too_small;
    memcpy(buffer, initrd.data, initrd.size);
    return 0;
}
template <class T> T read(const uint8_t* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

void print_digest(uint32_t tag, const uint8_t* digest) {
    char text[9 + 1 + 2 * sha256_size + 1];
    uint32_t used = 0;
    text[used++] = '0';
    text[used++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4)
        text[used++] = "0123456789abcdef"[(tag >> shift) & 0xf];
    text[used++] = ',';
    for (uint32_t i = 0; i < sha256_size; ++i) {
        text[used++] = "0123456789abcdef"[digest[i] >> 4];
        text[used++] = "0123456789abcdef"[digest[i] & 0xf];
    }
    text[used] = 0;
    efi_apps::report_text("event", text);
}

// Walks the crypto-agile log from its first record (a TCG_PCR_EVENT holding the algorithm
// table) to the last entry the firmware names.
void show_tagged_events() {
    uintn tcg2 = 0;
    efi_apps::check(efi_apps::call_boot_service(efistub::boot_service::locate_protocol,
                                                &efistub::tcg2_protocol_guid, nullptr, &tcg2),
                    "TCG2 protocol");
    const auto& protocol = *efi_apps::at<efistub::efi_tcg2_protocol_record<efistub::x64>>(tcg2);
    uint64_t location = 0, last = 0;
    uint8_t truncated = 0;
    efi_apps::check(efi_apps::call_firmware(protocol.get_event_log, tcg2,
                                            efistub::efi_tcg2_event_log_format_tcg_2, &location,
                                            &last, &truncated),
                    "event log");
    const auto* first = efi_apps::at<const uint8_t>(location);
    const auto head = read<efistub::tcg_pcr_event>(first);
    const uint8_t* header = first + sizeof head;
    const uint32_t count =
        read<uint32_t>(header + offsetof(efistub::tcg_log_header_event_head, number_of_algorithms));
    if (count > most_algorithms)
        efi_apps::fail("algorithms in the log", count);
    uint16_t ids[most_algorithms], sizes[most_algorithms];
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = header + sizeof(efistub::tcg_log_header_event_head) + 4 * i;
        ids[i] = read<uint16_t>(entry);
        sizes[i] = read<uint16_t>(entry + 2);
    }
    uint32_t shown = 0;
    for (const uint8_t* event = header + head.event_size;
         last != 0 && efi_apps::address_of(event) <= last;) {
        const auto record = read<efistub::tcg_pcr_event2_head>(event);
        const uint8_t* at = event + sizeof record;
        const uint8_t* sha256 = nullptr;
        for (uint32_t d = 0; d < record.digest_count; ++d) {
            const uint16_t id = read<uint16_t>(at);
            uint32_t size = 0;
            for (uint32_t i = 0; i < count; ++i)
                size = ids[i] == id ? sizes[i] : size;
            if (size == 0)
                efi_apps::fail("digest of an unknown algorithm", id);
            if (id == sha256_algorithm)
                sha256 = at + 2;
            at += 2 + size;
        }
        const uint32_t event_size = read<uint32_t>(at);
        const uint8_t* data = at + 4;
        if (record.pcr_index == measured_pcr && record.event_type == efistub::tcg_ev_event_tag &&
            sha256 != nullptr && event_size >= 4) {
            print_digest(read<uint32_t>(data), sha256);
            ++shown;
        }
        event = data + event_size;
    }
    efi_apps::report("events", shown);
    if (truncated != 0)
        efi_apps::report_text("log_truncated", "yes");
}

native_status exit_boot_services(uintn image_handle, uintn map_key) {
    // Only the first call is looked at: printing may change the memory map, which the image
    // answers by reading it again and calling once more.
    if (!log_shown) {
        log_shown = true;
        show_tagged_events();
    }
    return efi_apps::call_firmware(original_exit_boot_services, image_handle, map_key);
}

} // namespace

extern "C" native_status measured_boot_launcher_main(uintn image_handle, uintn system_table) {
    efi_apps::start_launcher("measured_boot_launcher", system_table);
    const uintn root = efi_apps::open_own_volume(efi_apps::own_loaded_image(image_handle));
    const char* settings =
        reinterpret_cast<const char*>(efi_apps::read_file(root, u"launcher.cfg").data);
    const efi_apps::file_bytes image = efi_apps::read_file(root, u"bootimage");
    initrd = efi_apps::read_file(root, u"initrd.img");

    uintn child = 0;
    efi_apps::check(efi_apps::call_boot_service(efistub::boot_service::load_image, uint8_t{0},
                                                image_handle, nullptr, image.data,
                                                static_cast<uintn>(image.size), &child),
                    "LoadImage");
    efistub::efi_loaded_image_protocol_record<efistub::x64>* loaded = nullptr;
    efi_apps::check(efi_apps::call_boot_service(efistub::boot_service::handle_protocol, child,
                                                &efistub::loaded_image_protocol_guid, &loaded),
                    "image's loaded image");
    efi_apps::set_load_options(*loaded, efi_apps::find_setting(settings, "command_line"));

    auto* provider = static_cast<efistub::efi_load_file2_protocol_record<efistub::x64>*>(
        efi_apps::allocate_pool(sizeof(efistub::efi_load_file2_protocol_record<efistub::x64>)));
    provider->load_file = efi_apps::address_of(reinterpret_cast<const void*>(&load_initrd));
    uintn handle = 0;
    efi_apps::check(efi_apps::call_boot_service(efistub::boot_service::install_protocol_interface,
                                                &handle, &efistub::device_path_protocol_guid,
                                                uintn{0}, &initrd_device_path),
                    "initrd device path");
    efi_apps::check(efi_apps::call_boot_service(efistub::boot_service::install_protocol_interface,
                                                &handle, &efistub::load_file2_protocol_guid,
                                                uintn{0}, provider),
                    "LoadFile2");

    auto& services = *efi_apps::at<efistub::efi_boot_services_record<efistub::x64>>(
        efi_apps::firmware_system_table().boot_services);
    auto& slot =
        services.function[static_cast<uint32_t>(efistub::boot_service::exit_boot_services)];
    original_exit_boot_services = slot;
    slot = efi_apps::address_of(reinterpret_cast<const void*>(&exit_boot_services));

    efi_apps::check(
        efi_apps::call_boot_service(efistub::boot_service::start_image, child, nullptr, nullptr),
        "StartImage");
    efi_apps::fail("the image returned", 0);
}
