// RSDP search and location, and the SRAT walk into immovable_regions, over ACPI tables built in
// simulated memory. Each table is mapped with exactly its own bytes, so a read past one fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/core/acpi.h"
#include "boot/core/boot_params.h"
#include "boot/core/firmware_data.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/unit/serial_capture.h"

namespace boot {
// Defined in the namespace of the type, because the comparisons inside std::vector and GoogleTest
// find the operator through its argument. In the unnamed namespace below they would not see it.
bool operator==(const immovable_region& a, const immovable_region& b) {
    return a.base == b.base && a.size == b.size;
}
} // namespace boot

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t command_line_at = 0x20000;
constexpr uint64_t ebda_at = 0x9fc00;
constexpr uint64_t bios_area = 0xe0000;
constexpr uint64_t rsdt_at = 0x7fe0000, xsdt_at = 0x7fe1000;
constexpr uint64_t fadt_at = 0x7fe2000, other_srat_at = 0x7fe3000;
constexpr uint64_t srat_at = 0x8000000; // last, room for large tables

// Grows the buffer with zeros when the value does not fit, so an offset equal to the current size
// appends.
template <typename T> void put(bytes& b, size_t offset, T value) {
    if (b.size() < offset + sizeof value)
        b.resize(offset + sizeof value);
    std::memcpy(b.data() + offset, &value, sizeof value);
}

uint8_t sum(const bytes& b, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = static_cast<uint8_t>(s + b[i]);
    return s;
}

struct rsdp_layout {
    uint8_t revision = 2;
    uint32_t rsdt = rsdt_at;
    uint64_t xsdt = xsdt_at;
    bool good_checksum = true;
    bool good_extended_checksum = true;
};

// Builds 36 bytes whatever the revision. Each checksum byte is the negated sum of its range while
// that byte is still zero, so the range adds up to 0 modulo 256; a bad one is off by 1. The
// checksum over 20 bytes comes first, because the one over 36 covers byte 8 as well.
bytes rsdp(const rsdp_layout& s) {
    bytes b(36);
    std::memcpy(b.data(), "RSD PTR ", 8);
    std::memcpy(b.data() + 9, "QUARN ", 6);
    b[15] = s.revision;
    put(b, 16, s.rsdt);
    put(b, 20, uint32_t{36});
    put(b, 24, s.xsdt);
    b[8] = static_cast<uint8_t>(-sum(b, 20) + (s.good_checksum ? 0 : 1));
    b[32] = static_cast<uint8_t>(-sum(b, 36) + (s.good_extended_checksum ? 0 : 1));
    return b;
}

// Maps to at least the 36 bytes of a table header, even for a smaller length. The checksum byte
// stays zero: signature and length are what gets written here.
bytes table(const char* signature, uint32_t length) {
    bytes b(length < 36 ? 36 : length);
    std::memcpy(b.data(), signature, 4);
    put(b, 4, length);
    return b;
}

// `Entry` sets the width of an address: 4 bytes in an RSDT, 8 in an XSDT. Two XSDT entries give a
// length of 36 + 2 * 8 = 52.
template <typename Entry> bytes root_table(const char* signature, std::vector<uint64_t> entries) {
    bytes b = table(signature, static_cast<uint32_t>(36 + entries.size() * sizeof(Entry)));
    for (size_t i = 0; i < entries.size(); ++i)
        put(b, 36 + i * sizeof(Entry), static_cast<Entry>(entries[i]));
    return b;
}

struct affinity {
    uint64_t base, length;
    uint32_t flags = 1; // enabled
    uint8_t entry_length = 40;
};

// The fields are written into at least 32 bytes and the entry is cut to its stated length
// afterwards. With an entry_length of 16 the base survives at offset 8, while the length and the
// flags are gone.
bytes memory_affinity(const affinity& a) {
    bytes b(a.entry_length < 32 ? 32 : a.entry_length);
    b[0] = 1;
    b[1] = a.entry_length;
    put(b, 8, a.base);
    put(b, 16, a.length);
    put(b, 28, a.flags);
    b.resize(a.entry_length);
    return b;
}

bytes processor_affinity() {
    bytes b(16);
    b[0] = 0;
    b[1] = 16;
    return b;
}

// An SRAT of the given subtables; `length` other than 0 overrides the table's length field (and
// the bytes mapped), to cut or pad it.
bytes srat(const std::vector<bytes>& subtables, uint32_t length = 0) {
    bytes b = table("SRAT", 48);
    for (const bytes& s : subtables)
        b.insert(b.end(), s.begin(), s.end());
    if (length != 0)
        b.resize(length);
    // Written last, from the final size, so that the length field agrees with the bytes mapped
    // even after the table has been cut or padded.
    put(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

class Acpi : public ::testing::Test {
  protected:
    boot::boot_parameter_block page{};
    test::serial_capture serial;

    // Also called by a test itself to start again from empty memory. Page 0 has to be mapped
    // before the EBDA segment can be written into it.
    void SetUp() override {
        sim::reset_physical_memory();
        boot::active_boot_parameters = &page;
        // BIOS data area with the EBDA segment, the EBDA and the BIOS read-only area, all empty.
        sim::physical_memory().map(0, 0x1000);
        set_ebda_segment(ebda_at >> 4);
        sim::physical_memory().map(ebda_at, 0x400);
        sim::physical_memory().map(bios_area, 0x20000);
    }

    static void set_ebda_segment(uint16_t segment) {
        std::memcpy(sim::physical_memory().at(0x40e, 2), &segment, 2);
    }
    // Writes into memory that is already mapped (low memory).
    static void write(uint64_t address, const bytes& b) {
        std::memcpy(sim::physical_memory().at(address, b.size()), b.data(), b.size());
    }
    // Maps exactly the bytes of a table at its address.
    static void place(uint64_t address, const bytes& b) {
        // Tests call this again for an address in use to put a table of another size there, which
        // then replaces the earlier one.
        std::memcpy(sim::physical_memory().map(address, b.size()), b.data(), b.size());
    }
    void command_line(const std::string& text) {
        place(command_line_at, bytes(text.begin(), text.end() + 1));
        page.header.command_line_address_low = command_line_at;
    }

    static std::vector<boot::immovable_region> regions(int32_t count) {
        // The table of regions is a global that keeps entries of earlier walks, so only the first
        // `count` count. Zero or a negative count gives an empty vector.
        return {boot::immovable_regions, boot::immovable_regions + (count > 0 ? count : 0)};
    }
};

// --- RSDP search ---

struct search_case {
    const char* name;
    uint64_t offset; // from the start of the BIOS area
    rsdp_layout layout;
    bool found;
};

class RsdpSearch : public Acpi, public ::testing::WithParamInterface<search_case> {};

TEST_P(RsdpSearch, AcceptsOnlyValidStructuresAtSixteenByteSteps) {
    const search_case& c = GetParam();
    write(bios_area + c.offset, rsdp(c.layout));
    // A search without a result returns 0. The case at the last step lies at 0x1ffd0, where 36
    // bytes end at 0x1fff4; one step further they would end at 0x20004, beyond the area. Offset
    // 0x1238 is 8 bytes off a step and must be passed over.
    EXPECT_EQ(boot::search_rsdp_signature(bios_area, 0x20000), c.found ? bios_area + c.offset : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RsdpSearch,
    ::testing::Values(search_case{"Revision0", 0x1230, {.revision = 0}, true},
                      search_case{"Revision2", 0x1230, {.revision = 2}, true},
                      search_case{"LastStepOfTheArea", 0x1ffd0, {.revision = 2}, true},
                      search_case{"NotOnASixteenByteStep", 0x1238, {.revision = 0}, false},
                      search_case{
                          "BadChecksum", 0x1230, {.revision = 0, .good_checksum = false}, false},
                      search_case{"Revision2BadExtendedChecksum",
                                  0x1230,
                                  {.revision = 2, .good_extended_checksum = false},
                                  false},
                      // Revision 1 has no extended checksum to check.
                      search_case{"Revision1BadExtendedChecksum",
                                  0x1230,
                                  {.revision = 1, .good_extended_checksum = false},
                                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Acpi, SearchSkipsAnInvalidCandidateForALaterValidOne) {
    write(bios_area + 0x100, rsdp({.revision = 0, .good_checksum = false}));
    write(bios_area + 0x200, rsdp({.revision = 0}));
    EXPECT_EQ(boot::search_rsdp_signature(bios_area, 0x20000), bios_area + 0x200);
    // The range now ends where the valid structure begins, so that one is no longer found.
    EXPECT_EQ(boot::search_rsdp_signature(bios_area, 0x200), 0u);
}

// --- locate_rsdp ---

TEST_F(Acpi, BootPagePointerWinsWithoutReadingMemory) {
    // Nothing is mapped from here on, so a look at a BIOS area or at the structure itself would
    // fail.
    sim::reset_physical_memory();
    page.acpi_root_pointer = 0x12345670;
    EXPECT_EQ(boot::locate_rsdp(), 0x12345670u);
}

TEST_F(Acpi, BiosSearchPrefersTheExtendedBiosDataArea) {
    write(ebda_at + 0x40, rsdp({.revision = 0}));
    write(bios_area + 0x40, rsdp({.revision = 0}));
    EXPECT_EQ(boot::locate_rsdp(), ebda_at + 0x40);
}

TEST_F(Acpi, BiosSearchFallsBackToTheReadOnlyArea) {
    write(bios_area + 0xa5a0, rsdp({.revision = 2}));
    EXPECT_EQ(boot::locate_rsdp(), bios_area + 0xa5a0);
}

TEST_F(Acpi, EbdaSegmentAtOrBelow0x400IsNotSearched) {
    set_ebda_segment(0x40);
    write(0x400, rsdp({.revision = 0}));
    EXPECT_EQ(boot::locate_rsdp(), 0u);
    // Refusing the EBDA does not end the search: the read-only area still gets its turn.
    write(bios_area + 0x10, rsdp({.revision = 0}));
    EXPECT_EQ(boot::locate_rsdp(), bios_area + 0x10);
}

class AcpiOnUefi : public Acpi {
  protected:
    static constexpr uint64_t system_table = 0x7f000000, config_tables = 0x7f100000;
    static constexpr efistub::efi_guid acpi_20 = efistub::efi_guid{
        0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
    static constexpr efistub::efi_guid acpi_10 = efistub::efi_guid{
        0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
    static constexpr efistub::efi_guid other = efistub::efi_guid{
        0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

    // Builds the 64-bit EFI system table with the number of configuration tables at offset 0x68
    // and their address at 0x70. Each entry takes 24 bytes, a GUID of 16 and an address of 8.
    // `table_address` is what the boot page announces and may be 0 while the table itself is still
    // placed.
    void firmware(uint64_t table_address,
                  std::vector<std::pair<efistub::efi_guid, uint64_t>> entries) {
        std::memcpy(page.efi.firmware_loader_signature, "EL64", 4);
        page.efi.firmware_system_table_low = static_cast<uint32_t>(table_address);
        bytes st(0x78);
        put(st, 0x68, uint64_t{entries.size()});
        put(st, 0x70, entries.empty() ? uint64_t{0} : config_tables);
        place(system_table, st);
        bytes tables;
        for (const auto& [guid, address] : entries) {
            tables.insert(tables.end(), reinterpret_cast<const uint8_t*>(&guid),
                          reinterpret_cast<const uint8_t*>(&guid) + 16);
            put(tables, tables.size(), address);
        }
        if (!tables.empty())
            place(config_tables, tables);
    }
};

// The ACPI 1.0 entry comes first in the list, so the choice follows the GUID and not the position.
// The unrelated entry points to 0x1, where nothing could be read as a table.
TEST_F(AcpiOnUefi, TakesTheAcpi20TableBeforeTheAcpi10One) {
    firmware(system_table, {{other, 0x1}, {acpi_10, 0x7fa0000}, {acpi_20, 0x7fb0000}});
    EXPECT_EQ(boot::locate_rsdp(), 0x7fb0000u); // taken as it is, without a check
}

TEST_F(AcpiOnUefi, TakesTheAcpi10TableWhenAlone) {
    firmware(system_table, {{other, 0x1}, {acpi_10, 0x7fa0000}});
    EXPECT_EQ(boot::locate_rsdp(), 0x7fa0000u);
}

TEST_F(AcpiOnUefi, WithoutAcpiTablesSearchesTheBiosAreas) {
    firmware(system_table, {{other, 0x1}});
    write(bios_area + 0x40, rsdp({.revision = 0}));
    EXPECT_EQ(boot::locate_rsdp(), bios_area + 0x40);
}

TEST_F(AcpiOnUefi, MissingSystemTableIsFatal) {
    firmware(0, {});
    EXPECT_THROW((void)boot::locate_rsdp(), sim::halted);
    EXPECT_EQ(
        serial.text(),
        "\n\nEFI support advertised, but unable to locate system table.\n\n -- System halted");
}

TEST_F(AcpiOnUefi, MissingConfigurationTableIsFatal) {
    // An empty list gives both a count of 0 and a null address for the configuration tables.
    firmware(system_table, {});
    EXPECT_THROW((void)boot::locate_rsdp(), sim::halted);
    EXPECT_EQ(serial.text(), "\n\nEFI config table not found.\n\n -- System halted");
}

// --- SRAT walk ---

class SratWalk : public Acpi {
  protected:
    // The stored root pointer leads through the XSDT (and an RSDT, for the cases that choose it) to
    // the given SRAT; the other SRAT, reached only through the RSDT, lists one range of its own.
    void tables(const bytes& srat_bytes, rsdp_layout layout = {}) {
        write(bios_area + 0x100, rsdp(layout));
        page.acpi_root_pointer = bios_area + 0x100;
        // Both root tables list the FADT before their SRAT, so the walk has to compare signatures
        // and go on past the first table.
        place(xsdt_at, root_table<uint64_t>("XSDT", {fadt_at, srat_at}));
        place(rsdt_at, root_table<uint32_t>("RSDT", {fadt_at, other_srat_at}));
        place(fadt_at, table("FACP", 36));
        place(srat_at, srat_bytes);
        // The two SRATs describe different ranges, so the region a test gets back tells which root
        // table the walk went through. This one gives 0xabc00000.
        place(other_srat_at, srat({memory_affinity({rsdt_marker, 0x1000})}));
    }
    static constexpr uint64_t rsdt_marker = 0xabc00000;
    static const inline boot::immovable_region via_rsdt{rsdt_marker, 0x1000};
    static const inline boot::immovable_region via_xsdt{0x10000000, 0x10000000};

    static bytes one_range_srat() { return srat({memory_affinity({0x10000000, 0x10000000})}); }
};

// Regions come out in table order and without gaps for the skipped entries. Processor entries of
// 16 bytes lie between memory entries of 40, so the walk must advance by each entry's own length.
TEST_F(SratWalk, GathersPresentFixedRangesInOrder) {
    tables(srat({
        processor_affinity(), memory_affinity({0x0, 0xa0000}),
        memory_affinity({0x100000, 0x3ff00000, 1u << 1}), // hot-pluggable: skipped
        memory_affinity({0x40000000, 0}),                 // empty: skipped
        processor_affinity(),
        memory_affinity({0x40000000, 0x40000000, 0}), // disabled: the bit is not tested
    }));
    const int32_t count = boot::gather_srat_fixed_memory();
    EXPECT_EQ(regions(count),
              (std::vector<boot::immovable_region>{{0x0, 0xa0000}, {0x40000000, 0x40000000}}));
}

enum class found { nothing, through_stored_pointer, through_option };

struct option_case {
    const char* name;
    const char* command_line;
    found expected;
    // A null pointer means that the serial port must stay silent, so an unexpected warning fails
    // the case too.
    const char* warning = nullptr;
};

class SratOptions : public SratWalk, public ::testing::WithParamInterface<option_case> {};

TEST_P(SratOptions, DecideWhetherAndWhereToLook) {
    const option_case& c = GetParam();
    // The stored pointer leads through the XSDT to one SRAT; the option's RSDP at 0xf0000 (of
    // revision 0) through the RSDT to the other.
    tables(one_range_srat());
    // The address lies inside the BIOS area that SetUp has mapped. Revision 0 leads through the
    // RSDT, which makes the option's result different from that of the stored pointer.
    write(0xf0000, rsdp({.revision = 0}));
    command_line(c.command_line);
    const int32_t count = boot::gather_srat_fixed_memory();
    switch (c.expected) {
    case found::nothing:
        EXPECT_EQ(count, 0);
        break;
    case found::through_stored_pointer:
        EXPECT_EQ(regions(count), std::vector<boot::immovable_region>{via_xsdt});
        break;
    case found::through_option:
        EXPECT_EQ(regions(count), std::vector<boot::immovable_region>{via_rsdt});
        break;
    }
    if (c.warning != nullptr)
        EXPECT_NE(serial.text().find(c.warning), std::string::npos) << serial.text();
    else
        EXPECT_EQ(serial.text(), "");
}

// A value that cannot be used falls back to the stored pointer. Too long or out of reach gives a
// warning; trailing text, zero and an empty value are dropped in silence. The longest value
// accepted has 18 characters, 0x and 16 digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SratOptions,
    ::testing::Values(
        option_case{"NoOptions", "quiet", found::through_stored_pointer},
        option_case{"AcpiOff", "acpi=off acpi_rsdp=0xf0000", found::nothing},
        option_case{"AcpiOffline", "acpi=offline", found::through_stored_pointer},
        option_case{"RsdpHex", "acpi_rsdp=0xf0000", found::through_option},
        option_case{"RsdpHexWithoutPrefix", "acpi_rsdp=f0000", found::through_option},
        option_case{"RsdpEighteenCharacters", "acpi_rsdp=0x00000000000f0000",
                    found::through_option},
        option_case{"RsdpNineteenCharacters", "acpi_rsdp=0x000000000000f0000",
                    found::through_stored_pointer, "acpi_rsdp= value too long; ignoring"},
        option_case{"RsdpTrailingText", "acpi_rsdp=0xf0000x", found::through_stored_pointer},
        option_case{"RsdpZero", "acpi_rsdp=0", found::through_stored_pointer},
        option_case{"RsdpEmpty", "acpi_rsdp=", found::through_stored_pointer},
        // Nothing is read there: the simulated memory would fail the test.
        option_case{"RsdpNonCanonical", "acpi_rsdp=0x8000000000000000",
                    found::through_stored_pointer, "acpi_rsdp= address out of reach; ignoring"},
        option_case{"RsdpBeyondTheAddressWidth", "acpi_rsdp=0x1000000000",
                    found::through_stored_pointer, "acpi_rsdp= address out of reach; ignoring"},
        option_case{"RsdpEndingPastTheAddressWidth", "acpi_rsdp=0xfffffffff0",
                    found::through_stored_pointer, "acpi_rsdp= address out of reach; ignoring"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SratWalk, NoRootPointerMeansNoRestriction) {
    EXPECT_EQ(boot::gather_srat_fixed_memory(), 0);
}

TEST_F(SratWalk, RootTableChoice) {
    const struct {
        const char* name;
        rsdp_layout layout;
        const char* command_line;
        bool via_xsdt;
    } cases[] = {
        {"Revision2", {.revision = 2}, "", true},
        {"Revision0IgnoresOffset24", {.revision = 0}, "", false},
        {"Revision2WithoutXsdt", {.revision = 2, .xsdt = 0}, "", false},
        {"ForcedRsdt", {.revision = 2}, "acpi=rsdt", false},
    };
    for (const auto& c : cases) {
        // GoogleTest calls this once per test, so the loop calls it for each case to map memory
        // afresh.
        SetUp();
        tables(one_range_srat(), c.layout);
        command_line(c.command_line);
        const int32_t count = boot::gather_srat_fixed_memory();
        EXPECT_EQ(regions(count),
                  std::vector<boot::immovable_region>{c.via_xsdt ? via_xsdt : via_rsdt})
            << c.name;
    }
}

TEST_F(SratWalk, RootTablesThatCannotHoldAnEntryGiveNothing) {
    tables(one_range_srat());
    // A length of 43 leaves 7 bytes after the header, one short of an XSDT entry. The RSDT below,
    // with 39, leaves 3 of the 4 it needs.
    place(xsdt_at, table("XSDT", 43));
    EXPECT_EQ(boot::gather_srat_fixed_memory(), 0);

    tables(one_range_srat(), {.revision = 0});
    place(rsdt_at, table("RSDT", 39));
    EXPECT_EQ(boot::gather_srat_fixed_memory(), 0);

    tables(one_range_srat(), {.revision = 0, .rsdt = 0});
    EXPECT_EQ(boot::gather_srat_fixed_memory(), 0);
}

// Firmware tables name addresses too; one the processor cannot reach is never read (the simulated
// memory would fail the test), as if the table were not there.
TEST_F(SratWalk, TablesOutOfReachAreSkipped) {
    tables(one_range_srat());
    // The second address, 0xffffffff0, lies 16 bytes below 0x1000000000, so even a table header of
    // 36 bytes would run past the reachable range. The walk must skip both entries and still
    // arrive at the SRAT behind them.
    place(xsdt_at, root_table<uint64_t>("XSDT", {0x8000000000000000, 0xffffffff0, srat_at}));
    EXPECT_EQ(regions(boot::gather_srat_fixed_memory()),
              std::vector<boot::immovable_region>{via_xsdt});

    // The RSDP still names a good RSDT, but an XSDT address that is set and out of reach does not
    // make the walk fall back to it.
    tables(one_range_srat(), {.xsdt = 0x1000000000});
    EXPECT_EQ(boot::gather_srat_fixed_memory(), 0);
}

TEST_F(SratWalk, RootEntriesOfZeroAreSkippedAndTheFirstSratCounts) {
    tables(one_range_srat());
    place(xsdt_at, root_table<uint64_t>("XSDT", {0, fadt_at, srat_at, other_srat_at}));
    EXPECT_EQ(regions(boot::gather_srat_fixed_memory()),
              std::vector<boot::immovable_region>{via_xsdt});

    place(xsdt_at, root_table<uint64_t>("XSDT", {0, fadt_at}));
    EXPECT_EQ(boot::gather_srat_fixed_memory(), 0);
}

// Adjacent ranges of 2 MiB, one subtable each, starting at address 0.
std::vector<bytes> ranges(size_t n) {
    std::vector<bytes> subtables;
    for (size_t i = 0; i < n; ++i)
        subtables.push_back(memory_affinity({i << 21, 1u << 21}));
    return subtables;
}

// A malformed table gives 0 even when good entries came before the fault: the later subtable of
// length zero follows a valid range, which is dropped with the rest. A length of zero could not
// move the walk forward. 2048 ranges already count as too many, so one place in the table stays
// free.
TEST_F(SratWalk, MalformedSratsGiveNothing) {
    const struct {
        const char* name;
        bytes srat;
    } cases[] = {
        {"NoRoomForASubtable", srat({}, 50)},
        {"FirstSubtableOfLengthZero", srat({bytes{1, 0, 0, 0}, memory_affinity({0, 0x1000})})},
        {"LaterSubtableOfLengthZero",
         srat({memory_affinity({0, 0x1000}), bytes{0, 0, 0, 0}, memory_affinity({0, 0x1000})})},
        {"FillsTheTable", srat(ranges(2048))},
        {"MoreThanTheTableHolds", srat(ranges(2049))},
    };
    for (const auto& c : cases) {
        tables(c.srat);
        EXPECT_EQ(boot::gather_srat_fixed_memory(), 0) << c.name;
    }
}

TEST_F(SratWalk, OneRangeLessThanTheTableHolds) {
    tables(srat(ranges(2047)));
    const int32_t count = boot::gather_srat_fixed_memory();
    ASSERT_EQ(count, 2047);
    // The last entry, number 2046, starts at 0xffc00000, so the shift still fits in 32 bits.
    EXPECT_EQ(boot::immovable_regions[2046], (boot::immovable_region{2046u << 21, 1u << 21}));
}

// An affinity entry is read only when its own length and the table's end hold all its fields.
TEST_F(SratWalk, ShortOrTruncatedAffinityEntriesAreSkipped) {
    const std::vector<boot::immovable_region> first{{0x1000000, 0x1000000}};
    const bytes kept = memory_affinity({0x1000000, 0x1000000});

    // Entry claiming type 1 with only 16 bytes, then a good one.
    tables(srat({memory_affinity({0x5000000, 0x1000, 1, 16}), kept}));
    // The short entry is passed over by its own 16 bytes, which brings the walk to the good one
    // behind it. Its base 0x5000000 must not appear.
    EXPECT_EQ(regions(boot::gather_srat_fixed_memory()), first);

    // The table ends inside the last entry's fields (mapped only up to there).
    tables(srat({kept, memory_affinity({0x6000000, 0x1000})}, 48 + 40 + 20));
    // Only 20 bytes of the second entry are there, so its length field, at offsets 16 to 23, is
    // cut in half.
    EXPECT_EQ(regions(boot::gather_srat_fixed_memory()), first);

    // The table ends right after the fields that are read, inside the entry's reserved tail.
    tables(srat({kept, memory_affinity({0x6000000, 0x1000})}, 48 + 40 + 32));
    // The fields end with the flags at byte 32, so an entry that states 40 bytes still counts when
    // the last 8 are missing.
    EXPECT_EQ(regions(boot::gather_srat_fixed_memory()),
              (std::vector<boot::immovable_region>{{0x1000000, 0x1000000}, {0x6000000, 0x1000}}));
}

} // namespace
