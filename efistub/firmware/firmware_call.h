// The firmware call layer: every call of the stub into UEFI firmware goes through here, in the
// native form on 64-bit firmware and through the mixed-mode thunk on 32-bit firmware. The width
// is chosen inside this layer (call_firmware, read_member); call sites name the service and its
// arguments once.
//
// Arguments of a call, each of which becomes one slot (two for efi_u64):
// - integers, enums and bools: the value (zero-extended; a signed value by its own width);
// - pointers of the caller: their address (on 32-bit firmware every address handed over must lie
//   below 4 GiB; the thunk keeps the low 32 bits);
// - efi_u64: a UINT64 or EFI_PHYSICAL_ADDRESS passed by value (two slots on 32-bit firmware,
//   low half first);
// - efi_out: a UINTN, handle or pointer that the firmware writes, kept by the caller in 64 bits;
//   zeroed before the call, so 32-bit firmware (which writes 4 bytes) leaves no stale high half;
// - efi_in_out: the same for an in/out UINTN (a buffer size): its value goes in, and on 32-bit
//   firmware its high half is cleared first;
// - efi_status_argument: an EFI_STATUS handed to the firmware, narrowed on 32-bit firmware.
// A pointer to a UINT64 (EFI_PHYSICAL_ADDRESS*, for AllocatePages) is a plain pointer: the
// firmware reads and writes all 8 bytes on both widths.
//
// Firmware records are read in the layout of the firmware's width: name the member with
// EFI_MEMBER (uefi/member.h) or one of the constants beside each record, and read it
// with read_member.
#pragma once

#include <cstdint>
#include <type_traits>

#include "efistub/firmware/call_32bit_firmware.h"
#include "uefi/guids.h"
#include "uefi/member.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace efistub {

// Address of the firmware's system table, stored by the stub's entries.
extern "C" uint64_t efi_system_table;

[[nodiscard]] bool firmware_64bit();

struct efi_u64 {
    uint64_t value;
};
struct efi_out {
    uint64_t* variable;
};
struct efi_in_out {
    uint64_t* variable;
};
struct efi_status_argument {
    efi_status status;
};

// Reads a member of a firmware record at `record`: its offset and size at the firmware's width,
// zero-extended.
[[nodiscard]] uint64_t read_member(uint64_t record, firmware_member member);
// Reads a UINTN or pointer at `address` (4 or 8 bytes by the firmware's width).
[[nodiscard]] uint64_t read_pointer_sized(uint64_t address);
// Bytes of a UINTN or pointer in the firmware's records: 8 or 4.
[[nodiscard]] uint32_t firmware_pointer_size();

namespace call_detail {

inline constexpr uint32_t slot_limit = 8;

struct slots {
    uint64_t value[slot_limit] = {};
    uint32_t count = 0;
    void push(uint64_t slot) { value[count++] = slot; }
};

template <class T> constexpr uint32_t slot_count = 1;
template <> inline constexpr uint32_t slot_count<efi_u64> = 2;

template <class T> uint64_t plain_value(T argument) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(argument);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(argument);
    } else if constexpr (std::is_same_v<T, bool>) {
        return argument ? 1 : 0;
    } else {
        static_assert(std::is_integral_v<T>, "not a firmware call argument");
        return static_cast<std::make_unsigned_t<T>>(argument);
    }
}

template <class T> uint64_t native_slot(T argument) {
    return plain_value(argument);
}
inline uint64_t native_slot(std::nullptr_t) {
    return 0;
}
inline uint64_t native_slot(efi_u64 argument) {
    return argument.value;
}
inline uint64_t native_slot(efi_out argument) {
    *argument.variable = 0;
    return reinterpret_cast<uintptr_t>(argument.variable);
}
inline uint64_t native_slot(efi_in_out argument) {
    return reinterpret_cast<uintptr_t>(argument.variable);
}
inline uint64_t native_slot(efi_status_argument argument) {
    return argument.status;
}

template <class T> void push_32bit(slots& list, T argument) {
    list.push(plain_value(argument));
}
inline void push_32bit(slots& list, std::nullptr_t) {
    list.push(0);
}
inline void push_32bit(slots& list, efi_u64 argument) {
    list.push(static_cast<uint32_t>(argument.value));
    list.push(argument.value >> 32);
}
inline void push_32bit(slots& list, efi_out argument) {
    *argument.variable = 0;
    list.push(reinterpret_cast<uintptr_t>(argument.variable));
}
inline void push_32bit(slots& list, efi_in_out argument) {
    *argument.variable = static_cast<uint32_t>(*argument.variable);
    list.push(reinterpret_cast<uintptr_t>(argument.variable));
}
inline void push_32bit(slots& list, efi_status_argument argument) {
    list.push(narrow_status(argument.status));
}

template <class... A> efi_status call_native(uint64_t routine, A... arguments) {
    using routine_type = efi_status(__attribute__((ms_abi))*)(decltype(native_slot(arguments))...);
    return reinterpret_cast<routine_type>(routine)(native_slot(arguments)...);
}

template <class... A> efi_status call_32bit(uint64_t routine, A... arguments) {
    static_assert((0 + ... + slot_count<A>) <= slot_limit, "more than eight 32-bit slots");
    slots list;
    (push_32bit(list, arguments), ...);
    return call_32bit_firmware(routine, list.value[0], list.value[1], list.value[2], list.value[3],
                               list.value[4], list.value[5], list.value[6], list.value[7]);
}

} // namespace call_detail

// Calls the firmware function at `routine` in the form of the firmware's width.
template <class... A> [[nodiscard]] efi_status call_firmware(uint64_t routine, A... arguments) {
    if (firmware_64bit()) {
        return call_detail::call_native(routine, arguments...);
    }
    return call_detail::call_32bit(routine, arguments...);
}

// Calls the function at `index` of a services table (table header, then function pointers):
// boot services, runtime services, DXE services.
template <class... A>
[[nodiscard]] efi_status call_table_service(uint64_t table, uint32_t index, A... arguments) {
    uint64_t offset = sizeof(efi_table_header) + uint64_t{index} * firmware_pointer_size();
    return call_firmware(read_pointer_sized(table + offset), arguments...);
}

template <class... A>
[[nodiscard]] efi_status call_boot_service(boot_service which, A... arguments) {
    return call_table_service(read_member(efi_system_table, system_table_boot_services),
                              static_cast<uint32_t>(which), arguments...);
}

template <class... A>
[[nodiscard]] efi_status call_runtime_service(runtime_service which, A... arguments) {
    return call_table_service(read_member(efi_system_table, system_table_runtime_services),
                              static_cast<uint32_t>(which), arguments...);
}

// Calls a protocol member function. The protocol's address is passed as the first argument
// (the "This" of every protocol function); `arguments` are the ones after it.
// By index: the function pointer at `member_index` pointers into the record, for protocols that
// are nothing but pointers and UINTNs (text output, GOP, RNG, TCG2 ...).
template <class... A>
[[nodiscard]] efi_status call_protocol(uint64_t interface, uint32_t member_index, A... arguments) {
    uint64_t routine =
        read_pointer_sized(interface + uint64_t{member_index} * firmware_pointer_size());
    return call_firmware(routine, interface, arguments...);
}
// By member: for records whose functions follow 64-bit members (file protocols, PCI I/O).
template <class... A>
[[nodiscard]] efi_status call_protocol(uint64_t interface, firmware_member member, A... arguments) {
    return call_firmware(read_member(interface, member), interface, arguments...);
}

// The address of the first configuration table whose GUID is `guid`, or 0.
[[nodiscard]] uint64_t find_configuration_table(efi_guid guid);

// `bytes` rounded up to whole pages; 0 for a count within the last page of the address space.
[[nodiscard]] constexpr uint64_t page_rounded(uint64_t bytes) {
    return (bytes + efi_page_size - 1) & ~(efi_page_size - 1);
}

// AllocatePages(AllocateMaxAddress, EfiLoaderData) of ceil(size / 4096) pages at or below
// `maximum` (on 32-bit firmware at most 0xFFFFFFFF), rounded down to the last byte of a page.
// On success `*address` is the start of the pages; on failure it is not written. A maximum
// below 0xFFF, where no whole page fits, answers EFI_OUT_OF_RESOURCES without a call.
[[nodiscard]] efi_status allocate_pages_below(uint64_t size, uint64_t* address, uint64_t maximum);

// FreePages of the ceil(size / 4096) pages at `address`; nothing for size 0. The status is not
// used.
void free_pages_range(uint64_t size, uint64_t address);

// FreePool of a buffer the stub allocated; the status is not used, as nothing could act on it.
void free_pool(uint64_t buffer);
inline void free_pool(const void* buffer) {
    free_pool(reinterpret_cast<uint64_t>(buffer));
}

// Exit(handle, status, 0, null), the status narrowed on 32-bit firmware. Returns only if the
// firmware's Exit does, with its status.
efi_status exit_to_firmware(uint64_t handle, efi_status status);

} // namespace efistub
