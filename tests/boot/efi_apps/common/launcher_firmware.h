// The launchers' calls into the firmware they run on, at the width they are built for. Each
// target's own calling convention is the firmware's (Microsoft x64 for x86_64, cdecl for i686),
// so a firmware function is called as a plain function of its arguments' natural sizes: UINTN,
// handles and pointers as uintn, a UINT64 as uint64_t.
//
// Report lines are "<launcher>_<key>=<value>", numbers in lower-case hexadecimal with 0x, as the
// test kernel writes its own. A failure prints "<launcher>_error=<what> <status>" and ends the
// emulator.
#pragma once

#include <cstdint>

#include "tests/boot/efi_apps/common/bootimage_file.h"
#include "uefi/loaded_image.h"
#include "uefi/tables.h"
#include "uefi/width.h"

namespace efi_apps {

#if defined(__x86_64__)
using native_width = efistub::x64;
#else
using native_width = efistub::ia32;
#endif
using uintn = native_width::uintn;
using native_status = uintn; // EFI_STATUS is a UINTN

template <class T> T* at(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
inline uintn address_of(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

// Keeps the launcher's name and the firmware's system table, then prints "<launcher>=start".
void start_launcher(const char* name, uintn system_table);
[[nodiscard]] const efistub::efi_system_table_record<native_width>& firmware_system_table();

template <class... A> native_status call_firmware(uintn routine, A... arguments) {
    using function = native_status (*)(A...);
    return reinterpret_cast<function>(static_cast<uintptr_t>(routine))(arguments...);
}
template <class... A> native_status call_boot_service(efistub::boot_service which, A... arguments) {
    const auto& services =
        *at<efistub::efi_boot_services_record<native_width>>(firmware_system_table().boot_services);
    return call_firmware(services.function[static_cast<uint32_t>(which)], arguments...);
}

// Firmware console output; "\n" goes out as "\r\n".
void print(const char* text);
void report(const char* key, uint64_t value);
void report_text(const char* key, const char* text);

[[noreturn]] void fail(const char* what, uint64_t status);
// Fails unless `status` is a success or a warning.
void check(native_status status, const char* what);

// AllocatePool of EfiLoaderData.
[[nodiscard]] void* allocate_pool(uintn size);
// AllocatePages of `memory` for `size` bytes, of the allocation `type` with `address` (the
// maximum or the exact address; ignored for any pages). Returns the pages' start.
[[nodiscard]] uint64_t allocate_pages(efistub::efi_allocate_type type,
                                      efistub::efi_memory_type memory, uint64_t size,
                                      uint64_t address, const char* what);

// The launcher's loaded image and the root directory of the drive it was loaded from.
[[nodiscard]] efistub::efi_loaded_image_protocol_record<native_width>&
own_loaded_image(uintn image_handle);
[[nodiscard]] uintn open_own_volume(const efistub::efi_loaded_image_protocol_record<native_width>&);

// A whole file of that directory, NUL-terminated, in pool memory.
[[nodiscard]] file_bytes read_file(uintn root, const char16_t* name);

} // namespace efi_apps
