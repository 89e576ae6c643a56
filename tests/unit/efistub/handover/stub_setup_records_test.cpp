// The setup records the stub copies from the firmware, on the simulated firmware in both widths:
// PCI option ROM records in handle order behind a boot loader's records, and Apple's
// device-properties record, with every failure that skips a device or the step.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/core/boot_params.h"
#include "efistub/handover/device_properties.h"
#include "efistub/handover/pci_rom_records.h"
#include "tests/sim/sim_uefi_devices.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

std::u16string error(const char* text) {
    std::u16string out = u"EFI stub: ERROR: ";
    for (const char* c = text; *c != 0; ++c)
        out += static_cast<char16_t>(*c);
    return out + u"\r\n";
}

class stub_setup_records : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        page_address = fw.allocate_firmware_memory(sizeof(boot::boot_parameter_block), 4096);
    }

    boot::boot_parameter_block& page() const {
        return *reinterpret_cast<boot::boot_parameter_block*>(page_address);
    }

    // The list's records in order.
    std::vector<const boot::setup_record*> records() const {
        std::vector<const boot::setup_record*> list;
        // Bounded, for a list that still runs in a cycle.
        for (uint64_t at = page().header.setup_record_list; at != 0 && list.size() < 1000;
             at = reinterpret_cast<const boot::setup_record*>(at)->next)
            list.push_back(reinterpret_cast<const boot::setup_record*>(at));
        return list;
    }

    // A boot loader's record already on the list.
    uint64_t loader_record() {
        const uint64_t record = fw.allocate_firmware_memory(16 + 8);
        reinterpret_cast<boot::setup_record*>(record)->kind = 1;
        reinterpret_cast<boot::setup_record*>(record)->length = 8;
        page().header.setup_record_list = record;
        return record;
    }

    void install_roms() {
        fw.run([&] { install_pci_rom_records(&page()); });
    }
    void install_properties() {
        fw.run([&] { install_device_properties_record(&page()); });
    }

    uint64_t page_address = 0;
};
INSTANTIATE_TEST_SUITE_P(Widths, stub_setup_records, sim_uefi::widths, sim_uefi::width_name);

bytes rom_bytes(uint32_t size, uint8_t seed) {
    bytes rom(size);
    for (uint32_t i = 0; i < size; ++i)
        rom[i] = static_cast<uint8_t>(seed + i * 3);
    if (size >= 2) {
        rom[0] = 0x55;
        rom[1] = 0xaa;
    }
    return rom;
}

TEST_P(stub_setup_records, each_rom_becomes_a_record_in_handle_order_behind_the_loaders) {
    const uint64_t first = loader_record();
    sim_uefi::pci_device devices[3];
    for (uint32_t i = 0; i < 3; ++i) {
        devices[i].vendor = static_cast<uint16_t>(0x1af4 + i);
        devices[i].device = static_cast<uint16_t>(0x1000 + i);
        devices[i].segment = i;
        devices[i].bus = 0x10 + i;
        devices[i].slot = 0x1f - i;
        devices[i].function = i % 8;
        devices[i].rom = rom_bytes(0x200 * (i + 1), static_cast<uint8_t>(i));
        static_cast<void>(sim_uefi::install_pci_device(fw, devices[i]));
    }
    install_roms();

    const auto list = records();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(list[0]), first);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto* rom = reinterpret_cast<const boot::pci_rom_record*>(list[i + 1]);
        const uint64_t size = devices[i].rom.size();
        EXPECT_EQ(rom->kind, uint32_t(boot::setup_record_kind::pci_rom));
        EXPECT_EQ(rom->length, size + 0x30);
        EXPECT_EQ(rom->vendor_identifier, devices[i].vendor);
        EXPECT_EQ(rom->device_identifier, devices[i].device);
        EXPECT_EQ(rom->rom_size, size);
        EXPECT_EQ(rom->pci_segment, devices[i].segment);
        EXPECT_EQ(rom->bus, devices[i].bus);
        EXPECT_EQ(rom->device, devices[i].slot);
        EXPECT_EQ(rom->function, devices[i].function);
        // The bytes between the identifiers and the ROM size are 0.
        const auto* head = reinterpret_cast<const uint8_t*>(rom);
        EXPECT_EQ(bytes(head + 0x14, head + 0x18), bytes(4));
        EXPECT_EQ(bytes(rom->rom_image, rom->rom_image + size), devices[i].rom);
        const auto& pool = fw.memory().allocations().at(reinterpret_cast<uint64_t>(rom));
        EXPECT_TRUE(pool.pool);
        EXPECT_EQ(pool.type, uint32_t(efi_memory_type::loader_data));
        EXPECT_EQ(pool.pool_size, size + 0x40);
    }
    // The handle buffer went back; only the records stay.
    EXPECT_EQ(fw.calls_of(boot_service::free_pool).size(), 1u);
    EXPECT_EQ(fw.console_text(), u"");
}

// A boot loader's list is walked as the loader walks it: to its end, however long, and where it
// cannot be followed (a cycle, a record out of reach) the new record replaces the link that
// leads on, so the kernel gets an ordinary list.
TEST_P(stub_setup_records, a_boot_loaders_list_gets_the_record_behind_its_last_reachable_one) {
    constexpr uint64_t garbage = 0x0000deadbeef0000;
    struct list_case {
        const char* name;
        uint32_t records;        // the boot loader's, chained in order
        int64_t loops_back_to;   // the index the last one's next leads back to, or -1
        uint64_t last_next = 0;  // else the last one's next
        uint64_t empty_head = 0; // the head of a list without records
        bool ia32_only = false;
    } cases[] = {
        {"300 records", 300, -1},
        {"a record that links to itself", 1, 0},
        {"a cycle behind two records", 5, 2},
        {"a record out of reach behind two", 2, -1, garbage},
        {"a head out of reach", 0, -1, 0, garbage},
        {"a record above 4 GiB on 32-bit firmware", 2, -1, uint64_t{1} << 32, 0, true},
    };
    for (const list_case& c : cases) {
        if (c.ia32_only && wide())
            continue;
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<uint64_t> chain;
        for (uint32_t i = 0; i < c.records; ++i) {
            chain.push_back(fw.allocate_firmware_memory(16));
            reinterpret_cast<boot::setup_record*>(chain.back())->kind = 1;
            if (i > 0)
                reinterpret_cast<boot::setup_record*>(chain[i - 1])->next = chain.back();
        }
        page().header.setup_record_list = chain.empty() ? c.empty_head : chain.front();
        if (!chain.empty())
            reinterpret_cast<boot::setup_record*>(chain.back())->next =
                c.loops_back_to >= 0 ? chain[c.loops_back_to] : c.last_next;
        sim_uefi::pci_device device;
        device.rom = rom_bytes(0x200, 1);
        static_cast<void>(sim_uefi::install_pci_device(fw, device));
        install_roms();

        const auto list = records();
        ASSERT_EQ(list.size(), chain.size() + 1);
        for (size_t i = 0; i < chain.size(); ++i)
            EXPECT_EQ(reinterpret_cast<uint64_t>(list[i]), chain[i]);
        EXPECT_EQ(list.back()->kind, uint32_t(boot::setup_record_kind::pci_rom));
        EXPECT_EQ(fw.memory().pool_blocks(), 1u);
    }
}

TEST_P(stub_setup_records, devices_without_a_usable_rom_or_identity_are_skipped) {
    const struct skip_case {
        const char* what;
        sim_uefi::pci_device device;
        bool recorded;
        std::u16string message;
    } cases[] = {
        {"a ROM of exactly 16 MiB", {.rom = rom_bytes(0x1000000, 1)}, true, u""},
        {"a ROM above 16 MiB", {.rom = rom_bytes(0x200, 1), .rom_size = 0x1000001}, false, u""},
        {"RomSize 0", {.rom = rom_bytes(0x200, 1), .rom_size = 0}, false, u""},
        {"no RomImage", {.rom_size = 0x200}, false, u""},
        {"vendor unreadable",
         {.rom = rom_bytes(0x200, 1), .vendor_read = efi_device_error},
         false,
         error("Failed to read rom->vendor")},
        {"device unreadable",
         {.rom = rom_bytes(0x200, 1), .device_read = efi_device_error},
         false,
         error("Failed to read rom->devid")},
        {"no location", {.rom = rom_bytes(0x200, 1), .location = efi_unsupported}, false, u""},
    };
    for (const skip_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        static_cast<void>(sim_uefi::install_pci_device(fw, c.device));
        // A good device after it still gets its record.
        sim_uefi::pci_device good;
        good.rom = rom_bytes(0x400, 9);
        static_cast<void>(sim_uefi::install_pci_device(fw, good));
        install_roms();
        const auto list = records();
        ASSERT_EQ(list.size(), c.recorded ? 2u : 1u);
        EXPECT_EQ(reinterpret_cast<const boot::pci_rom_record*>(list.back())->rom_size, 0x400u);
        EXPECT_EQ(fw.console_text(), c.message);
        // A record that was given up is freed: only the linked ones stay in pool.
        EXPECT_EQ(fw.memory().pool_blocks(), list.size());
    }
}

TEST_P(stub_setup_records, a_handle_without_the_interface_is_skipped_and_failures_end_the_step) {
    sim_uefi::pci_device device;
    device.rom = rom_bytes(0x200, 1);
    static_cast<void>(sim_uefi::install_pci_device(fw, device));
    // HandleProtocol that succeeds with a null interface.
    fw.script_call(boot_service::handle_protocol,
                   [&](const sim_uefi::call& call) -> std::optional<efi_status> {
                       fw.write_uintn(call.arguments[2], 0);
                       return efi_success;
                   });
    install_roms();
    EXPECT_TRUE(records().empty());

    const struct step_case {
        const char* what;
        std::function<void()> arrange;
        std::u16string message;
    } cases[] = {
        {"no PCI I/O handles", [] {}, u""},
        {"the size query fails",
         [&] { fw.fail_call(boot_service::locate_handle, efi_device_error); }, u""},
        {"no handle buffer",
         [&] { fw.fail_call(boot_service::allocate_pool, efi_out_of_resources); },
         error("Failed to allocate memory for 'pci_handle'")},
        {"no record", [&] { fw.fail_call(boot_service::allocate_pool, efi_out_of_resources, 2); },
         error("Failed to allocate memory for 'rom'")},
        {"the second LocateHandle fails",
         [&] { fw.fail_call(boot_service::locate_handle, efi_device_error, 2); }, u""},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (std::string(c.what) != "no PCI I/O handles")
            static_cast<void>(sim_uefi::install_pci_device(fw, device));
        c.arrange();
        install_roms();
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(fw.console_text(), c.message);
        for (const auto& [address, taken] : fw.memory().allocations())
            EXPECT_FALSE(taken.pool) << std::hex << address;
    }
}

TEST_P(stub_setup_records, apple_firmware_gives_its_properties_blob_as_the_last_record) {
    fw.set_firmware_vendor(u"Apple");
    const uint64_t first = loader_record();
    sim_uefi::apple_properties_device properties;
    properties.blob = rom_bytes(300, 7);
    static_cast<void>(sim_uefi::install_apple_properties(fw, properties));
    install_properties();
    const auto list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(list[0]), first);
    EXPECT_EQ(list[1]->kind, uint32_t(boot::setup_record_kind::device_properties));
    EXPECT_EQ(list[1]->length, 300u);
    EXPECT_EQ(list[1]->next, 0u);
    EXPECT_EQ(bytes(list[1]->payload, list[1]->payload + 300), properties.blob);
    const auto& pool = fw.memory().allocations().at(reinterpret_cast<uint64_t>(list[1]));
    EXPECT_EQ(pool.type, uint32_t(efi_memory_type::loader_data));
    EXPECT_EQ(pool.pool_size, 316u);
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(stub_setup_records, a_growing_blob_is_fetched_again_and_a_failed_one_is_not_linked) {
    const struct blob_case {
        const char* what;
        // GetAll's answers after the size query: {status, size it sets}.
        std::vector<std::pair<efi_status, uint32_t>> answers;
        std::optional<uint32_t> linked_size;
        uint32_t pool_frees;
    } cases[] = {
        {"grows once", {{efi_buffer_too_small, 200}, {efi_success, 200}}, 200, 1},
        {"asks again for no more", {{efi_buffer_too_small, 100}}, std::nullopt, 1},
        {"asks again for less", {{efi_buffer_too_small, 50}}, std::nullopt, 1},
        {"fails otherwise", {{efi_device_error, 100}}, std::nullopt, 1},
        {"claims more than it was given", {{efi_success, 101}}, std::nullopt, 1},
    };
    for (const blob_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fw.set_firmware_vendor(u"Apple");
        sim_uefi::apple_properties_device properties;
        size_t answered = 0;
        properties.answer = [&](uint64_t buffer, uint32_t& size) {
            if (buffer == 0) {
                size = 100;
                return efi_buffer_too_small;
            }
            const auto& [status, new_size] = c.answers.at(answered++);
            if (status == efi_success)
                std::memset(reinterpret_cast<void*>(buffer), 0x5a, std::min(size, new_size));
            size = new_size;
            return status;
        };
        static_cast<void>(sim_uefi::install_apple_properties(fw, properties));
        install_properties();
        EXPECT_EQ(answered, c.answers.size());
        const auto list = records();
        ASSERT_EQ(list.size(), c.linked_size ? 1u : 0u);
        if (c.linked_size) {
            EXPECT_EQ(list[0]->length, *c.linked_size);
            EXPECT_EQ(fw.memory().allocations().at(reinterpret_cast<uint64_t>(list[0])).pool_size,
                      *c.linked_size + 16u);
        }
        EXPECT_EQ(fw.calls_of(boot_service::free_pool).size(), c.pool_frees);
        EXPECT_EQ(fw.console_text(), u"");
    }
}

TEST_P(stub_setup_records, the_properties_step_needs_apple_its_protocol_and_a_blob) {
    const struct apple_case {
        const char* what;
        std::u16string vendor;
        std::optional<uint64_t> version; // none: no protocol
        bytes blob;
        std::optional<efi_status> allocation;
        std::u16string message;
    } cases[] = {
        {"another vendor", u"Simulated firmware", 0x10000, bytes(8), std::nullopt, u""},
        {"a vendor that goes on after Apple", u"Apple Inc.", 0x10000, bytes(8), std::nullopt, u""},
        {"no protocol", u"Apple", std::nullopt, bytes(8), std::nullopt, u""},
        {"another version", u"Apple", 0x20000, bytes(8), std::nullopt,
         error("Unsupported properties proto version")},
        {"an empty blob", u"Apple", 0x10000, bytes{}, std::nullopt, u""},
        {"no pool", u"Apple", 0x10000, bytes(8), efi_out_of_resources,
         error("Failed to allocate memory for 'properties'")},
    };
    for (const apple_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fw.set_firmware_vendor(c.vendor);
        sim_uefi::apple_properties_device properties;
        properties.blob = c.blob;
        if (c.version) {
            properties.version = *c.version;
            static_cast<void>(sim_uefi::install_apple_properties(fw, properties));
        }
        if (c.allocation)
            fw.fail_call(boot_service::allocate_pool, *c.allocation);
        install_properties();
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(fw.console_text(), c.message);
    }
}

// The record is the blob and 16 bytes: on 32-bit firmware a blob of 0xFFFFFFF0 bytes or more
// would wrap the pool size to almost nothing.
TEST_P(stub_setup_records, a_blob_whose_record_exceeds_the_pool_size_is_refused) {
    fw.set_firmware_vendor(u"Apple");
    sim_uefi::apple_properties_device properties;
    bool copied = false;
    properties.answer = [&](uint64_t buffer, uint32_t& size) {
        if (buffer == 0) {
            size = 0xFFFFFFF0;
            return efi_buffer_too_small;
        }
        copied = true;
        return efi_success;
    };
    static_cast<void>(sim_uefi::install_apple_properties(fw, properties));
    install_properties();
    EXPECT_FALSE(copied);
    EXPECT_TRUE(records().empty());
    for (const auto& call : fw.calls_of(boot_service::allocate_pool))
        EXPECT_EQ(call.arguments[1], 0x100000000u);
    EXPECT_EQ(fw.console_text(), error("Failed to allocate memory for 'properties'"));
}

} // namespace
