// The loader console: UART programming and the serial options, serial output, the VGA text
// screen (wrap, scroll, cursor registers, monochrome mode) and the fatal path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/port_io.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_uart.h"
#include "tests/unit/serial_capture.h"

namespace {

using sim::read_from;
using sim::wrote;

// Non-zero, because address 0 counts as no command line, and small enough for the low half of the
// address alone, so the high half in the page stays 0.
constexpr uint64_t command_line_at = 0x20000;

// The console works through globals: console_state, port_io_ops and the active boot parameters,
// which point at this fixture's page. The cursor lives in page.screen, so tests place it there
// before a write and read the new position back from it afterwards.
struct Console : testing::Test {
    boot::boot_parameter_block page{};

    // Tests that loop over cases call this again for each case, so it has to undo whatever the
    // previous case left in the globals, ports and memory. It does not clear page: such a loop
    // must set every page field it depends on.
    void SetUp() override {
        sim::reset_ports();
        sim::reset_physical_memory();
        boot::console_state = {};
        // With the operations emptied, a test that calls the serial routines directly runs
        // install_port_io_ops first.
        boot::port_io_ops = {};
        boot::active_boot_parameters = &page;
    }
    void TearDown() override {
        boot::console_state = {};
        // page is a member of the fixture, so the global pointer would dangle once the test object
        // is destroyed.
        boot::active_boot_parameters = nullptr;
        sim::reset_ports();
    }

    void set_command_line(const std::string& text) {
        // Maps the text and its NUL and nothing more, so a lookup that reads past the terminator
        // leaves the mapped bytes.
        uint8_t* bytes = sim::physical_memory().map(command_line_at, text.size() + 1);
        std::memcpy(bytes, text.c_str(), text.size() + 1);
        page.header.command_line_address_low = command_line_at;
    }

    // An 80 x 25 colour screen, mapped exactly so that a write outside it fails the test; every
    // attribute byte is 0x07 and every character a '.'.
    uint8_t* start_screen(uint8_t mode = 3, uint8_t columns = 80, uint8_t rows = 25) {
        page.screen.text_video_mode = mode;
        page.screen.text_mode_columns = columns;
        page.screen.text_mode_rows = rows;
        // Mode 7 is the monochrome text mode, whose buffer starts at 0xb0000; the other modes used
        // here have theirs at 0xb8000.
        const uint64_t base = mode == 7 ? 0xb0000 : 0xb8000;
        uint8_t* cells = sim::physical_memory().map(base, size_t{columns} * rows * 2);
        for (size_t i = 0; i < size_t{columns} * rows; ++i) {
            cells[2 * i] = '.';
            cells[2 * i + 1] = 0x07;
        }
        // Must come after the screen fields and the mapping are in place, since the console takes
        // its geometry from the page.
        boot::start_console(page);
        // Drops the port accesses made during start-up, so tests can compare the log with exactly
        // what their own writes caused.
        sim::ports().log.clear();
        return cells;
    }

    // The CRT controller takes a register index at crtc and its data at crtc + 1; registers 14 and
    // 15 hold the high and low byte of the cursor position in cells. For row 24 of 80 columns,
    // 1920 = 0x780 sends 0x07 and then 0x80.
    [[nodiscard]] std::vector<sim::port_access> cursor_writes(uint16_t crtc,
                                                              unsigned position) const {
        return {wrote(crtc, 14), wrote(crtc + 1, (position >> 8) & 0xff), wrote(crtc, 15),
                wrote(crtc + 1, position & 0xff)};
    }
};

TEST_F(Console, SerialSetupProgramsTheUartInOrder) {
    sim::uart_model uart(0x2f8);
    // Differs from the 0x03 that set-up writes, so the later read of 0x03 shows that the old line
    // settings were replaced before being read back.
    uart.line_control = 0x1b;
    boot::install_port_io_ops();
    boot::serial_setup(0x2f8, 38400);
    // The order matters because bit 7 of the line control register (0x83) turns the first two
    // ports into the divisor latch. The first write to 0x2f9 disables interrupts; the second, with
    // the bit set, is the divisor's high byte. The divisor is 115200 / 38400 = 3, and the last
    // write clears the bit so that 0x2f8 carries data again.
    const std::vector<sim::port_access> expected = {
        wrote(0x2fb, 0x03), wrote(0x2f9, 0x00),     wrote(0x2fa, 0x00),
        wrote(0x2fc, 0x03), read_from(0x2fb, 0x03), wrote(0x2fb, 0x83),
        wrote(0x2f8, 3),    wrote(0x2f9, 0),        wrote(0x2fb, 0x03),
    };
    EXPECT_EQ(sim::ports().log, expected);
    EXPECT_EQ(boot::console_state.early_serial_port, 0x2f8);
}

struct serial_option_case {
    const char* command_line;
    uint16_t preset_divisor; // what the UART's latch holds before set-up
    uint16_t port;           // 0: no serial console
    // 115200 divided by the rate, so 12 stands for 9600; compared only when a port is expected.
    uint16_t divisor;
};

TEST_F(Console, SerialOptionsChooseThePortAndRate) {
    // The console= option counts only when earlyprintk selects no serial port. A console= option
    // without a rate keeps a non-zero divisor found in the UART (1 and 3 below) and falls back to
    // 12 when it finds 0. Rate 230400 would divide to 0 and is raised to 1; rate 1 would need
    // 115200 and is held at 0xffff. Port 0x103f8 is refused, not cut down to 0x3f8.
    const serial_option_case cases[] = {
        {"earlyprintk=serial", 0, 0x3f8, 12},
        {"earlyprintk=ttyS1,115200", 0, 0x2f8, 1},
        {"earlyprintk=serial,ttyS1,38400", 0, 0x2f8, 3},
        {"earlyprintk=serial,0x2e8,57600", 0, 0x2e8, 2},
        {"earlyprintk=vga console=uart,io,0x3f8,115200n8", 0, 0x3f8, 1},
        {"console=ttyS0,115200", 0, 0, 0},
        {"earlyprintk=ttyS", 0, 0x3f8, 12},
        {"earlyprintk=,ttyS1", 0, 0x2f8, 12},
        {"earlyprintk=serial,0x,19200", 0, 0x3f8, 12}, // the rate is read at "0x,": none
        {"earlyprintk= console=uart8250,io,0x2f8,9600", 0, 0x2f8, 12},
        {"earlyprintk=ttyS1 earlyprintk=serial,ttyS0,2400", 0, 0x3f8, 48},
        {"earlyprintk=serial console=uart8250,io,0x2f8,9600", 0, 0x3f8, 12},
        {"console=uart8250,io,0x3f8", 1, 0x3f8, 1},
        {"console=uart8250,io,0x2e8", 3, 0x2e8, 3},
        {"console=uart,io,0", 0, 0, 0},
        {"console=uart,iox,0x3f8", 0, 0, 0},
        // Rates and ports no UART can take: no division by zero, no divisor beyond 16 bits.
        {"earlyprintk=serial,230400", 0, 0x3f8, 1},
        {"earlyprintk=serial,4294967296", 0, 0x3f8, 1},
        {"earlyprintk=serial,1", 0, 0x3f8, 0xffff},
        {"console=uart,io,0x3f8", 0, 0x3f8, 12},
        {"earlyprintk=serial,0x103f8", 0, 0, 0},
        {"console=uart,io,0x102f8,9600", 0, 0, 0},
    };
    for (const serial_option_case& c : cases) {
        SCOPED_TRACE(c.command_line);
        SetUp();
        set_command_line(c.command_line);
        std::vector<std::unique_ptr<sim::uart_model>> uarts;
        for (uint16_t base : {0x3f8, 0x2f8, 0x2e8}) {
            uarts.push_back(std::make_unique<sim::uart_model>(base));
            // All three UARTs get the preset before set-up runs, because an option without a rate
            // reads the divisor back from the chosen one.
            uarts.back()->divisor_low = static_cast<uint8_t>(c.preset_divisor);
            uarts.back()->divisor_high = static_cast<uint8_t>(c.preset_divisor >> 8);
        }
        boot::install_port_io_ops();
        boot::setup_early_serial_console();
        EXPECT_EQ(boot::console_state.early_serial_port, c.port);
        // Without a serial console no port may be touched at all, not even by a read.
        if (c.port == 0) {
            EXPECT_TRUE(sim::ports().log.empty());
        }
        for (const auto& uart : uarts) {
            if (uart->base == c.port) {
                EXPECT_EQ(uart->divisor(), c.divisor);
            }
        }
    }
}

// Each poll reads the line status at base + 5 and looks for bit 0x20, transmitter empty. Giving up
// after a bounded number of polls keeps a UART that never becomes ready from hanging the boot.
TEST_F(Console, SendingWaitsAtMost65535PollsAndThenSendsAnyway) {
    sim::uart_model uart(0x3f8);
    boot::install_port_io_ops();
    boot::console_state.early_serial_port = 0x3f8;
    boot::serial_send_byte('a');
    EXPECT_EQ(sim::ports().log, (std::vector{read_from(0x3fd, 0x20), wrote(0x3f8, 'a')}));

    sim::ports().log.clear();
    uart.transmit_ready = false;
    boot::serial_send_byte('b');
    // 65535 reads and the final write; index 65534 is therefore the last poll.
    ASSERT_EQ(sim::ports().log.size(), 65536u);
    EXPECT_EQ(sim::ports().log[65534], read_from(0x3fd, 0));
    EXPECT_EQ(sim::ports().log.back(), wrote(0x3f8, 'b'));
    EXPECT_EQ(uart.transmitted, "ab");
}

TEST_F(Console, SerialLineFeedsGoOutAsCrLfAndALoneCrUnchanged) {
    sim::uart_model uart(0x3f8);
    boot::install_port_io_ops();
    boot::console_state.early_serial_port = 0x3f8;
    boot::console_write("a\nb\r");
    EXPECT_EQ(uart.transmitted, "a\r\nb\r");
}

// An empty console_state has neither a serial port nor a screen, and both calls must cope with
// that by doing nothing.
TEST_F(Console, NothingIsWrittenBeforeStartUp) {
    boot::console_write("text\n");
    boot::console_write_hex(1);
    EXPECT_TRUE(sim::ports().log.empty());
}

// A cell's character is at 2 * (row * 80 + column) and its attribute one byte later. Filling cell
// 24,79 moves the cursor to a row 25 that does not exist, so the screen scrolls at once: X ends up
// in row 23, and row 24 is filled with spaces.
TEST_F(Console, WritingInTheLastCellScrollsAndKeepsAttributes) {
    uint8_t* cells = start_screen();
    cells[2 * 80 + 1] = 0x1e; // an attribute of row 1, which moves to row 0
    page.screen.cursor_row = 24;
    page.screen.cursor_column = 79;
    boot::console_write("X");
    EXPECT_EQ(cells[2 * (23 * 80 + 79)], 'X');
    for (int column = 0; column < 80; ++column) {
        EXPECT_EQ(cells[2 * (24 * 80 + column)], ' ');
        EXPECT_EQ(cells[2 * (24 * 80 + column) + 1], 0x07);
    }
    EXPECT_EQ(cells[1], 0x1e) << "attributes move up with their rows";
    EXPECT_EQ(page.screen.cursor_row, 24);
    EXPECT_EQ(page.screen.cursor_column, 0);
    // One cursor update for the whole call, made after the scroll.
    EXPECT_EQ(sim::ports().log, cursor_writes(0x3d4, 24 * 80));
}

// The wrap happens with the 80th character, not with the 81st. The cursor is already at row 1,
// column 0 when the new line arrives, so row 1 stays empty.
TEST_F(Console, AFullRowWrapsAndAFollowingNewLineMovesDownAgain) {
    uint8_t* cells = start_screen();
    boot::console_write(std::string(80, 'w').c_str());
    EXPECT_EQ(cells[2 * 79], 'w');
    EXPECT_EQ(cells[2 * 80], '.');
    EXPECT_EQ(page.screen.cursor_row, 1);
    EXPECT_EQ(page.screen.cursor_column, 0);
    boot::console_write("\n");
    EXPECT_EQ(page.screen.cursor_row, 2);
    EXPECT_EQ(page.screen.cursor_column, 0);
}

// On the screen only a line feed moves the cursor without storing anything; the other two control
// characters take up a cell each, in columns 5 and 6.
TEST_F(Console, CarriageReturnAndTabAreStoredAsCharacters) {
    uint8_t* cells = start_screen();
    page.screen.cursor_row = 3;
    page.screen.cursor_column = 5;
    boot::console_write("\r\t\nz");
    EXPECT_EQ(cells[2 * (3 * 80 + 5)], '\r');
    EXPECT_EQ(cells[2 * (3 * 80 + 6)], '\t');
    EXPECT_EQ(cells[2 * (4 * 80)], 'z');
    EXPECT_EQ(page.screen.cursor_column, 1);
    EXPECT_EQ(sim::ports().log, cursor_writes(0x3d4, 4 * 80 + 1));
}

TEST_F(Console, EmptyTextRewritesTheCursorAndSendsNothing) {
    start_screen();
    sim::uart_model uart(0x3f8);
    boot::console_state.early_serial_port = 0x3f8;
    page.screen.cursor_row = 2;
    page.screen.cursor_column = 0x10;
    boot::console_write("");
    // The equality also rules out a poll of the UART's line status, since reads are logged too.
    EXPECT_EQ(sim::ports().log, cursor_writes(0x3d4, 2 * 80 + 0x10));
}

// Only the buffer at 0xb0000 is mapped, so a write to the colour buffer would fail the test.
TEST_F(Console, MonochromeModeUsesItsOwnBufferAndController) {
    uint8_t* cells = start_screen(7);
    EXPECT_EQ(boot::console_state.video_memory, 0xb0000u);
    boot::console_write("m");
    EXPECT_EQ(cells[0], 'm');
    EXPECT_EQ(sim::ports().log, cursor_writes(0x3b4, 1));
}

// Regression: a cursor handed over outside the screen made the first write land past the text
// buffer.
TEST_F(Console, CursorHandedOverOutsideTheScreenIsBroughtInside) {
    uint8_t* cells = start_screen(3, 40, 10);
    // Set after start_console has run, so the limits have to be applied by the write itself:
    // 30,100 becomes 9,39 on this 40 x 10 screen.
    page.screen.cursor_row = 30;
    page.screen.cursor_column = 100;
    boot::console_write("A");
    EXPECT_EQ(cells[2 * (8 * 40 + 39)], 'A'); // stored in the last cell, then scrolled up
    EXPECT_EQ(page.screen.cursor_row, 9);
    EXPECT_EQ(page.screen.cursor_column, 0);
}

// A screen larger than the 32 KiB text buffer gets as many rows as fit, so neither writing nor
// scrolling reaches the memory above the buffer (only the buffer is mapped here).
TEST_F(Console, ScreenLargerThanTheTextBufferIsClampedToItsRows) {
    const struct {
        uint8_t mode, columns, rows;
        int32_t kept_rows;
    } cases[] = {{3, 255, 255, 64}, {7, 255, 255, 64}, {3, 160, 102, 102}, {3, 160, 103, 102}};
    // The rows kept are 0x8000 / (2 * columns), rounded down: 32768 / 510 gives 64 and 32768 / 320
    // gives 102, so 102 rows of 160 are left as they are and 103 lose one.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.columns} << "x" << int{c.rows});
        SetUp();
        page.screen.text_video_mode = c.mode;
        page.screen.text_mode_columns = c.columns;
        page.screen.text_mode_rows = c.rows;
        page.screen.cursor_row = 254;
        page.screen.cursor_column = 0;
        // Mapped here and not through start_screen, which would map all the rows asked for and so
        // hide a write beyond the 32 KiB.
        uint8_t* cells = sim::physical_memory().map(c.mode == 7 ? 0xb0000 : 0xb8000, 0x8000);
        boot::start_console(page);
        EXPECT_EQ(boot::console_state.text_rows, c.kept_rows);
        boot::console_write("on the last row\nscrolled");
        // The text started on the last kept row, and its line feed scrolled it up by one.
        EXPECT_EQ(cells[2 * ((c.kept_rows - 2) * c.columns)], 'o');
        EXPECT_EQ(page.screen.cursor_row, c.kept_rows - 1);
    }
}

// Leading zeros are kept. Every digit goes through a write of its own, and each cursor update
// selects two registers at 0x3d4, hence 16 * 2 = 32 writes to that port.
TEST_F(Console, HexIsSixteenDigitsEachWrittenOnItsOwn) {
    start_screen();
    sim::uart_model uart(0x3f8);
    boot::console_state.early_serial_port = 0x3f8;
    boot::console_write_hex(0x1f);
    EXPECT_EQ(uart.transmitted, "000000000000001f");
    EXPECT_EQ(sim::ports().writes_to(0x3d4).size(), 32u); // one cursor update per digit
    boot::console_write_hex(0xfedcba9876543210);
    EXPECT_EQ(uart.transmitted.substr(16), "fedcba9876543210");
}

// Both messages get two line feeds before and after; the fatal one adds its halt notice and then
// stops the processor, which the simulation turns into an exception so that the test can go on.
TEST_F(Console, WarningsAreFramedAndFatalErrorsHalt) {
    test::serial_capture serial;
    boot::print_warning("careful");
    EXPECT_EQ(serial.uart.transmitted, "\r\n\r\ncareful\r\n\r\n");
    // Cleared so that the last comparison sees the fatal message alone.
    serial.uart.transmitted.clear();
    EXPECT_THROW(boot::fatal_error("invalid header"), sim::halted);
    EXPECT_EQ(serial.text(), "\n\ninvalid header\n\n -- System halted");
}

} // namespace
