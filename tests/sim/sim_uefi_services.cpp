// The simulated firmware's own answers to the boot services, runtime services and console.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/sim/sim_uefi.h"
#include "uefi/console.h"

namespace sim_uefi {

using namespace efistub;

namespace {

// Argument letters per service, in table order: see firmware::add_routine.
struct service_description {
    const char* name;
    const char* signature;
};

constexpr service_description boot_service_descriptions[boot_service_count] = {
    {"RaiseTPL", "n"},
    {"RestoreTPL", "n"},
    {"AllocatePages", "nnnp"},
    {"FreePages", "qn"},
    {"GetMemoryMap", "ppppp"},
    {"AllocatePool", "nnp"},
    {"FreePool", "p"},
    {"CreateEvent", "nnppp"},
    {"SetTimer", "pnq"},
    {"WaitForEvent", "npp"},
    {"SignalEvent", "p"},
    {"CloseEvent", "p"},
    {"CheckEvent", "p"},
    {"InstallProtocolInterface", "ppnp"},
    {"ReinstallProtocolInterface", "pppp"},
    {"UninstallProtocolInterface", "ppp"},
    {"HandleProtocol", "ppp"},
    {"Reserved", ""},
    {"RegisterProtocolNotify", "ppp"},
    {"LocateHandle", "npppp"},
    {"LocateDevicePath", "ppp"},
    {"InstallConfigurationTable", "pp"},
    {"LoadImage", "nppnnp"},
    {"StartImage", "ppp"},
    {"Exit", "nnnp"},
    {"UnloadImage", "p"},
    {"ExitBootServices", "pn"},
    {"GetNextMonotonicCount", "p"},
    {"Stall", "n"},
    {"SetWatchdogTimer", "nqnp"},
    {"ConnectController", "pppn"},
    {"DisconnectController", "ppp"},
    {"OpenProtocol", "pppppn"},
    {"CloseProtocol", "pppp"},
    {"OpenProtocolInformation", "pppp"},
    {"ProtocolsPerHandle", "ppp"},
    {"LocateHandleBuffer", "npppp"},
    {"LocateProtocol", "ppp"},
    {"InstallMultipleProtocolInterfaces", "*"},
    {"UninstallMultipleProtocolInterfaces", "*"},
    {"CalculateCrc32", "pnp"},
    {"CopyMem", "ppn"},
    {"SetMem", "pnn"},
    {"CreateEventEx", "nnpppp"},
};

constexpr service_description runtime_service_descriptions[runtime_service_count] = {
    {"GetTime", "pp"},
    {"SetTime", "p"},
    {"GetWakeupTime", "ppp"},
    {"SetWakeupTime", "np"},
    {"SetVirtualAddressMap", "nnnp"},
    {"ConvertPointer", "np"},
    {"GetVariable", "ppppp"},
    {"GetNextVariableName", "ppp"},
    {"SetVariable", "ppnnp"},
    {"GetNextHighMonotonicCount", "p"},
    {"ResetSystem", "nnnp"},
    {"UpdateCapsule", "pnq"},
    {"QueryCapsuleCapabilities", "pnpp"},
    {"QueryVariableInfo", "nppp"},
};

efi_status success(const std::vector<uint64_t>&) {
    return efi_success;
}

uint64_t read_u64(uint64_t address) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 8);
    return value;
}

void write_u64(uint64_t address, uint64_t value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
}

} // namespace

std::u16string utf16_at(uint64_t address) {
    std::u16string text;
    for (const auto* unit = reinterpret_cast<const char16_t*>(address); *unit != 0; ++unit) {
        text += *unit;
    }
    return text;
}

void firmware::add_boot_services() {
    for (const auto& service : boot_service_descriptions) {
        add_routine(service.name, service.signature, nullptr);
    }
    auto on = [&](boot_service service, handler body) { set_handler(routine_of(service), body); };

    on(boot_service::allocate_pages, [this](const std::vector<uint64_t>& a) {
        if (a[3] == 0) {
            return efi_invalid_parameter;
        }
        uint64_t address = read_u64(a[3]);
        efi_status status =
            ledger.allocate_pages(efi_allocate_type(a[0]), uint32_t(a[1]), a[2], address);
        if (status == efi_success) {
            write_u64(a[3], address);
        }
        return status;
    });
    on(boot_service::free_pages,
       [this](const std::vector<uint64_t>& a) { return ledger.free_pages(a[0], a[1]); });
    on(boot_service::get_memory_map, [this](const std::vector<uint64_t>& a) {
        if (a[0] == 0) {
            return efi_invalid_parameter;
        }
        std::vector<memory_region> map = ledger.memory_map();
        uint64_t needed = map.size() * descriptor_size;
        if (read_uintn(a[0]) < needed) {
            // Firmware reports the stride and version along with the size, as callers expect
            // when they size their buffer.
            write_uintn(a[0], needed);
            if (a[3] != 0) {
                write_uintn(a[3], descriptor_size);
            }
            if (a[4] != 0) {
                *reinterpret_cast<uint32_t*>(a[4]) = efi_memory_descriptor_version;
            }
            return efi_buffer_too_small;
        }
        if (a[1] == 0 || a[2] == 0 || a[3] == 0 || a[4] == 0) {
            return efi_invalid_parameter;
        }
        for (size_t i = 0; i < map.size(); ++i) {
            uint64_t place = a[1] + i * descriptor_size;
            std::memset(reinterpret_cast<void*>(place), 0, descriptor_size);
            efi_memory_descriptor descriptor{map[i].type, map[i].start, 0, map[i].pages,
                                             map[i].attribute};
            std::memcpy(reinterpret_cast<void*>(place), &descriptor,
                        std::min<size_t>(sizeof(descriptor), descriptor_size));
        }
        write_uintn(a[0], needed);
        write_uintn(a[2], key);
        write_uintn(a[3], descriptor_size);
        *reinterpret_cast<uint32_t*>(a[4]) = efi_memory_descriptor_version;
        return efi_success;
    });
    on(boot_service::allocate_pool, [this](const std::vector<uint64_t>& a) {
        if (a[2] == 0) {
            return efi_invalid_parameter;
        }
        uint64_t address = 0;
        efi_status status = ledger.allocate_pool(uint32_t(a[0]), a[1], address);
        if (status == efi_success) {
            write_uintn(a[2], address);
        }
        return status;
    });
    on(boot_service::free_pool,
       [this](const std::vector<uint64_t>& a) { return ledger.free_pool(a[0]); });
    on(boot_service::create_event, [this](const std::vector<uint64_t>& a) {
        if (a[4] == 0) {
            return efi_invalid_parameter;
        }
        write_uintn(a[4], allocate_firmware_memory(8));
        return efi_success;
    });
    on(boot_service::set_timer, success);
    on(boot_service::close_event, success);
    on(boot_service::wait_for_event, [this](const std::vector<uint64_t>& a) {
        if (a[0] == 0 || a[2] == 0) {
            return efi_invalid_parameter;
        }
        write_uintn(a[2], 0); // the first event is signalled
        return efi_success;
    });
    auto handle_protocol = [this](const std::vector<uint64_t>& a) {
        auto interface = protocol_on(a[0], guid_at(a[1]));
        if (!interface) {
            return efi_unsupported;
        }
        if (a[2] != 0) {
            write_uintn(a[2], *interface);
        }
        return efi_success;
    };
    on(boot_service::handle_protocol, handle_protocol);
    on(boot_service::open_protocol, handle_protocol);
    on(boot_service::close_protocol, success);
    on(boot_service::locate_protocol, [this](const std::vector<uint64_t>& a) {
        efi_guid wanted = guid_at(a[0]);
        for (const auto& [handle, protocols] : handles) {
            if (auto interface = protocol_on(handle, wanted)) {
                write_uintn(a[2], *interface);
                return efi_success;
            }
        }
        return efi_not_found;
    });
    on(boot_service::locate_handle, [this](const std::vector<uint64_t>& a) {
        std::vector<uint64_t> found;
        for (const auto& [handle, protocols] : handles) {
            if (a[0] == uint64_t(efi_locate_search_type::all_handles) ||
                (a[0] == uint64_t(efi_locate_search_type::by_protocol) &&
                 protocol_on(handle, guid_at(a[1])))) {
                found.push_back(handle);
            }
        }
        if (a[3] == 0) {
            return efi_invalid_parameter;
        }
        if (found.empty()) {
            return efi_not_found;
        }
        uint64_t pointer_size = wide ? 8 : 4;
        uint64_t needed = found.size() * pointer_size;
        uint64_t size = read_uintn(a[3]);
        write_uintn(a[3], needed);
        if (size < needed) {
            return efi_buffer_too_small;
        }
        for (size_t i = 0; i < found.size(); ++i) {
            write_uintn(a[4] + i * pointer_size, found[i]);
        }
        return efi_success;
    });
    on(boot_service::locate_device_path,
       [](const std::vector<uint64_t>&) { return efi_not_found; });
    on(boot_service::install_configuration_table, [this](const std::vector<uint64_t>& a) {
        if (a[0] == 0) {
            return efi_invalid_parameter;
        }
        efi_guid guid = guid_at(a[0]);
        for (auto it = tables.begin(); it != tables.end(); ++it) {
            if (it->guid == guid) {
                if (a[1] == 0) {
                    tables.erase(it);
                } else {
                    it->table = a[1];
                }
                write_configuration_tables();
                return efi_success;
            }
        }
        if (a[1] == 0) {
            return efi_not_found;
        }
        add_configuration_table(guid, a[1]);
        return efi_success;
    });
    on(boot_service::exit,
       [](const std::vector<uint64_t>& a) -> efi_status { throw exit_called(a[0], a[1]); });
    on(boot_service::exit_boot_services, [this](const std::vector<uint64_t>& a) {
        return a[1] == key ? efi_success : efi_invalid_parameter;
    });
    on(boot_service::stall, success);
    on(boot_service::set_watchdog_timer, success);
    on(boot_service::disconnect_controller, success);
}

void firmware::add_runtime_services() {
    for (const auto& service : runtime_service_descriptions) {
        add_routine(service.name, service.signature, nullptr);
    }
    set_handler(routine_of(runtime_service::get_variable), [this](const std::vector<uint64_t>& a) {
        if (a[0] == 0 || a[1] == 0 || a[3] == 0) {
            return efi_invalid_parameter;
        }
        auto found = variable(utf16_at(a[0]), guid_at(a[1]));
        if (!found) {
            return efi_not_found;
        }
        if (a[2] != 0) {
            *reinterpret_cast<uint32_t*>(a[2]) = found->attributes;
        }
        uint64_t size = read_uintn(a[3]);
        write_uintn(a[3], found->data.size());
        if (size < found->data.size()) {
            return efi_buffer_too_small;
        }
        if (!found->data.empty()) {
            std::memcpy(reinterpret_cast<void*>(a[4]), found->data.data(), found->data.size());
        }
        return efi_success;
    });
    set_handler(routine_of(runtime_service::set_variable), [this](const std::vector<uint64_t>& a) {
        if (a[0] == 0 || a[1] == 0) {
            return efi_invalid_parameter;
        }
        variable_key where{utf16_at(a[0]), guid_at(a[1])};
        if (a[3] == 0) {
            return variables.erase(where) != 0 ? efi_success : efi_not_found;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(a[4]);
        variables[where] = {uint32_t(a[2]), std::vector<uint8_t>(data, data + a[3])};
        return efi_success;
    });
}

void firmware::add_console() {
    auto output_string = [this](const std::vector<uint64_t>& a) {
        writes.push_back(utf16_at(a[1]));
        return efi_success;
    };
    // Then the Mode pointer.
    uint32_t pointer_size = wide ? 8 : 4;
    con_out_address = new_function_record("ConOut.",
                                          {{"Reset", "pn", success},
                                           {"OutputString", "pp", output_string},
                                           {"TestString", "pp", success},
                                           {"QueryMode", "pnpp", success},
                                           {"SetMode", "pn", success},
                                           {"SetAttribute", "pn", success},
                                           {"ClearScreen", "p", success},
                                           {"SetCursorPosition", "pnn", success},
                                           {"EnableCursor", "pn", success}},
                                          pointer_size);
    // SIMPLE_TEXT_OUTPUT_MODE: six 32-bit fields.
    set_member(con_out_address, EFI_MEMBER(efi_simple_text_output_protocol_record, mode),
               allocate_firmware_memory(24));
    uint64_t console_out_handle = add_handle();
    install_protocol(console_out_handle, simple_text_output_protocol_guid, con_out_address);
    set_member(system_table_address, system_table_console_out_handle, console_out_handle);
    set_member(system_table_address, system_table_con_out, con_out_address);
    set_member(system_table_address, EFI_MEMBER(efi_system_table_record, std_err), con_out_address);

    // Then the WaitForKey event.
    con_in_address = new_function_record(
        "ConIn.",
        {{"Reset", "pn", success},
         {"ReadKeyStroke", "pp", [](const std::vector<uint64_t>&) { return efi_not_ready; }}},
        pointer_size);
    set_member(con_in_address, EFI_MEMBER(efi_simple_text_input_protocol_record, wait_for_key),
               allocate_firmware_memory(8));
    set_member(system_table_address, system_table_con_in, con_in_address);
}

} // namespace sim_uefi
