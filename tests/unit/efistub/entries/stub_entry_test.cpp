// image_entry on the simulated firmware in both widths: its refusals with the exact status that
// reaches Exit, the boot parameter page it builds, and the command line it makes of the load
// options.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "boot/core/boot_params.h"
#include "efistub/entries/return_to_firmware.h"
#include "efistub/entries/stub_entry.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "efistub/options/stub_options.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_stub_image.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "uefi/loaded_image.h"

namespace {

using namespace efistub;

// Each test arranges the firmware, runs image_entry until it leaves through Exit, and then reads
// what it left: the exit status, the console text, the calls and the boot parameter page. Table
// tests call SetUp again for each row, so a row does not see the state of the one before.
class stub_entry : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        sim::reset_stub_image();
        // These globals are set by the stub itself. Cleared first, they show after a run that
        // image_entry stored them and that they are not left from an earlier one.
        boot::active_boot_parameters = nullptr;
        efi_loaded_image = 0;
        log_level = 7;
    }

    // Runs image_entry to the firmware's Exit and returns the status Exit received.
    uint64_t run_to_exit(uint64_t system_table) {
        try {
            // The simulated Exit throws, which unwinds out of image_entry just as the real one
            // would not come back.
            fw.run([&] { image_entry(fw.image_handle(), system_table); });
        } catch (const sim_uefi::exit_called& exit) {
            EXPECT_EQ(exit.handle, fw.image_handle());
            return exit.status;
        }
        // Reached only if image_entry returned. The failure is recorded and the test goes on with
        // 0, which no refusal expects as its status.
        ADD_FAILURE() << "image_entry did not end in Exit";
        return 0;
    }
    uint64_t run_to_exit() { return run_to_exit(fw.system_table()); }

    // Runs image_entry until efi_stub_entry asks for its first pool (the option copy), which
    // fails: by then the page is as image_entry built it.
    const boot::boot_parameter_block& page_as_built() {
        const uint32_t pools_before_stub = 2; // the command line, then the option copy
        // Counting starts with the command line as the first pool, so failing the second lets that
        // one succeed. A pool added before the option copy would shift the failure and needs a new
        // number here.
        fw.fail_call(boot_service::allocate_pool, efi_out_of_resources, pools_before_stub);
        EXPECT_EQ(run_to_exit(), at_exit(efi_out_of_resources));
        // Set by image_entry, since SetUp cleared it; the line below follows the pointer.
        EXPECT_NE(boot::active_boot_parameters, nullptr);
        return *boot::active_boot_parameters;
    }

    std::string command_line_of(const boot::boot_parameter_block& page) const {
        // The page keeps the address in two 32-bit fields far apart. The high half is widened
        // before the shift, because shifting a 32-bit value by 32 is undefined.
        const uint64_t address =
            uint64_t{page.command_line_address_high} << 32 | page.header.command_line_address_low;
        // Simulated firmware addresses are addresses in this process, so the text can be read in
        // place; it ends at its NUL.
        return reinterpret_cast<const char*>(address);
    }
};

TEST_P(stub_entry, refusals_reach_exit_with_their_status) {
    // One step of the start fails in each row. The status must reach Exit, and the console must
    // hold exactly the given text, which is empty for the two failed allocations.
    struct refusal {
        const char* name;
        std::function<void(sim_uefi::firmware&)> arrange;
        efi_status status;
        std::u16string console;
    } refusals[] = {
        {"no loaded image",
         [](sim_uefi::firmware& f) { f.fail_call(boot_service::handle_protocol, efi_unsupported); },
         efi_unsupported, u"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        {"no page for the boot parameters",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::allocate_pages, efi_out_of_resources);
         },
         efi_out_of_resources, u""},
        // Whatever the pool answered, the image ends with EFI_OUT_OF_RESOURCES.
        {"no pool for the command line",
         [](sim_uefi::firmware& f) {
             f.fail_call(boot_service::allocate_pool, efi_invalid_parameter);
         },
         efi_out_of_resources, u""},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SetUp();
        r.arrange(fw);
        EXPECT_EQ(run_to_exit(), at_exit(r.status));
        EXPECT_EQ(fw.console_text(), r.console);
        // A refused image must have given its pages back. Pool blocks that are still allocated are
        // let pass here.
        for (const auto& [address, taken] : fw.memory().allocations())
            EXPECT_TRUE(taken.pool) << "pages left at 0x" << std::hex << address;
    }
}

TEST_P(stub_entry, a_wrong_system_table_signature_ends_the_image_before_anything_else) {
    // Changes one bit in each of the eight signature bytes in turn, so a comparison that covers
    // just one 32-bit half would be noticed.
    for (int byte = 0; byte < 8; ++byte) {
        SCOPED_TRACE(byte);
        SetUp();
        // A copy of the table, so the firmware's own stays intact for Exit.
        const uint64_t copy = fw.allocate_firmware_memory(128);
        std::memcpy(reinterpret_cast<void*>(copy), reinterpret_cast<void*>(fw.system_table()), 128);
        reinterpret_cast<uint8_t*>(copy)[byte] ^= 0x20;
        // 32-bit firmware gets the status with its error bit moved to bit 31.
        EXPECT_EQ(run_to_exit(copy), wide() ? 0x8000000000000002 : 0x80000002);
        // The list of calls holds Exit and nothing else: no memory was taken, no protocol asked
        // for and no message printed before the check.
        ASSERT_EQ(fw.calls().size(), 1u);
        EXPECT_EQ(fw.calls()[0].name, "Exit");
        EXPECT_EQ(fw.console_text(), u"");
    }
}

TEST_P(stub_entry, an_exit_that_returns_halts_the_processor) {
    // Makes Exit come back with an error instead of ending the image, a case in which the stub has
    // nowhere to return to. The simulated halt throws, so the test can observe it.
    fw.fail_call(boot_service::exit, efi_invalid_parameter);
    EXPECT_THROW(fw.run([&] { return_to_firmware(fw.image_handle(), efi_load_error); }),
                 sim::halted);
    const auto exits = fw.calls_of(boot_service::exit);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].arguments[0], fw.image_handle());
    // The load error is code 1 with the top bit set, and that bit sits at 63 or 31 depending on
    // the width of the firmware.
    EXPECT_EQ(exits[0].arguments[1], wide() ? 0x8000000000000001 : 0x80000001);
    EXPECT_EQ(exits[0].arguments[2], 0u); // no exit data
    EXPECT_EQ(exits[0].arguments[3], 0u);
}

TEST_P(stub_entry, the_page_holds_exactly_what_the_pe_entry_sets) {
    fw.set_load_options(u"console=ttyS0 root=/dev/vda");
    const boot::boot_parameter_block& page = page_as_built();

    // Starts as all zeros, so each byte not named below is expected to be 0, and a stray write
    // anywhere in the page fails the comparison.
    std::vector<uint8_t> expected(sizeof(boot::boot_parameter_block));
    // Copies the low bytes of the value, which relies on the little-endian order of x86.
    auto put = [&](size_t offset, uint64_t value, size_t bytes) {
        std::memcpy(expected.data() + offset, &value, bytes);
    };
    put(0x210, 0x21, 1);       // boot_loader_kind: the UEFI stub
    put(0x1f2, 1, 2);          // root_read_only
    put(0x1fa, 0xffff, 2);     // requested_video_mode: keep the firmware's
    put(0x22c, 0x7fffffff, 4); // initrd_address_limit
    // The buffer's address differs from run to run, so both halves are taken from the page itself;
    // the text they lead to is checked further down.
    put(0x228, page.header.command_line_address_low, 4);
    put(0x0c8, page.command_line_address_high, 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&page);
    // Compared byte by byte and stopped at the first difference, so the message names the offset
    // of the field that is wrong.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(bytes[i], expected[i]) << "at page offset 0x" << std::hex << i;

    EXPECT_EQ(command_line_of(page), "console=ttyS0 root=/dev/vda");
    EXPECT_EQ(efi_loaded_image, fw.loaded_image());
    EXPECT_EQ(efi_system_table, fw.system_table());
    // 64-bit firmware: the image's zero-initialised data is cleared first; on 32-bit firmware
    // the head has already run on it.
    EXPECT_EQ(sim::uninitialised_data_clears(), wide() ? 1u : 0u);
    const auto pages = fw.calls_of(boot_service::allocate_pages);
    ASSERT_EQ(pages.size(), 1u);
    // The page is asked for below a maximum address, not wherever the firmware has room.
    EXPECT_EQ(pages[0].arguments[0], uint64_t(efi_allocate_type::max_address));
}

TEST_P(stub_entry, the_command_line_address_keeps_both_halves) {
    fw.set_load_options(u"quiet");
    const boot::boot_parameter_block& page = page_as_built();
    uint64_t buffer = 0;
    // Finds the buffer by its size, the five letters and the NUL, and so learns its address from
    // the allocator and not from the page under test.
    for (const auto& [address, taken] : fw.memory().allocations())
        if (taken.pool && taken.pool_size == sizeof "quiet")
            buffer = address;
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(command_line_of(page), "quiet");
    EXPECT_EQ(page.header.command_line_address_low, static_cast<uint32_t>(buffer));
    EXPECT_EQ(page.command_line_address_high, static_cast<uint32_t>(buffer >> 32));
    // The simulated x64 firmware's memory lies above 4 GiB, as mmap places it.
    if (wide()) {
        // Makes sure that the 64-bit run really has a high half to lose; with a low address the
        // check above would compare 0 with 0.
        EXPECT_NE(page.command_line_address_high, 0u);
    }
}

TEST_P(stub_entry, load_options_become_the_command_line) {
    // LoadOptionsSize counts bytes of UTF-16, so 10 keeps the five letters of "quiet". The cut
    // goes back to the last blank outside quotes: 2000 letters, a blank and 100 more leave 2000,
    // and a text without such a blank leaves nothing. In the last row 2 + 2044 + 3 bytes reach
    // 2049, so the cut falls behind the first letter.
    struct options_case {
        const char* name;
        std::u16string options;
        int32_t bytes; // LoadOptionsSize; -1: the text and its NUL
        std::string command_line;
        std::u16string console;
    } cases[] = {
        {"none", u"", 0, "", u""},
        {"ends at a line feed", u"quiet nokaslr\nroot=/dev/sda", -1, "quiet nokaslr", u""},
        {"ends with the size", u"quiet nokaslr", 10, "quiet", u""},
        {"UTF-8 of every length", u"a=\u00e9\u20ac\U0001F600", -1,
         "a=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u""},
        {"quotes stay", u"video=\"efifb:auto\"", -1, "video=\"efifb:auto\"", u""},
        {"too long: cut at the last blank",
         std::u16string(2000, u'a') + u" " + std::u16string(100, u'b'), -1, std::string(2000, 'a'),
         u"EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n"},
        {"too long without a blank", std::u16string(2100, u'a'), -1, "",
         u"EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {"blanks only inside quotes",
         u"\"" + std::u16string(1000, u'a') + u" " + std::u16string(1100, u'b') + u"\"", -1, "",
         u"EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {"a character that would end at byte 2049", u"a " + std::u16string(2044, u'x') + u"\u20ac",
         -1, "a", u"EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
    };
    for (const options_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.bytes < 0)
            fw.set_load_options(c.options);
        else
            fw.set_load_options(c.options, static_cast<uint64_t>(c.bytes));
        const boot::boot_parameter_block& page = page_as_built();
        EXPECT_EQ(command_line_of(page), c.command_line);
        // The first pool request is the command line, measured in UTF-8 with its NUL. In the UTF-8
        // row that is 2 + 2 + 3 + 4 = 11 bytes, so 12 are asked for; an empty line still takes 1.
        EXPECT_EQ(fw.calls_of(boot_service::allocate_pool)[0].arguments[1],
                  c.command_line.size() + 1);
        std::u16string console = fw.console_text();
        // page_as_built() makes the later option copy fail, so each run ends with these two
        // messages. They are cut off before the comparison, which leaves what building the command
        // line printed.
        const std::u16string closing = u"EFI stub: ERROR: Failed to parse options\r\n"
                                       u"EFI stub: ERROR: efi_stub_entry() failed!\r\n";
        // Has to stop the row if it fails: the lengths are unsigned, and the subtraction below
        // would wrap around.
        ASSERT_GE(console.size(), closing.size());
        EXPECT_EQ(console.substr(0, console.size() - closing.size()), c.console);
    }
}

TEST_P(stub_entry, null_load_options_give_an_empty_command_line) {
    // The size claims 16 bytes at a null address, so the pointer has to be looked at before the
    // size is used.
    fw.set_member(fw.loaded_image(), loaded_image_load_options, 0);
    fw.set_member(fw.loaded_image(), loaded_image_load_options_size, 16);
    EXPECT_EQ(command_line_of(page_as_built()), "");
}

// Runs each test above once per firmware width, which covers both forms of the exit status.
INSTANTIATE_TEST_SUITE_P(widths, stub_entry, sim_uefi::widths, sim_uefi::width_name);

} // namespace
