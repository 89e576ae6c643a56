// The load options as the command line on the simulated firmware in both widths: the length
// rules unit by unit, the cut of a long line, the EFI_LOAD_OPTION descriptor some firmware passes
// instead of the options, and the measurement of the options as they came.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/messages/messages.h"
#include "efistub/options/load_options.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_tcg2.h"
#include "uefi/loaded_image.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

// Keeps the host's byte order and adds no NUL, so a case that wants a terminator has to write it
// into its text.
bytes utf16_bytes(const std::u16string& text) {
    bytes b(text.size() * 2);
    std::memcpy(b.data(), text.data(), b.size());
    return b;
}

// An EFI_LOAD_OPTION: attributes, FilePathListLength, description, device path, optional data.
struct descriptor {
    uint32_t attributes = 0x1;
    int32_t file_path_list_length = -1; // -1: the length of `path`
    std::u16string description = u"Quarn";
    // The third and fourth bytes of a node hold its length, low byte first: 8 for the file node
    // with its header, 4 for the end node. Together that makes the 12 bytes a well-formed
    // descriptor states.
    bytes path = {0x04, 0x04, 8, 0, 'a', 0, 0, 0, 0x7f, 0xff, 4, 0}; // a file node, then the end
    bytes optional_data = utf16_bytes(u"quiet");

    bytes encoded() const {
        // The 6-byte head is written by hand, since a C++ struct of a 32-bit and a 16-bit member
        // would be padded to 8. With the defaults the whole takes 6 + 12 + 12 + 10 = 40 bytes.
        bytes b(6);
        std::memcpy(b.data(), &attributes, 4);
        const auto length = static_cast<uint16_t>(
            file_path_list_length < 0 ? path.size() : size_t(file_path_list_length));
        std::memcpy(b.data() + 4, &length, 2);
        const bytes name = utf16_bytes(description + u'\0');
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), path.begin(), path.end());
        b.insert(b.end(), optional_data.begin(), optional_data.end());
        return b;
    }
};

const std::u16string descriptor_warnings =
    u"EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    u"EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

class load_options : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        log_level = 7;
        // These marks are globals that outlive a fixture. Clearing them makes each SetUp stand for
        // a new boot, in which both warnings can appear again.
        efi_load_option_descriptor_noted = efi_optional_data_workaround_noted = 0;
    }

    // The options in firmware memory of exactly their size, so nothing lies behind them.
    uint64_t set_options(const bytes& options) {
        // The extra byte keeps the request non-zero for empty options; the size stored in the
        // loaded image leaves it out.
        const uint64_t address = fw.allocate_firmware_memory(options.size() + 1);
        if (!options.empty())
            std::memcpy(reinterpret_cast<void*>(address), options.data(), options.size());
        fw.set_member(fw.loaded_image(), loaded_image_load_options, address);
        fw.set_member(fw.loaded_image(), loaded_image_load_options_size, options.size());
        return address;
    }

    // The command line as bytes (NULs inside would show), checked against the length reported.
    std::string command_line() {
        uint64_t line = 0;
        uint32_t length = 0;
        fw.run([&] { line = load_options_to_command_line(fw.loaded_image(), &length); });
        // An EXPECT lets the function go on, so the zero address is caught separately before it is
        // read through. ASSERT needs a function that returns void.
        EXPECT_NE(line, 0u);
        if (line == 0)
            return "<none>";
        const auto* text = reinterpret_cast<const char*>(line);
        // The reported length includes the NUL: "quiet" gives 6, with the NUL at index 5. A NUL
        // inside the line would make strlen come out shorter.
        EXPECT_EQ(text[length - 1], '\0');
        EXPECT_EQ(std::strlen(text) + 1, length);
        return std::string(text, length - 1);
    }
};

// Reading stops at a NUL, a line feed or the given size, whichever comes first. An unpaired high
// surrogate becomes the three bytes of U+FFFD when text follows it, as a lone low one does even at
// the end. High ones directly before the stop add nothing: two of them before a NUL leave "ab",
// not eight bytes.
TEST_P(load_options, the_length_rules_unit_by_unit) {
    struct length_case {
        const char* name;
        bytes options;
        std::string line;
    } cases[] = {
        {"none", {}, ""},
        {"ends at a NUL", utf16_bytes(std::u16string(u"ab\0cd", 5)), "ab"},
        {"ends at a line feed", utf16_bytes(u"a b\nc"), "a b"},
        {"no terminator: ends with the size", utf16_bytes(u"quiet"), "quiet"},
        {"an odd size drops the half unit", bytes{'a', 0, 'b', 0, 'c'}, "ab"},
        {"a carriage return is a blank and kept", utf16_bytes(u"a\rb"), "a\rb"},
        {"two, three and four bytes", utf16_bytes(u"\u00e9\u20ac\U0001F600"),
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"an unpaired high surrogate is shown replaced", utf16_bytes(u"\xd83dx"), "\xef\xbf\xbdx"},
        {"a lone low surrogate too", utf16_bytes(u"\xde00"), "\xef\xbf\xbd"},
        {"a high surrogate as the last unit counts nothing", utf16_bytes(u"ab\xd83d"), "ab"},
        {"unpaired high surrogates before the NUL too",
         utf16_bytes(std::u16string(u"ab\xd83d\xd83d\0", 5)), "ab"},
        {"an unpaired high surrogate before a line feed too", utf16_bytes(u"ab\xd83d\ncd"), "ab"},
        {"quotes stay", utf16_bytes(u"video=\"efifb:a b\""), "video=\"efifb:a b\""},
    };
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_options(c.options);
        EXPECT_EQ(command_line(), c.line);
        EXPECT_EQ(fw.console_text(), u"");
    }
}

// At most 2047 bytes fit before the NUL. A longer line is cut at the last blank outside quotes
// within that limit, and the blank goes too; without such a blank nothing is kept. In the 3-byte
// case "a " and 2044 letters make 2046 bytes, three more would end at 2049, so the line falls back
// to the blank at index 1.
TEST_P(load_options, a_long_line_is_cut_at_the_last_blank_outside_quotes) {
    struct cut_case {
        const char* name;
        std::u16string options;
        size_t kept;
    } cases[] = {
        {"blank at byte 2000", std::u16string(2000, u'a') + u" " + std::u16string(100, u'b'), 2000},
        {"a tab counts as a blank", std::u16string(1500, u'a') + u"\t" + std::u16string(600, u'b'),
         1500},
        {"no blank at all", std::u16string(2100, u'a'), 0},
        {"blanks only inside quotes",
         u"\"" + std::u16string(1000, u'a') + u" " + std::u16string(1100, u'b') + u"\"", 0},
        {"a 3-byte character that would end at byte 2049",
         u"a " + std::u16string(2044, u'x') + u"\u20ac", 1},
        {"exactly 2047 bytes are not cut", u"a " + std::u16string(2045, u'x'), 2047},
        {"an unpaired high surrogate before the blank is cut off too",
         u"a\xd83d " + std::u16string(2100, u'b'), 1},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_options(utf16_bytes(c.options));
        std::string expected;
        // One unit can be copied as one byte because the kept part of each case is plain ASCII;
        // the surrogate and the 3-byte character lie behind the cut.
        for (size_t i = 0; i < c.kept; ++i)
            expected += static_cast<char>(c.options[i]);
        EXPECT_EQ(command_line(), expected);
        const std::string kept = std::to_string(c.kept);
        // 2047 marks the case that fits and prints nothing. A cut to nothing still reports, as
        // "truncated to 0 bytes".
        const std::u16string message =
            c.kept == 2047 ? u""
                           : u"EFI stub: ERROR: Command line is too long: truncated to " +
                                 std::u16string(kept.begin(), kept.end()) + u" bytes\r\n";
        EXPECT_EQ(fw.console_text(), message);
    }
}

TEST_P(load_options, a_descriptor_gives_its_optional_data_and_warns_once_per_boot) {
    set_options(descriptor{}.encoded());
    EXPECT_EQ(command_line(), "quiet");
    EXPECT_EQ(fw.console_text(), descriptor_warnings);
    // Met again (the files named in the options look at them too): no second warning.
    EXPECT_EQ(command_line(), "quiet");
    EXPECT_EQ(fw.console_text(), descriptor_warnings);

    // Quiet keeps warnings away, and they are still owed to the boot.
    SetUp();
    // This has to follow SetUp, which puts the level back to 7. At 4 the warnings are not printed,
    // but the descriptor is still unwrapped.
    log_level = 4;
    set_options(descriptor{}.encoded());
    EXPECT_EQ(command_line(), "quiet");
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(load_options, a_descriptor_without_optional_data_gives_an_empty_line) {
    descriptor d;
    d.optional_data.clear();
    const bytes encoded = d.encoded();
    uint64_t options = set_options(encoded);
    auto size = static_cast<uint32_t>(encoded.size());
    // The call changes these two local copies. The loaded image keeps the descriptor's address, so
    // command_line() below goes through the unwrapping by itself.
    fw.run([&] { unwrap_load_option_descriptor(&options, &size); });
    EXPECT_EQ(options, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(command_line(), "");
}

TEST_P(load_options, malformed_descriptors_are_plain_text) {
    struct malformed {
        const char* name;
        descriptor d;
        size_t size_cut = 0; // bytes dropped from the end
    };
    std::vector<malformed> cases;
    auto add = [&](const char* name, auto change, size_t size_cut = 0) {
        malformed m{name, descriptor{}, size_cut};
        change(m.d);
        cases.push_back(m);
    };
    add("force reconnect is not a known attribute", [](descriptor& d) { d.attributes |= 0x2; });
    add("a bit above the category", [](descriptor& d) { d.attributes = 0x2001; });
    // The path is 12 bytes long. A stated 8 stops behind the file node, and 14 in the next case
    // runs two bytes into the optional data; the length has to match the end of the end node
    // exactly.
    add("path list length short of the end node",
        [](descriptor& d) { d.file_path_list_length = 8; });
    add("path list length past the end node", [](descriptor& d) { d.file_path_list_length = 14; });
    add("path list length beyond the buffer",
        [](descriptor& d) { d.file_path_list_length = 0xffff; });
    add("a node shorter than its header", [](descriptor& d) { d.path[2] = 3; });
    add("a node longer than what is left", [](descriptor& d) { d.path[2] = 0xff; });
    // The stated length follows path.size() and becomes 8. With the optional data gone too, no
    // later bytes can pass for the missing end node.
    add("no end node", [](descriptor& d) {
        d.path.resize(8);
        d.optional_data.clear();
    });
    // path[9] is the second node's subtype: 0xff ends the whole path, 0x01 just one instance in
    // it.
    add("an end of instance is no end", [](descriptor& d) { d.path[9] = 0x01; });
    add(
        "description without its NUL",
        [](descriptor& d) {
            d.description = u"Quarn";
            d.path.clear();
            d.optional_data.clear();
        },
        2);
    // The head and the NUL of an empty description make 8 bytes; cutting 3 leaves 5, one short of
    // the head.
    add(
        "5 bytes are no head",
        [](descriptor& d) {
            d.description = u"";
            d.path.clear();
            d.optional_data.clear();
        },
        3);
    for (const malformed& m : cases) {
        SCOPED_TRACE(m.name);
        SetUp();
        bytes encoded = m.d.encoded();
        encoded.resize(encoded.size() - m.size_cut);
        uint64_t options = set_options(encoded);
        const uint64_t original = options;
        auto size = static_cast<uint32_t>(encoded.size());
        fw.run([&] { unwrap_load_option_descriptor(&options, &size); });
        EXPECT_EQ(options, original);
        EXPECT_EQ(size, encoded.size());
        EXPECT_EQ(fw.console_text(), u"");
    }
}

// The hash covers the whole descriptor at its own address although the command line comes from the
// optional data inside it, so the measurement has to use the address and size from before the
// unwrapping.
TEST_P(load_options, the_measurement_covers_the_options_as_the_firmware_passed_them) {
    sim_uefi::tcg2_device tpm;
    sim_uefi::install_tcg2(fw, tpm);
    const bytes encoded = descriptor{}.encoded();
    const uint64_t options = set_options(encoded);
    EXPECT_EQ(command_line(), "quiet");
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].data, options);
    EXPECT_EQ(tpm.events[0].data_bytes, encoded);
    // Offset 18 follows Size (4), HeaderSize (4), HeaderVersion (2), PCRIndex (4) and EventType
    // (4). The tag is little-endian, so its lowest byte comes first.
    EXPECT_EQ(tpm.events[0].record[18], 0xED); // the load options' tag

    // No options, no measurement; a size without options is not hashed either.
    for (const bool with_size : {false, true}) {
        SetUp();
        sim_uefi::tcg2_device empty;
        sim_uefi::install_tcg2(fw, empty);
        // Leaves a real address with size 0. The with_size round turns this around: address 0 and
        // a size of 16.
        set_options({});
        if (with_size)
            fw.set_member(fw.loaded_image(), loaded_image_load_options, 0);
        fw.set_member(fw.loaded_image(), loaded_image_load_options_size, with_size ? 16 : 0);
        EXPECT_EQ(command_line(), "");
        EXPECT_TRUE(empty.events.empty());
        EXPECT_TRUE(fw.calls_of(boot_service::locate_protocol).empty());
    }
}

TEST_P(load_options, no_pool_for_the_line_gives_0) {
    set_options(utf16_bytes(u"quiet"));
    fw.fail_call(boot_service::allocate_pool, efi_out_of_resources);
    // The start values tell the two outputs apart on failure: the line must be set to 0, while the
    // length must be left alone. command_line() cannot be used here because it expects a line.
    uint64_t line = 1;
    uint32_t length = 77;
    fw.run([&] { line = load_options_to_command_line(fw.loaded_image(), &length); });
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(length, 77u);
}

INSTANTIATE_TEST_SUITE_P(widths, load_options, sim_uefi::widths, sim_uefi::width_name);

} // namespace
