// Making the kernel's text executable on both forms of the simulated firmware: through the
// memory attribute protocol, through the DXE services' memory-space descriptors, or not at all.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efistub/entries/stub_entry.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/placement/range_protection.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_transcript.h"
#include "uefi/dxe_services.h"

namespace {

using namespace efistub;
using sim_uefi::shown;

constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t system_memory = uint32_t(efi_gcd_memory_type::system_memory);
constexpr uint32_t memory_mapped_io = uint32_t(efi_gcd_memory_type::memory_mapped_io);

struct piece {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    uint32_t type = system_memory;
};

struct change {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    bool operator==(const change&) const = default;
};

void PrintTo(const change& c, std::ostream* out) {
    *out << std::hex << "{0x" << c.base << ", 0x" << c.length << ", 0x" << c.attributes << "}";
}

class range_protection : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        efi_memory_attribute_protocol = 0;
        efi_dxe_services_table = 0;
        set_status = clear_status = set_space_status = efi_success;
        pieces.clear();
        lookup_failure_at.reset();
        stuck_piece.reset();
        lookups.clear();
        changes.clear();
    }
    void TearDown() override {
        efi_memory_attribute_protocol = 0;
        efi_dxe_services_table = 0;
    }

    // The protocol, its two answers given by `set_status` and `clear_status`.
    void add_attribute_protocol() {
        auto answer = [](efi_status& status) {
            return [&status](const std::vector<uint64_t>&) { return status; };
        };
        efi_memory_attribute_protocol = fw.new_function_record(
            "MemoryAttribute.", {{"GetMemoryAttributes", "pqqp", nullptr},
                                 {"SetMemoryAttributes", "pqqq", answer(set_status)},
                                 {"ClearMemoryAttributes", "pqqq", answer(clear_status)}});
    }

    // A DXE services table over `pieces`: GetMemorySpaceDescriptor gives the piece holding an
    // address (the first whose range has it, or one the test forces), SetMemorySpaceAttributes
    // notes each change and answers `set_space_status`.
    void add_dxe_services() {
        std::vector<sim_uefi::firmware::function> functions(
            dxe_service_count, sim_uefi::firmware::function{"Unused", "*", nullptr});
        functions[uint32_t(dxe_service::get_memory_space_descriptor)] = {
            "GetMemorySpaceDescriptor", "qp",
            [this](const std::vector<uint64_t>& a) { return describe(a[0], a[1]); }};
        functions[uint32_t(dxe_service::set_memory_space_attributes)] = {
            "SetMemorySpaceAttributes", "qqq", [this](const std::vector<uint64_t>& a) {
                changes.push_back({a[0], a[1], a[2]});
                return set_space_status;
            }};
        efi_dxe_services_table = fw.new_services_table(dxe_services_signature, "DXE.", functions);
    }

    efi_status describe(uint64_t address, uint64_t out) {
        lookups.push_back(address);
        if (lookups.size() > 64)
            return efi_device_error; // a walk that does not advance
        if (lookup_failure_at && address >= *lookup_failure_at)
            return efi_not_found;
        for (const piece& p : pieces) {
            if (address >= p.base && address - p.base < p.length) {
                write_descriptor(p, out);
                return efi_success;
            }
        }
        if (stuck_piece) {
            write_descriptor(*stuck_piece, out);
            return efi_success;
        }
        return efi_not_found;
    }

    void write_descriptor(const piece& p, uint64_t out) const {
        if (wide()) {
            efi_gcd_memory_space_descriptor_record<x64> d{p.base, p.length, 0,   p.attributes,
                                                          p.type, 0x11,     0x22};
            std::memcpy(reinterpret_cast<void*>(out), &d, sizeof d);
        } else {
            efi_gcd_memory_space_descriptor_record<ia32> d{p.base, p.length, 0,   p.attributes,
                                                           p.type, 0x11,     0x22};
            std::memcpy(reinterpret_cast<void*>(out), &d, sizeof d);
        }
    }

    efi_status protect(uint64_t start, uint64_t size) {
        efi_status status = ~efi_status{0};
        fw.run([&] { status = make_range_executable(start, size); });
        return status;
    }

    std::vector<change> protocol_calls(const char* name) const {
        std::vector<change> found;
        for (const auto& c :
             fw.calls_of(fw.routine_named(std::string("MemoryAttribute.") + name))) {
            EXPECT_EQ(c.arguments[0], efi_memory_attribute_protocol);
            found.push_back({c.arguments[1], c.arguments[2], c.arguments[3]});
        }
        return found;
    }

    efi_status set_status = efi_success;
    efi_status clear_status = efi_success;
    efi_status set_space_status = efi_success;
    std::vector<piece> pieces;
    std::optional<uint64_t> lookup_failure_at;
    std::optional<piece> stuck_piece;
    std::vector<uint64_t> lookups;
    std::vector<change> changes;
};

TEST_P(range_protection, the_protocol_makes_whole_pages_read_only_and_executable) {
    struct range_case {
        uint64_t start, size;
        change request;
    } cases[] = {
        {0x1000000, 0x1000, {0x1000000, 0x1000, 0}},
        {0x1000010, 0x1000, {0x1000000, 0x2000, 0}}, // unaligned at both ends
        {0x1000000, 14 * MiB, {0x1000000, 14 * MiB, 0}},
    };
    for (const range_case& c : cases) {
        SetUp();
        add_attribute_protocol();
        add_dxe_services();
        EXPECT_EQ(protect(c.start, c.size), efi_success);
        EXPECT_EQ(protocol_calls("SetMemoryAttributes"),
                  (std::vector<change>{{c.request.base, c.request.length, efi_memory_ro}}));
        EXPECT_EQ(protocol_calls("ClearMemoryAttributes"),
                  (std::vector<change>{{c.request.base, c.request.length, efi_memory_xp}}));
        EXPECT_TRUE(lookups.empty()) << "the DXE services are not asked";
        EXPECT_EQ(fw.console_text(), u"");
    }
}

TEST_P(range_protection, a_protocol_failure_is_returned_with_its_warning) {
    struct failure_case {
        efi_status set, clear;
        size_t clears;
        std::u16string console;
    } cases[] = {
        {efi_access_denied, efi_success, 0,
         shown("WARNING: Failed to set EFI_MEMORY_RO attribute\n")},
        {efi_success, efi_unsupported, 1,
         shown("WARNING: Failed to clear EFI_MEMORY_XP attribute\n")},
    };
    for (const failure_case& c : cases) {
        SetUp();
        set_status = c.set;
        clear_status = c.clear;
        add_attribute_protocol();
        add_dxe_services();
        EXPECT_EQ(protect(0x1000000, 0x1000), c.set != efi_success ? c.set : c.clear);
        EXPECT_EQ(protocol_calls("ClearMemoryAttributes").size(), c.clears);
        EXPECT_EQ(fw.console_text(), c.console);
        EXPECT_TRUE(lookups.empty()) << "no fallback to the DXE services";
    }
}

TEST_P(range_protection, the_dxe_services_drop_protection_of_system_memory_only) {
    constexpr uint64_t ro_xp = efi_memory_ro | efi_memory_xp;
    struct dxe_case {
        const char* name;
        std::vector<piece> pieces;
        uint64_t start, size;
        std::vector<change> changes;
        size_t lookups;
    } cases[] = {
        {"two protected pieces, clipped to the rounded range",
         {{0x1000000, 0x800000, efi_memory_xp | efi_memory_wb | efi_memory_uc},
          {0x1800000, 0x1000000, efi_memory_ro}},
         0x1000010,
         0x1000000,
         {{0x1000000, 0x800000, efi_memory_wb}, {0x1800000, 0x801000, efi_memory_wb}},
         2},
        {"a piece without RO or XP is left",
         {{0x1000000, 0x800000, efi_memory_wb}, {0x1800000, 0x800000, ro_xp}},
         0x1000000,
         0x1000000,
         {{0x1800000, 0x800000, efi_memory_wb}},
         2},
        {"memory-mapped I/O and reserved pieces are left",
         {{0x1000000, 0x800000, ro_xp, memory_mapped_io},
          {0x1800000, 0x800000, ro_xp, uint32_t(efi_gcd_memory_type::reserved)}},
         0x1000000,
         0x1000000,
         {},
         2},
        {"one piece holding the whole range",
         {{0, 0x80000000, efi_memory_xp}},
         0x1000000,
         0x1000,
         {{0x1000000, 0x1000, efi_memory_wb}},
         1},
    };
    for (const dxe_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pieces = c.pieces;
        add_dxe_services();
        EXPECT_EQ(protect(c.start, c.size), efi_success);
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(lookups.size(), c.lookups);
        EXPECT_EQ(lookups.front(), c.start) << "the walk begins at the unaligned start";
        EXPECT_EQ(fw.console_text(), u"");
    }
}

TEST_P(range_protection, the_dxe_walk_stops_at_the_first_trouble_and_succeeds) {
    struct stop_case {
        const char* name;
        std::vector<piece> pieces;
        std::optional<piece> stuck;
        std::optional<uint64_t> lookup_failure_at;
        efi_status set_space;
        size_t changes;
        size_t lookups;
        std::u16string console;
    } cases[] = {
        {"a failed lookup",
         {{0x1000000, 0x800000, efi_memory_xp}, {0x1800000, 0x800000, efi_memory_xp}},
         std::nullopt,
         0x1800000,
         efi_success,
         1,
         2,
         u""},
        {"a failed change",
         {{0x1000000, 0x800000, efi_memory_xp}, {0x1800000, 0x800000, efi_memory_xp}},
         std::nullopt,
         std::nullopt,
         efi_access_denied,
         1,
         1,
         // Both widths give the status in its 64-bit form.
         shown("WARNING: Unable to unprotect memory range [01000000,01800000]: "
               "800000000000000f\n")},
        {"a piece of length 0",
         {},
         piece{0x1000000, 0, efi_memory_xp},
         std::nullopt,
         efi_success,
         0,
         1,
         u""},
        {"a piece that ends before the cursor",
         {{0x1000000, 0x400000, efi_memory_wb}},
         piece{0x1000000, 0x400000, efi_memory_wb},
         std::nullopt,
         efi_success,
         0,
         2,
         u""},
        {"a piece that lies past the range",
         {},
         piece{0x3000000, 0x400000, efi_memory_xp},
         std::nullopt,
         efi_success,
         0,
         1,
         u""},
        {"a piece past the top of the address space",
         {{0x1000000, 0xffffffffffff0000, efi_memory_xp}},
         std::nullopt,
         std::nullopt,
         efi_success,
         0,
         1,
         u""},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pieces = c.pieces;
        stuck_piece = c.stuck;
        lookup_failure_at = c.lookup_failure_at;
        set_space_status = c.set_space;
        add_dxe_services();
        EXPECT_EQ(protect(0x1000000, 0x1000000), efi_success);
        EXPECT_EQ(changes.size(), c.changes);
        EXPECT_EQ(lookups.size(), c.lookups);
        EXPECT_EQ(fw.console_text(), c.console);
    }
}

TEST_P(range_protection, without_either_interface_nothing_is_asked) {
    EXPECT_EQ(protect(0x1000000, 0x1000), efi_success);
    EXPECT_TRUE(fw.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(widths, range_protection, sim_uefi::widths, sim_uefi::width_name);

} // namespace
