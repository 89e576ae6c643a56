// The main flow's own steps: the scrub of a legacy boot loader's page and the destination checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/port_io.h"
#include "boot/main_flow.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_uart.h"

namespace {

// The ranges a scrub keeps, written out here rather than taken from the table under test, in
// the table's own row order.
constexpr struct {
    size_t offset, length;
} expected_keep_rows[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08},  {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 0x04},
    {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01},  {0x1ea, 0x01},  {0x290, 0x40},
    {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

bool kept(size_t offset) {
    for (const auto& row : expected_keep_rows)
        if (offset >= row.offset && offset < row.offset + row.length)
            return true;
    return false;
}

TEST(BootPageScrub, TheKeepTableHoldsItsRowsInOrder) {
    ASSERT_EQ(std::size(boot::boot_parameter_keep_table), std::size(expected_keep_rows));
    for (size_t i = 0; i < std::size(expected_keep_rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(boot::boot_parameter_keep_table[i].offset, expected_keep_rows[i].offset);
        EXPECT_EQ(boot::boot_parameter_keep_table[i].length, expected_keep_rows[i].length);
    }
}

TEST(BootPageScrub, KeepsExactlyTheKeepTableRanges) {
    auto page = std::make_unique<boot::boot_parameter_block>();
    std::memset(page.get(), 0xa5, sizeof *page);
    boot::scrub_boot_page(*page);
    const auto* bytes = reinterpret_cast<const uint8_t*>(page.get());
    for (size_t i = 0; i < sizeof *page; ++i)
        ASSERT_EQ(bytes[i], kept(i) ? 0xa5 : 0) << "at offset " << i;
    EXPECT_EQ(page->acpi_root_pointer, 0u);
    EXPECT_EQ(page->command_line_address_high, 0u);
    EXPECT_EQ(page->initrd_address_high, 0u);
    EXPECT_EQ(page->legacy_loader_sentinel, 0);
    EXPECT_EQ(page->header.command_line_address_low, 0xa5a5a5a5u);
    EXPECT_EQ(page->memory_map[127].region_kind, 0xa5a5a5a5u);
    EXPECT_EQ(page->confidential_blob_address, 0xa5a5a5a5u);
}

class DestinationCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset_ports();
        uart = std::make_unique<sim::uart_model>(0x3f8);
        boot::install_port_io_ops();
        boot::console_state = {};
        boot::console_state.early_serial_port = 0x3f8;
    }
    // The fatal text sent on the serial console, or "" when the check passed.
    std::string check(uint64_t output, uint64_t virtual_base, uint64_t needed, uint64_t heap) {
        try {
            boot::check_kernel_destination(output, virtual_base, needed, heap);
        } catch (const sim::halted&) {
            return uart->transmitted;
        }
        return "";
    }
    std::unique_ptr<sim::uart_model> uart;
};

TEST_F(DestinationCheck, RefusesEachBadPlaceWithItsMessage) {
    struct row {
        uint64_t output, virtual_base, needed, heap;
        const char* message; // nullptr: accepted
    };
    const row rows[] = {
        {0x1000000, 0x1000000, 0x2400000, 0x4000000, nullptr},
        {0x1001000, 0x1000000, 0x2400000, 0x4000000,
         "Destination physical address inappropriately aligned"},
        // Only the low 21 bits count.
        {0x100000000, 0x1000000, 0x2400000, 0x4000000, nullptr},
        {0x1000000, 0x1010000, 0x2400000, 0x4000000,
         "Destination virtual address inappropriately aligned"},
        {0x1000000, 0x1000000, 0x2400000, 0x400000000000, "Destination address too large"},
        {0x1000000, 0x1000000, 0x2400000, 0x3fffffffffff, nullptr},
        {0x1000000, 0x3f000000, 0x2400000, 0x4000000,
         "Destination virtual address is beyond the kernel mapping area"},
        {0x1000000, 0x3dc00000, 0x2400000, 0x4000000, nullptr}, // ends exactly at 1 GiB
    };
    for (const row& r : rows) {
        SetUp();
        const std::string printed = check(r.output, r.virtual_base, r.needed, r.heap);
        if (r.message == nullptr) {
            EXPECT_EQ(printed, "") << std::hex << r.output << " " << r.virtual_base;
        } else {
            EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
            EXPECT_NE(printed.find(" -- System halted"), std::string::npos) << printed;
        }
    }
}

} // namespace
