// Command-line lookups (read in place through simulated physical memory, mapped exactly so that
// a read past the line fails the test), option lists and the tokeniser.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "boot/core/boot_params.h"
#include "boot/core/command_line.h"
#include "tests/sim/sim_physical_memory.h"

namespace {

constexpr uint64_t line_at = 0x20000;

// Maps `bytes` (terminator included, if any) at `address`, and nothing around them.
void place_line(uint64_t address, const std::string& bytes) {
    sim::reset_physical_memory();
    std::memcpy(sim::physical_memory().map(address, bytes.size()), bytes.data(), bytes.size());
}

struct value_case {
    std::string line;
    const char* name;
    int32_t size;
    int32_t result;
    const char* stored;
};

TEST(CommandLineLookup, OptionValues) {
    const value_case cases[] = {
        {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
        {"acpi=", "acpi", 64, 0, ""},
        {"quiet", "acpi", 10, -1, ""},
        {"earlyprintk=serial,ttyS0,115200", "earlyprintk", 8, 19, "serial,"},
        {"a=1\tb=2\x01"
         "c=3",
         "b", 8, 1, "2"},
        {"a=1\tb=2\x01"
         "c=3",
         "c", 8, 1, "3"},
        {"consoleX=1 xconsole=2 console", "console", 8, -1, ""},
        {"console=long console=", "console", 8, 0, ""}, // the last match wins, also when empty
        {"mem=1G=2", "mem", 8, 4, "1G=2"},
        {"\xff"
         "a=\xa0\xe9",
         "\xff"
         "a",
         8, 2, "\xa0\xe9"},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.line);
        place_line(line_at, c.line + '\0');
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(boot::find_option_value(line_at, c.name, buffer, c.size), c.result);
        EXPECT_STREQ(buffer, c.stored);
    }
}

TEST(CommandLineLookup, ValueBufferBoundsAreKept) {
    place_line(line_at, std::string("a=xyz") + '\0');
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(boot::find_option_value(line_at, "a", buffer, 0), 3);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(boot::find_option_value(line_at, "a", buffer, 1), 3);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    EXPECT_EQ(boot::find_option_value(line_at, "a", buffer, 3), 3);
    EXPECT_STREQ(buffer, "xy");
    // No buffer size at all: nothing is written.
    buffer[0] = '#';
    EXPECT_EQ(boot::find_option_value(line_at, "a", buffer, -5), 3);
    EXPECT_EQ(buffer[0], '#');
}

struct flag_case {
    std::string line;
    const char* name;
    int32_t result;
};

TEST(CommandLineLookup, Flags) {
    const flag_case cases[] = {
        {"nokaslr", "nokaslr", 1},
        {"quiet nokaslr", "nokaslr", 7},
        {"nokaslr=1", "nokaslr", 0},
        {"quiet\x01nokaslr nokaslr", "nokaslr", 7},
        {"nokaslrx xnokaslr", "nokaslr", 0},
        {"quiet", "", 0},
        {"", "quiet", 0},
        {"  \n quiet", "quiet", 5},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.line);
        place_line(line_at, c.line + '\0');
        EXPECT_EQ(boot::find_option_flag(line_at, c.name), c.result);
    }
}

TEST(CommandLineLookup, NoCommandLine) {
    sim::reset_physical_memory();
    char buffer[4] = "xyz";
    EXPECT_EQ(boot::find_option_value(0, "acpi", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(boot::find_option_flag(0, "nokaslr"), -1);
}

// The window ends 64 KiB past the line's 16-byte-aligned base: an unterminated line that fills it
// is read to its last byte and not one byte further.
TEST(CommandLineLookup, ScanEndsAtTheWindowAsAtANul) {
    const uint64_t address = 0x100008;
    std::string line(0x10000 - 8, ' ');
    line.replace(line.size() - 16, 16, "nokaslr acpi=123");
    place_line(address, line);
    char buffer[8];
    EXPECT_EQ(boot::find_option_value(address, "acpi", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(boot::find_option_flag(address, "nokaslr"), static_cast<int32_t>(line.size() - 15));
    EXPECT_EQ(boot::find_option_flag(address, "quiet"), 0);
}

// Regression: near the top of the address space the window's end wrapped past 2^64, and a line
// without its end went on at address 0. The window now ends at the top.
TEST(CommandLineLookup, WindowNearTheTopOfTheAddressSpaceDoesNotWrap) {
    const uint64_t address = 0xfffffffffffffff0;
    place_line(address, "acpi=0123456789a"); // the last 16 bytes, no NUL
    std::memcpy(sim::physical_memory().map(0, 3), "99", 3);
    char buffer[16];
    EXPECT_EQ(boot::find_option_value(address, "acpi", buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "0123456789");
}

// A line that runs into memory the page tables do not map ends there, as at a NUL (the simulated
// memory stands for what is mapped).
TEST(CommandLineLookup, UnreadableMemoryEndsTheLine) {
    place_line(line_at, "quiet acpi=on");
    char buffer[8];
    EXPECT_EQ(boot::find_option_value(line_at, "acpi", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "on");
    EXPECT_EQ(boot::find_option_flag(line_at, "quiet"), 1);
    EXPECT_EQ(boot::find_option_flag(0x7000000, "quiet"), 0); // nothing readable at all
}

// An address the processor cannot reach counts as no command line (the simulated processor
// reports no width: 36 bits).
TEST(CommandLineLookup, AddressOutOfReachCountsAsNoCommandLine) {
    boot::boot_parameter_block page{};
    boot::active_boot_parameters = &page;
    for (const uint32_t high : {0x80000000u, 0x10u}) {
        page.command_line_address_high = high;
        page.header.command_line_address_low = line_at;
        EXPECT_EQ(boot::command_line_address(), 0u) << high;
        EXPECT_EQ(boot::boot_option_flag("no5lvl"), -1) << high;
    }
    boot::active_boot_parameters = nullptr;
}

TEST(CommandLineLookup, BootOptionsReadTheActivePagesLine) {
    boot::boot_parameter_block page{};
    boot::active_boot_parameters = &page;
    EXPECT_EQ(boot::command_line_address(), 0u);
    EXPECT_EQ(boot::boot_option_flag("quiet"), -1);

    const uint64_t address = 0x1'0002'0010;
    page.command_line_address_high = 1;
    page.header.command_line_address_low = 0x20010;
    place_line(address, std::string("quiet acpi=off") + '\0');
    EXPECT_EQ(boot::command_line_address(), address);
    EXPECT_EQ(boot::boot_option_flag("quiet"), 1);
    char buffer[8];
    EXPECT_EQ(boot::boot_option_value("acpi", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "off");
    boot::active_boot_parameters = nullptr;
}

TEST(OptionList, EntriesMatchWhole) {
    EXPECT_TRUE(boot::option_list_contains("nochunk,debug", "debug"));
    EXPECT_TRUE(boot::option_list_contains("nochunk,debug", "nochunk"));
    EXPECT_FALSE(boot::option_list_contains("nochunk,debug", "deb"));
    EXPECT_FALSE(boot::option_list_contains("nochunk,debugx", "debug"));
    EXPECT_FALSE(boot::option_list_contains("", "debug"));
    EXPECT_FALSE(boot::option_list_contains("", ""));
    EXPECT_TRUE(boot::option_list_contains("a,,b", ""));
    EXPECT_FALSE(boot::option_list_contains("debug", "debug,x"));
}

struct token_case {
    std::string text;
    const char* name;
    std::optional<std::string> value;
    size_t next; // offset of the returned position
};

TEST(Tokeniser, SplitsOneTokenAndFindsTheNext) {
    const token_case cases[] = {
        {"memmap=1G$0x100000 mem=2G", "memmap", "1G$0x100000", 19},
        {"\"efi=debug\"", "efi", "debug", 11},
        {"a=\"b c\" d", "a", "b c", 8},
        {"=a=b", "=a", "b", 4},
        {"--  x", "--", std::nullopt, 4},
        {"\"abc", "abc", std::nullopt, 4},
        {"\"\"", "", std::nullopt, 2},
        {"\"", "", std::nullopt, 1},
        {" x", "", std::nullopt, 1},
        {"\" a b\"=c d", " a b\"", "c", 9}, // quotes closing before the "=" stay
        {"a=\"", "a", "", 3},
        {"a=b\"", "a", "b\"", 4},                      // a quote only closing the value stays
        {"x\"y z\"w v", "x\"y z\"w", std::nullopt, 8}, // inner quotes stay
        {"k=v\t\xa0\nn", "k", "v", 6},
    };
    for (const token_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer = c.text;
        char* start = buffer.data();
        char* name = nullptr;
        char* value = reinterpret_cast<char*>(1);
        char* next = boot::take_command_token(start, &name, &value);
        EXPECT_STREQ(name, c.name);
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value->c_str());
        } else {
            EXPECT_EQ(value, nullptr);
        }
        EXPECT_EQ(next - start, static_cast<ptrdiff_t>(c.next));
    }
}

TEST(Tokeniser, WalksAWholeLine) {
    std::string line = "console=ttyS0 \"quiet\" initrd=\"/boot/a b\"  nokaslr";
    std::string seen;
    for (char* p = line.data(); *p != 0;) {
        char *name, *value;
        p = boot::take_command_token(p, &name, &value);
        seen += std::string("[") + name + (value ? std::string("=") + value : "") + "]";
    }
    EXPECT_EQ(seen, "[console=ttyS0][quiet][initrd=/boot/a b][nokaslr]");
}

} // namespace
