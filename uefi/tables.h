// The system table, the boot and runtime services tables, configuration tables and the memory
// map (UEFI specification, chapters 4 and 7).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/guids.h"
#include "uefi/member.h"
#include "uefi/width.h"

namespace efistub {

struct efi_table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

template <class W> struct efi_system_table_record {
    using pointer = typename W::pointer;
    efi_table_header hdr;
    pointer firmware_vendor;
    uint32_t firmware_revision;
    pointer console_in_handle;
    pointer con_in;
    pointer console_out_handle;
    pointer con_out;
    pointer standard_error_handle;
    pointer std_err;
    pointer runtime_services;
    pointer boot_services;
    typename W::uintn number_of_table_entries;
    pointer configuration_table;
};

inline constexpr firmware_member system_table_firmware_vendor =
    EFI_MEMBER(efi_system_table_record, firmware_vendor);
inline constexpr firmware_member system_table_con_in = EFI_MEMBER(efi_system_table_record, con_in);
inline constexpr firmware_member system_table_console_out_handle =
    EFI_MEMBER(efi_system_table_record, console_out_handle);
inline constexpr firmware_member system_table_con_out =
    EFI_MEMBER(efi_system_table_record, con_out);
inline constexpr firmware_member system_table_runtime_services =
    EFI_MEMBER(efi_system_table_record, runtime_services);
inline constexpr firmware_member system_table_boot_services =
    EFI_MEMBER(efi_system_table_record, boot_services);
inline constexpr firmware_member system_table_number_of_table_entries =
    EFI_MEMBER(efi_system_table_record, number_of_table_entries);
inline constexpr firmware_member system_table_configuration_table =
    EFI_MEMBER(efi_system_table_record, configuration_table);

// Index of each boot service's function pointer after the table header, in the table's order.
enum class boot_service : uint32_t {
    raise_tpl,
    restore_tpl,
    allocate_pages,
    free_pages,
    get_memory_map,
    allocate_pool,
    free_pool,
    create_event,
    set_timer,
    wait_for_event,
    signal_event,
    close_event,
    check_event,
    install_protocol_interface,
    reinstall_protocol_interface,
    uninstall_protocol_interface,
    handle_protocol,
    reserved,
    register_protocol_notify,
    locate_handle,
    locate_device_path,
    install_configuration_table,
    load_image,
    start_image,
    exit,
    unload_image,
    exit_boot_services,
    get_next_monotonic_count,
    stall,
    set_watchdog_timer,
    connect_controller,
    disconnect_controller,
    open_protocol,
    close_protocol,
    open_protocol_information,
    protocols_per_handle,
    locate_handle_buffer,
    locate_protocol,
    install_multiple_protocol_interfaces,
    uninstall_multiple_protocol_interfaces,
    calculate_crc32,
    copy_mem,
    set_mem,
    create_event_ex,
};
inline constexpr uint32_t boot_service_count = uint32_t(boot_service::create_event_ex) + 1;

enum class runtime_service : uint32_t {
    get_time,
    set_time,
    get_wakeup_time,
    set_wakeup_time,
    set_virtual_address_map,
    convert_pointer,
    get_variable,
    get_next_variable_name,
    set_variable,
    get_next_high_monotonic_count,
    reset_system,
    update_capsule,
    query_capsule_capabilities,
    query_variable_info,
};
inline constexpr uint32_t runtime_service_count =
    uint32_t(runtime_service::query_variable_info) + 1;

// Attributes of GetVariable and SetVariable.
inline constexpr uint32_t efi_variable_non_volatile = 0x1;
inline constexpr uint32_t efi_variable_bootservice_access = 0x2;
inline constexpr uint32_t efi_variable_runtime_access = 0x4;

// A services table: the header, then one function pointer per service.
template <class W, uint32_t Count> struct efi_services_table_record {
    efi_table_header hdr;
    typename W::pointer function[Count];
};
template <class W>
using efi_boot_services_record = efi_services_table_record<W, boot_service_count>;
template <class W>
using efi_runtime_services_record = efi_services_table_record<W, runtime_service_count>;

// Offset of a service's function pointer in its table.
template <class W> constexpr uint32_t service_offset(uint32_t index) {
    return sizeof(efi_table_header) + index * sizeof(typename W::pointer);
}

inline constexpr uint64_t efi_system_table_signature = 0x5453595320494249;     // "IBI SYST"
inline constexpr uint64_t efi_boot_services_signature = 0x56524553544f4f42;    // "BOOTSERV"
inline constexpr uint64_t efi_runtime_services_signature = 0x56524553544e5552; // "RUNTSERV"

template <class W> struct efi_configuration_table_record {
    efi_guid vendor_guid;
    typename W::pointer vendor_table;
};

enum class efi_allocate_type : uint32_t {
    any_pages,
    max_address,
    address,
};

enum class efi_memory_type : uint32_t {
    reserved,
    loader_code,
    loader_data,
    boot_services_code,
    boot_services_data,
    runtime_services_code,
    runtime_services_data,
    conventional,
    unusable,
    acpi_reclaim,
    acpi_nvs,
    memory_mapped_io,
    memory_mapped_io_port_space,
    pal_code,
    persistent,
    unaccepted,
};

// CreateEvent and SetTimer.
inline constexpr uint32_t efi_event_timer = 0x80000000;
enum class efi_timer_delay : uint32_t {
    cancel,
    periodic,
    relative,
};

enum class efi_locate_search_type : uint32_t {
    all_handles,
    by_register_notify,
    by_protocol,
};

// Memory attributes of descriptors and of the memory-protection services.
inline constexpr uint64_t efi_memory_uc = 0x1;
inline constexpr uint64_t efi_memory_wc = 0x2;
inline constexpr uint64_t efi_memory_wt = 0x4;
inline constexpr uint64_t efi_memory_wb = 0x8;
inline constexpr uint64_t efi_memory_uce = 0x10;
inline constexpr uint64_t efi_memory_wp = 0x1000;
inline constexpr uint64_t efi_memory_rp = 0x2000;
inline constexpr uint64_t efi_memory_xp = 0x4000;
inline constexpr uint64_t efi_memory_nv = 0x8000;
inline constexpr uint64_t efi_memory_more_reliable = 0x10000;
inline constexpr uint64_t efi_memory_ro = 0x20000;
inline constexpr uint64_t efi_memory_sp = 0x40000;
inline constexpr uint64_t efi_memory_cpu_crypto = 0x80000;
inline constexpr uint64_t efi_memory_hot_pluggable = 0x100000;
inline constexpr uint64_t efi_memory_runtime = 0x8000000000000000;

// The same in both widths: every member is 32 or 64 bits. The firmware may hand out larger
// descriptors; walk a map by the descriptor size it reports.
struct efi_memory_descriptor {
    uint32_t type;
    uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};
inline constexpr uint32_t efi_memory_descriptor_version = 1;

inline constexpr uint64_t efi_page_size = 4096;

static_assert(sizeof(efi_system_table_record<x64>) == 120);
static_assert(offsetof(efi_system_table_record<x64>, firmware_vendor) == 24);
static_assert(offsetof(efi_system_table_record<x64>, firmware_revision) == 32);
static_assert(offsetof(efi_system_table_record<x64>, console_in_handle) == 40);
static_assert(offsetof(efi_system_table_record<x64>, con_in) == 48);
static_assert(offsetof(efi_system_table_record<x64>, console_out_handle) == 56);
static_assert(offsetof(efi_system_table_record<x64>, con_out) == 64);
static_assert(offsetof(efi_system_table_record<x64>, standard_error_handle) == 72);
static_assert(offsetof(efi_system_table_record<x64>, std_err) == 80);
static_assert(offsetof(efi_system_table_record<x64>, runtime_services) == 88);
static_assert(offsetof(efi_system_table_record<x64>, boot_services) == 96);
static_assert(offsetof(efi_system_table_record<x64>, number_of_table_entries) == 104);
static_assert(offsetof(efi_system_table_record<x64>, configuration_table) == 112);

static_assert(sizeof(efi_system_table_record<ia32>) == 72);
static_assert(offsetof(efi_system_table_record<ia32>, firmware_vendor) == 24);
static_assert(offsetof(efi_system_table_record<ia32>, firmware_revision) == 28);
static_assert(offsetof(efi_system_table_record<ia32>, console_in_handle) == 32);
static_assert(offsetof(efi_system_table_record<ia32>, con_in) == 36);
static_assert(offsetof(efi_system_table_record<ia32>, console_out_handle) == 40);
static_assert(offsetof(efi_system_table_record<ia32>, con_out) == 44);
static_assert(offsetof(efi_system_table_record<ia32>, standard_error_handle) == 48);
static_assert(offsetof(efi_system_table_record<ia32>, std_err) == 52);
static_assert(offsetof(efi_system_table_record<ia32>, runtime_services) == 56);
static_assert(offsetof(efi_system_table_record<ia32>, boot_services) == 60);
static_assert(offsetof(efi_system_table_record<ia32>, number_of_table_entries) == 64);
static_assert(offsetof(efi_system_table_record<ia32>, configuration_table) == 68);

static_assert(sizeof(efi_boot_services_record<x64>) == 0x178);
static_assert(sizeof(efi_boot_services_record<ia32>) == 0xC8);
static_assert(service_offset<x64>(uint32_t(boot_service::allocate_pages)) == 0x28);
static_assert(service_offset<x64>(uint32_t(boot_service::handle_protocol)) == 0x98);
static_assert(service_offset<x64>(uint32_t(boot_service::exit)) == 0xD8);
static_assert(service_offset<x64>(uint32_t(boot_service::exit_boot_services)) == 0xE8);
static_assert(service_offset<x64>(uint32_t(boot_service::locate_protocol)) == 0x140);
static_assert(service_offset<ia32>(uint32_t(boot_service::allocate_pages)) == 0x20);
static_assert(service_offset<ia32>(uint32_t(boot_service::exit_boot_services)) == 0x80);
static_assert(service_offset<ia32>(uint32_t(boot_service::locate_protocol)) == 0xAC);
static_assert(sizeof(efi_runtime_services_record<x64>) == 0x88);
static_assert(sizeof(efi_runtime_services_record<ia32>) == 0x50);
static_assert(service_offset<x64>(uint32_t(runtime_service::get_variable)) == 0x48);
static_assert(service_offset<ia32>(uint32_t(runtime_service::set_variable)) == 0x38);

static_assert(sizeof(efi_configuration_table_record<x64>) == 24);
static_assert(offsetof(efi_configuration_table_record<x64>, vendor_table) == 16);
static_assert(sizeof(efi_configuration_table_record<ia32>) == 20);
static_assert(offsetof(efi_configuration_table_record<ia32>, vendor_table) == 16);

static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, virtual_start) == 16);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);

} // namespace efistub
