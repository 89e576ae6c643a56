// Firmware kind, system table and configuration-table lookups over simulated UEFI structures.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/core/boot_params.h"
#include "boot/core/firmware_data.h"
#include "tests/sim/sim_physical_memory.h"

namespace {

// The regions lie 1 MiB apart, so the small mappings made at them cannot overlap.
constexpr uint64_t system_table = 0x7f00'0000;
constexpr uint64_t config_tables = 0x7f10'0000;
constexpr uint64_t records = 0x7f20'0000;

constexpr efistub::efi_guid guid_a =
    efistub::efi_guid{0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efistub::efi_guid guid_b =
    efistub::efi_guid{0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// The type of the value decides how many bytes are written, so callers cast to the exact field
// width. A 64-bit value put into a 32-bit field at the end of a mapping would reach past it.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(sim::physical_memory().at(address, sizeof value), &value, sizeof value);
}

class FirmwareData : public ::testing::Test {
  protected:
    boot::boot_parameter_block page{};

    void SetUp() override { sim::reset_physical_memory(); }

    void firmware(const char* signature, uint64_t table_address) {
        // Copies four bytes without a terminator, as the field is a bare signature. Tests may call
        // this again to switch the firmware kind or table address while the mapped memory stays.
        std::memcpy(page.efi.firmware_loader_signature, signature, 4);
        page.efi.firmware_system_table_low = static_cast<uint32_t>(table_address);
        page.efi.firmware_system_table_high = static_cast<uint32_t>(table_address >> 32);
    }
    // A 64-bit system table; NumberOfTableEntries is a UINTN of which only the low half counts.
    void system_table_64(uint64_t tables, uint64_t entries) {
        // The mapping ends right behind the table pointer: 0x70 + 8 = 0x78. The 32-bit layout
        // below has 4-byte fields and ends at 0x44 + 4 = 0x48.
        sim::physical_memory().map(system_table, 0x78);
        put(system_table + 0x68, entries);
        put(system_table + 0x70, tables);
    }
    void system_table_32(uint32_t tables, uint32_t entries) {
        sim::physical_memory().map(system_table, 0x48);
        put(system_table + 0x40, entries);
        put(system_table + 0x44, tables);
    }
    // A chain of setup records, each mapped with exactly its own bytes.
    void
    chain(std::initializer_list<std::pair<boot::setup_record_kind, std::vector<uint8_t>>> list) {
        uint64_t address = records;
        page.header.setup_record_list = address;
        size_t left = list.size();
        for (const auto& [kind, payload] : list) {
            // The link is 0 for the last record, which ends the chain. With two records the first
            // points to 0x7f201000 and the second to 0. The 0x1000 spacing limits a payload to
            // 0xff0 bytes before it would run into the next record.
            const uint64_t next = --left ? address + 0x1000 : 0;
            // The header takes 16 bytes: the link in 8, then kind and payload length in 4 each.
            sim::physical_memory().map(address, 16 + payload.size());
            put(address, next);
            put(address + 8, static_cast<uint32_t>(kind));
            put(address + 12, static_cast<uint32_t>(payload.size()));
            std::memcpy(sim::physical_memory().at(address + 16, payload.size()), payload.data(),
                        payload.size());
            address = next;
        }
    }
    static std::vector<uint8_t> efi_tables_payload(uint64_t table_address) {
        // The address occupies the last 8 of 0x18 bytes, so this is the shortest payload that
        // still holds it whole.
        std::vector<uint8_t> payload(0x18);
        std::memcpy(payload.data() + 0x10, &table_address, 8);
        return payload;
    }
    struct location {
        int32_t result;
        uint64_t address;
        uint32_t count;
    };
    location locate() const {
        // The outputs start with marker values, so an output the call did not write shows up as
        // 0xdead or 0xbeef and not as a plausible zero.
        location l{0, 0xdead, 0xbeef};
        l.result = boot::efi_config_table_location(page, &l.address, &l.count);
        return l;
    }
};

TEST_F(FirmwareData, GuidBytesStandAsInVendorGuid) {
    // The first three GUID fields are stored little-endian, so 0x8868e871 begins with 0x71, while
    // the last eight bytes keep their written order. Table lookups compare against this layout.
    const uint8_t expected[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                  0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    EXPECT_EQ(std::memcmp(&guid_a, expected, 16), 0);
}

TEST_F(FirmwareData, KindFromTheSignature) {
    // All four characters count, with their case: EL65 and el64 each miss by little and must give
    // none, as must a zeroed field.
    const struct {
        const char* signature;
        boot::firmware_kind kind;
    } cases[] = {
        {"EL64", boot::firmware_kind::uefi_64bit}, {"EL32", boot::firmware_kind::uefi_32bit},
        {"\0\0\0\0", boot::firmware_kind::none},   {"EL65", boot::firmware_kind::none},
        {"el64", boot::firmware_kind::none},
    };
    for (const auto& c : cases) {
        std::memcpy(page.efi.firmware_loader_signature, c.signature, 4);
        EXPECT_EQ(boot::boot_firmware_kind(page), c.kind) << c.signature;
    }
}

TEST_F(FirmwareData, SystemTableAddressJoinsBothHalves) {
    // The low half has its top bit set, so a sign-extending join would spoil the upper half.
    page.efi.firmware_system_table_low = 0x89abcdef;
    page.efi.firmware_system_table_high = 0x1;
    EXPECT_EQ(boot::efi_system_table_address(page), 0x1'89abcdefu);
}

TEST_F(FirmwareData, LocationFrom64BitSystemTable) {
    firmware("EL64", system_table);
    // The low half of the count is 3 and the high half 1; a 64-bit reading that was clamped or
    // rejected would not give 3.
    system_table_64(config_tables, 0x1'0000'0003);
    const location l = locate();
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.address, config_tables);
    EXPECT_EQ(l.count, 3u);
}

TEST_F(FirmwareData, FirstEfiTablesRecordOverridesTheAddressButNotTheCount) {
    firmware("EL64", system_table);
    system_table_64(config_tables, 5);
    // The walk must pass over a record of another kind and then stop at the first match. The
    // addresses in the records are not mapped, as the location is only reported, never read.
    chain({{boot::setup_record_kind::pci_rom, std::vector<uint8_t>(0x30)},
           {boot::setup_record_kind::efi_tables, efi_tables_payload(0x5550000)},
           {boot::setup_record_kind::efi_tables, efi_tables_payload(0x6660000)}});
    const location l = locate();
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.address, 0x5550000u);
    EXPECT_EQ(l.count, 5u);
}

TEST_F(FirmwareData, EfiTablesRecordWithoutAnAddressLeadsToTheSystemTable) {
    firmware("EL64", system_table);
    system_table_64(config_tables, 5);
    // An address of 0 counts as absent, but the record still ends the search: the second one, with
    // 0x6660000, must not be picked up.
    chain({{boot::setup_record_kind::efi_tables, efi_tables_payload(0)},
           {boot::setup_record_kind::efi_tables, efi_tables_payload(0x6660000)}});
    EXPECT_EQ(locate().address, config_tables);
}

// The record is mapped with only its own bytes: reading an address past them would fail here.
TEST_F(FirmwareData, EfiTablesRecordTooShortForAnAddressIsNotReadPast) {
    firmware("EL64", system_table);
    system_table_64(config_tables, 5);
    chain({{boot::setup_record_kind::efi_tables, std::vector<uint8_t>(0x10)}});
    const location l = locate();
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.address, config_tables);
}

TEST_F(FirmwareData, LocationFrom32BitSystemTableIgnoresRecords) {
    firmware("EL32", system_table);
    system_table_32(0x3330000, 7);
    // This record would win on 64-bit firmware; here the address has to come from the 32-bit
    // system table.
    chain({{boot::setup_record_kind::efi_tables, efi_tables_payload(0x5550000)}});
    const location l = locate();
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.address, 0x3330000u);
    EXPECT_EQ(l.count, 7u);
}

TEST_F(FirmwareData, LocationFailuresSetNoOutput) {
    // The system table is mapped and well formed, so the failures below stem from the arguments,
    // the zero address or the signature, and not from unreadable memory.
    system_table_64(config_tables, 5);
    uint64_t address = 0xdead;
    uint32_t count = 0xbeef;

    firmware("EL64", system_table);
    EXPECT_EQ(boot::efi_config_table_location(page, nullptr, &count), -22);
    EXPECT_EQ(boot::efi_config_table_location(page, &address, nullptr), -22);

    firmware("EL64", 0);
    EXPECT_EQ(boot::efi_config_table_location(page, &address, &count), -22);

    firmware("NONE", system_table);
    EXPECT_EQ(boot::efi_config_table_location(page, &address, &count), -22);

    // Checked once after all the failures, since any one of them that wrote an output would have
    // destroyed the marker for good.
    EXPECT_EQ(address, 0xdeadu);
    EXPECT_EQ(count, 0xbeefu);
}

// Entries of 24 bytes (64-bit) or 20 bytes (32-bit firmware): GUID, then VendorTable.
void config_entries(uint64_t at, size_t entry_size,
                    std::initializer_list<std::pair<efistub::efi_guid, uint64_t>> entries) {
    // Maps exactly the given entries, so a lookup that walked beyond the count would touch
    // unmapped memory.
    sim::physical_memory().map(at, entry_size * entries.size());
    uint64_t entry = at;
    for (const auto& [guid, table] : entries) {
        std::memcpy(sim::physical_memory().at(entry, 16), &guid, 16);
        if (entry_size == 24)
            put(entry + 16, table);
        else
            put(entry + 16, static_cast<uint32_t>(table));
        entry += entry_size;
    }
}

TEST_F(FirmwareData, LookupOn64BitFirmwareFindsTheFirstMatch) {
    firmware("EL64", system_table);
    // Both halves of the first two table addresses are nonzero, so cutting one to 32 bits would
    // show. The later duplicate of guid_a carries 0x5555, which would betray a search that kept
    // the last match.
    config_entries(config_tables, 24,
                   {{guid_b, 0x1111'0000'2222}, {guid_a, 0x3333'0000'4444}, {guid_a, 0x5555}});
    EXPECT_EQ(boot::efi_config_table_lookup(page, config_tables, 3, guid_a), 0x3333'0000'4444u);
    EXPECT_EQ(boot::efi_config_table_lookup(page, config_tables, 3, guid_b), 0x1111'0000'2222u);
    // With a count of 1 only the guid_b entry may be examined, so guid_a is not found although it
    // lies right behind.
    EXPECT_EQ(boot::efi_config_table_lookup(page, config_tables, 1, guid_a), 0u);
}

// A boot loader names these tables on the boot-protocol roads: one the processor cannot reach
// (the simulated one reports no width, so 36 bits) is never read.
TEST_F(FirmwareData, TablesOutOfReachAreNotRead) {
    // 0x1000000000 is 2^36, the first address beyond 36 bits; the other value has only bit 63 set.
    for (const uint64_t out_of_reach : {uint64_t{0x8000000000000000}, uint64_t{0x1000000000}}) {
        SCOPED_TRACE(out_of_reach);
        firmware("EL64", out_of_reach);
        EXPECT_NE(locate().result, 0);
        firmware("EL64", system_table);
        EXPECT_EQ(boot::efi_config_table_lookup(page, out_of_reach, 1, guid_a), 0u);
    }
    // The whole table must be in reach, not only its first entry.
    firmware("EL64", system_table);
    // The table starts 0x1000 bytes below 2^36, but 0x100 entries of 24 bytes take 0x1800, so it
    // would end 0x800 bytes beyond the limit.
    EXPECT_EQ(boot::efi_config_table_lookup(page, 0xffffff000, 0x100, guid_a), 0u);
}

TEST_F(FirmwareData, LookupOn32BitFirmwareReadsNarrowEntries) {
    firmware("EL32", system_table);
    // guid_a starts at offset 20, so stepping by 24 would miss it. The table address has bit 31
    // set and must come back zero-extended.
    config_entries(config_tables, 20, {{guid_b, 0x1000}, {guid_a, 0xfedc'ba98}});
    EXPECT_EQ(boot::efi_config_table_lookup(page, config_tables, 2, guid_a), 0xfedc'ba98u);
}

// Nothing is mapped at the table address: a read there would fail the test.
TEST_F(FirmwareData, LookupReadsNothingWithoutEntriesOrWithoutUefi) {
    // The signature is valid here, so the count of 0 alone has to prevent the read. The second
    // half reverses this, with four entries claimed but an unknown signature.
    firmware("EL64", system_table);
    EXPECT_EQ(boot::efi_config_table_lookup(page, config_tables, 0, guid_a), 0u);
    firmware("BIOS", system_table);
    EXPECT_EQ(boot::efi_config_table_lookup(page, config_tables, 4, guid_a), 0u);
}

} // namespace
