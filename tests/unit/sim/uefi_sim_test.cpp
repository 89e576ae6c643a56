// The simulated UEFI firmware itself: the stub's tests rely on its checks and answers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

#include "efistub/firmware/firmware_call.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_tcg2.h"
#include "uefi/console.h"
#include "uefi/tcg2.h"

using namespace efistub;

namespace {

class SimulatedFirmware : public sim_uefi::both_widths {};

INSTANTIATE_TEST_SUITE_P(Widths, SimulatedFirmware, sim_uefi::widths, sim_uefi::width_name);

TEST_P(SimulatedFirmware, TablesLieWhereTheFirmwaresWidthCanReachThem) {
    // On x64 the tables lie above 4 GiB, so a pointer cut to 32 bits shows.
    for (uint64_t address :
         {fw.system_table(), fw.boot_services(), fw.con_out(), fw.memory().arena_start()}) {
        EXPECT_EQ(address <= 0xFFFFFFFF, !wide()) << std::hex << address;
    }
    EXPECT_EQ(efi_system_table, fw.system_table());
    EXPECT_EQ(firmware_64bit(), wide());
    const auto* header = reinterpret_cast<const efi_table_header*>(fw.boot_services());
    EXPECT_EQ(header->signature, efi_boot_services_signature);
}

TEST(SimulatedThunk, ChecksEverySlot) {
    sim_uefi::firmware fw;
    fw.use_ia32();
    uint64_t routine = fw.routine_address(fw.routine_of(boot_service::free_pool));
    EXPECT_NONFATAL_FAILURE(call_32bit_firmware(routine, 0x1000, 7, 0, 0, 0, 0, 0, 0),
                            "FreePool takes 1 slots, but slot 2 holds 0x7");
    EXPECT_NONFATAL_FAILURE(call_32bit_firmware(routine, 0x100001000, 0, 0, 0, 0, 0, 0, 0),
                            "slot 1 holds 0x100001000, more than 32 bits");
    EXPECT_NONFATAL_FAILURE(call_32bit_firmware(0x1234, 0, 0, 0, 0, 0, 0, 0, 0),
                            "which is no firmware routine");
    // A stack variable of the ordinary stack lies above 4 GiB: only a low stack will do.
    uint64_t interface = 0;
    EXPECT_NONFATAL_FAILURE((void)call_boot_service(boot_service::handle_protocol,
                                                    fw.image_handle(), &loaded_image_protocol_guid,
                                                    efi_out{&interface}),
                            "more than 32 bits");
    fw.run([&] {
        uint64_t low = 0;
        EXPECT_EQ(call_boot_service(boot_service::handle_protocol, fw.image_handle(),
                                    &loaded_image_protocol_guid, efi_out{&low}),
                  efi_success);
        EXPECT_EQ(low, fw.loaded_image());
    });
}

TEST(SimulatedThunk, JoinsUint64HalvesAndWidensTheStatus) {
    sim_uefi::firmware fw;
    fw.use_ia32();
    uint64_t routine = fw.routine_address(fw.routine_of(boot_service::free_pages));
    EXPECT_EQ(call_32bit_firmware(routine, 0x5000, 0x1, 3, 0, 0, 0, 0, 0), efi_not_found);
    EXPECT_EQ(fw.calls().back().arguments, (std::vector<uint64_t>{0x100005000, 3}));
}

TEST_P(SimulatedFirmware, NthCallFailsAsScripted) {
    fw.fail_call(boot_service::allocate_pool, efi_out_of_resources, 2);
    fw.run([&] {
        std::vector<efi_status> answers;
        for (int i = 0; i < 3; ++i) {
            uint64_t buffer = 0;
            answers.push_back(call_boot_service(boot_service::allocate_pool,
                                                efi_memory_type::loader_data, uint64_t{16},
                                                efi_out{&buffer}));
        }
        EXPECT_EQ(answers,
                  (std::vector<efi_status>{efi_success, efi_out_of_resources, efi_success}));
    });
    EXPECT_EQ(fw.memory().allocations().size(), 2u);
    EXPECT_EQ(fw.calls_of(boot_service::allocate_pool).size(), 3u);
}

TEST_P(SimulatedFirmware, MemoryMapShowsAllocationsAndAsksForRoom) {
    fw.descriptor_size = 48;
    fw.run([&] {
        uint64_t pages = 0;
        ASSERT_EQ(fw.memory().allocate_pages(efi_allocate_type::any_pages,
                                             uint32_t(efi_memory_type::acpi_reclaim), 3, pages),
                  efi_success);
        uint64_t size = 0, key = 0, descriptor_size = 0;
        uint32_t version = 0;
        EXPECT_EQ(call_boot_service(boot_service::get_memory_map, efi_in_out{&size}, nullptr,
                                    efi_out{&key}, efi_out{&descriptor_size}, &version),
                  efi_buffer_too_small);
        ASSERT_NE(size, 0u);
        EXPECT_EQ(size % 48, 0u);
        // The stride and version come with the size, as real firmware gives them.
        EXPECT_EQ(descriptor_size, 48u);
        EXPECT_EQ(version, 1u);
        descriptor_size = 0;
        version = 0;
        std::vector<uint8_t> map(size);
        uint8_t* buffer = nullptr;
        uint64_t room = size + 48; // the pool allocation may add a descriptor
        ASSERT_EQ(call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data, room,
                                    efi_out{reinterpret_cast<uint64_t*>(&buffer)}),
                  efi_success);
        ASSERT_EQ(call_boot_service(boot_service::get_memory_map, efi_in_out{&room}, buffer,
                                    efi_out{&key}, efi_out{&descriptor_size}, &version),
                  efi_success);
        EXPECT_EQ(descriptor_size, 48u);
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(key, fw.map_key());
        bool found = false;
        for (uint64_t offset = 0; offset < room; offset += descriptor_size) {
            const auto* d = reinterpret_cast<const efi_memory_descriptor*>(buffer + offset);
            if (d->physical_start == pages) {
                found =
                    d->type == uint32_t(efi_memory_type::acpi_reclaim) && d->number_of_pages == 3;
            }
        }
        EXPECT_TRUE(found);
    });
}

TEST_P(SimulatedFirmware, MapKeyChangesOnEveryOtherCall) {
    fw.run([&] {
        uint64_t before = fw.map_key();
        uint64_t size = 0;
        (void)call_boot_service(boot_service::get_memory_map, efi_in_out{&size}, nullptr, nullptr,
                                nullptr, nullptr);
        EXPECT_EQ(fw.map_key(), before);
        uint64_t buffer = 0;
        (void)call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                uint64_t{8}, efi_out{&buffer});
        EXPECT_NE(fw.map_key(), before);
    });
}

TEST_P(SimulatedFirmware, AfterExitBootServicesOnlyTheMapAndTheExitAreServed) {
    fw.expect_guard_violations(true);
    fw.run([&] {
        uint64_t size = 0;
        uint64_t buffer = 0;
        auto get_map_size = [&] {
            size = 0;
            return call_boot_service(boot_service::get_memory_map, efi_in_out{&size}, nullptr,
                                     nullptr, nullptr, nullptr);
        };
        auto allocate = [&] {
            return call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                     uint64_t{8}, efi_out{&buffer});
        };
        uint64_t stale_key = fw.map_key() - 1;
        EXPECT_EQ(call_boot_service(boot_service::exit_boot_services, fw.image_handle(), stale_key),
                  efi_invalid_parameter);
        EXPECT_EQ(allocate(), efi_unsupported);
        EXPECT_EQ(get_map_size(), efi_buffer_too_small);
        EXPECT_EQ(
            call_boot_service(boot_service::exit_boot_services, fw.image_handle(), fw.map_key()),
            efi_success);
        EXPECT_TRUE(fw.boot_services_exited());
        EXPECT_EQ(get_map_size(), efi_unsupported);
        EXPECT_EQ(call_protocol(fw.con_out(), text_output_output_string, u"late"), efi_unsupported);
    });
    EXPECT_EQ(fw.guard_violations(),
              (std::vector<std::string>{"AllocatePool", "GetMemoryMap", "ConOut.OutputString"}));
    EXPECT_TRUE(fw.console_writes().empty());
}

TEST_P(SimulatedFirmware, AScriptedExitAttemptArmsTheGuardToo) {
    // The firmware's own ExitBootServices handler never runs for these answers.
    for (const efi_status answer : {efi_device_error, efi_success}) {
        SCOPED_TRACE(answer);
        SetUp();
        fw.expect_guard_violations(true);
        fw.fail_call(boot_service::exit_boot_services, answer);
        fw.run([&] {
            EXPECT_EQ(call_boot_service(boot_service::exit_boot_services, fw.image_handle(),
                                        fw.map_key()),
                      answer);
            EXPECT_EQ(exit_to_firmware(fw.image_handle(), efi_load_error), efi_unsupported);
        });
        EXPECT_EQ(fw.guard_violations(), std::vector<std::string>{"Exit"});
        EXPECT_EQ(fw.boot_services_exited(), answer == efi_success);
    }
}

TEST_P(SimulatedFirmware, ConfigurationTablesAreInstalledReplacedAndDeleted) {
    fw.run([&] {
        EXPECT_EQ(call_boot_service(boot_service::install_configuration_table,
                                    &random_seed_table_guid, uint64_t{0x1000}),
                  efi_success);
        EXPECT_EQ(call_boot_service(boot_service::install_configuration_table,
                                    &random_seed_table_guid, uint64_t{0x2000}),
                  efi_success);
        EXPECT_EQ(find_configuration_table(random_seed_table_guid), 0x2000u);
        EXPECT_EQ(fw.configuration_table_count(), 1u);
        EXPECT_EQ(call_boot_service(boot_service::install_configuration_table,
                                    &random_seed_table_guid, nullptr),
                  efi_success);
        EXPECT_EQ(find_configuration_table(random_seed_table_guid), 0u);
        EXPECT_EQ(call_boot_service(boot_service::install_configuration_table,
                                    &random_seed_table_guid, nullptr),
                  efi_not_found);
    });
}

TEST_P(SimulatedFirmware, ProtocolsAreFoundByHandleAndByGuid) {
    uint64_t first = fw.add_handle();
    uint64_t second = fw.add_handle();
    fw.install_protocol(first, pci_io_protocol_guid, 0x1000);
    fw.install_protocol(second, pci_io_protocol_guid, 0x2000);
    fw.run([&] {
        uint64_t interface = 0;
        EXPECT_EQ(call_boot_service(boot_service::locate_protocol, &pci_io_protocol_guid, nullptr,
                                    efi_out{&interface}),
                  efi_success);
        EXPECT_EQ(interface, 0x1000u);
        EXPECT_EQ(call_boot_service(boot_service::locate_protocol, &rng_protocol_guid, nullptr,
                                    efi_out{&interface}),
                  efi_not_found);

        uint64_t size = 0;
        EXPECT_EQ(call_boot_service(boot_service::locate_handle,
                                    efi_locate_search_type::by_protocol, &pci_io_protocol_guid,
                                    nullptr, efi_in_out{&size}, nullptr),
                  efi_buffer_too_small);
        EXPECT_EQ(size, wide() ? 16u : 8u);
        uint64_t list[2] = {};
        EXPECT_EQ(call_boot_service(boot_service::locate_handle,
                                    efi_locate_search_type::by_protocol, &pci_io_protocol_guid,
                                    nullptr, efi_in_out{&size}, list),
                  efi_success);
        if (wide()) {
            EXPECT_EQ(list[0], first);
            EXPECT_EQ(list[1], second);
        } else {
            EXPECT_EQ(list[0], first | (second << 32));
        }
    });
}

// The stub asks no capability; code that does relies on the published record and its Size rule.
TEST_P(SimulatedFirmware, Tcg2CapabilityIsCopiedUpToTheSizeTheCallerGives) {
    sim_uefi::tcg2_device tpm;
    const uint64_t tcg2 = sim_uefi::install_tcg2(fw, tpm);
    fw.run([&] {
        efi_tcg2_boot_service_capability whole{};
        whole.size = sizeof whole;
        EXPECT_EQ(call_protocol(tcg2, tcg2_get_capability, &whole), efi_success);
        EXPECT_EQ(whole.size, 0x24u);
        EXPECT_EQ(whole.hash_algorithm_bitmap, sim_uefi::tcg2_sha256_bank);
        EXPECT_EQ(whole.supported_event_logs, 3u);
        EXPECT_EQ(whole.tpm_present_flag, 1u);
        EXPECT_EQ(whole.active_pcr_banks, sim_uefi::tcg2_sha256_bank);

        efi_tcg2_boot_service_capability part{};
        part.size = offsetof(efi_tcg2_boot_service_capability, hash_algorithm_bitmap);
        EXPECT_EQ(call_protocol(tcg2, tcg2_get_capability, &part), efi_buffer_too_small);
        EXPECT_EQ(part.size, 0x24u);
        EXPECT_EQ(part.protocol_version.major, 1u);
        EXPECT_EQ(part.hash_algorithm_bitmap, 0u) << "past the caller's size";
    });
}

TEST_P(SimulatedFirmware, ConsoleKeepsEachWrite) {
    fw.run([&] {
        EXPECT_EQ(call_protocol(fw.con_out(), text_output_output_string, u"EFI stub: "),
                  efi_success);
        EXPECT_EQ(call_protocol(fw.con_out(), text_output_output_string, u"hello\r\n"),
                  efi_success);
    });
    EXPECT_EQ(fw.console_writes(), (std::vector<std::u16string>{u"EFI stub: ", u"hello\r\n"}));
}

TEST(MemoryLedger, AllocatesBelowLimitsAtAddressesAndSplitsPartialFrees) {
    sim_uefi::memory_ledger ledger;
    ledger.reset(0x100000, 16); // 0x100000-0x110000
    uint64_t address = 0x107FFF;
    ASSERT_EQ(ledger.allocate_pages(efi_allocate_type::max_address, 2, 2, address), efi_success);
    EXPECT_EQ(address, 0x106000u) << "the highest two pages ending at or below the limit";
    address = 0x107000;
    EXPECT_EQ(ledger.allocate_pages(efi_allocate_type::address, 2, 1, address), efi_not_found);
    address = 0x108000;
    EXPECT_EQ(ledger.allocate_pages(efi_allocate_type::address, 2, 8, address), efi_success);
    address = 0x101FFF;
    EXPECT_EQ(ledger.allocate_pages(efi_allocate_type::max_address, 2, 3, address),
              efi_out_of_resources);
    address = 0;
    EXPECT_EQ(ledger.allocate_pages(efi_allocate_type::any_pages, 7, 1, address),
              efi_invalid_parameter)
        << "conventional memory cannot be allocated";

    EXPECT_EQ(ledger.free_pages(0x10A000, 2), efi_success);
    EXPECT_EQ(ledger.free_pages(0x10A000, 1), efi_not_found);
    auto map = ledger.memory_map();
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (const auto& piece : map) {
        pieces.push_back({piece.start, piece.pages});
    }
    EXPECT_EQ(pieces, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {0x100000, 6}, {0x106000, 4}, {0x10A000, 2}, {0x10C000, 4}}));
}

} // namespace
