// The stub's options: each flag and the log level as the command line sets them, in both
// firmware widths (the copy the parser tokenises comes from firmware pool).
#include <gtest/gtest.h>

#include <string>

#include "efistub/messages/messages.h"
#include "efistub/options/stub_options.h"
#include "efistub/options/video_option.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;

// A snapshot of the globals the parser writes. The member defaults are the state each test starts
// from, and comparing whole snapshots also catches an option that sets something besides its own
// flag.
struct option_state {
    uint8_t nokaslr = 0;
    uint8_t noinitrd = 0;
    uint8_t no5lvl = 0;
    uint8_t nochunk = 0;
    uint8_t nosoftreserve = 0;
    uint8_t disable_early_pci_dma = 0;
    int32_t level = 7;

    bool operator==(const option_state&) const = default;
};

void PrintTo(const option_state& s, std::ostream* out) {
    *out << "{nokaslr " << int(s.nokaslr) << ", noinitrd " << int(s.noinitrd) << ", no5lvl "
         << int(s.no5lvl) << ", nochunk " << int(s.nochunk) << ", nosoftreserve "
         << int(s.nosoftreserve) << ", disable_early_pci_dma " << int(s.disable_early_pci_dma)
         << ", log_level " << s.level << "}";
}

// Fills the snapshot by position. Six members share one type, so a swap here would compile and mix
// up two flags; keep the order of option_state.
option_state current_options() {
    return {efi_nokaslr, efi_noinitrd,      efi_no5lvl,
            efi_nochunk, efi_nosoftreserve, efi_disable_early_pci_dma,
            log_level};
}

void set_options(const option_state& s) {
    efi_nokaslr = s.nokaslr;
    efi_noinitrd = s.noinitrd;
    efi_no5lvl = s.no5lvl;
    efi_nochunk = s.nochunk;
    efi_nosoftreserve = s.nosoftreserve;
    efi_disable_early_pci_dma = s.disable_early_pci_dma;
    log_level = s.level;
}

class stub_options : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        set_options({});
    }
    // The options are globals of the test program, so they are put back for whatever test runs
    // next.
    void TearDown() override { set_options({}); }

    efi_status parse(const std::string& text) {
        const uint64_t line = fw.allocate_firmware_memory(text.size() + 1);
        // std::string::copy writes no NUL. The line is ended by the extra byte of the allocation,
        // which has to read as zero already.
        text.copy(reinterpret_cast<char*>(line), text.size());
        // All bits set is not success, so a call that never stored its status would show.
        efi_status status = ~efi_status{0};
        fw.run([&] { status = parse_boot_options(line); });
        // The parser cuts its text into tokens, which it may do in its own copy but not in the
        // line it was given.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(line)), text)
            << "the caller's command line changed";
        return status;
    }
};

struct options_case {
    const char* command_line;
    option_state expected;
};

constexpr option_state defaults{};

// Takes the state by value, so calls can be nested to set several flags while `defaults` stays as
// it is.
option_state with(option_state s, uint8_t option_state::*flag) {
    s.*flag = 1;
    return s;
}
option_state with_level(int32_t level) {
    option_state s;
    s.level = level;
    return s;
}

TEST_P(stub_options, each_option_sets_what_it_names) {
    // Order matters between options. The later of quiet (4) and efi=debug (10) sets the level. An
    // efi= option starts nochunk and nosoftreserve anew, so "efi=nochunk efi=debug" leaves nochunk
    // off, whereas disable_early_pci_dma survives a later efi=nochunk. Inside one list
    // no_disable_early_pci_dma wins even when it comes first.
    const options_case cases[] = {
        {"", defaults},
        {" \t\n\v\f\r ", defaults},
        {"nokaslr", with(defaults, &option_state::nokaslr)},
        // A value does not matter to the four plain flags.
        {"nokaslr=0", with(defaults, &option_state::nokaslr)},
        {"\"nokaslr\"", with(defaults, &option_state::nokaslr)},
        {"noinitrd", with(defaults, &option_state::noinitrd)},
        {"no5lvl=1", with(defaults, &option_state::no5lvl)},
        {"quiet", with_level(4)},
        {"efi=debug", with_level(10)},
        {"quiet efi=debug", with_level(10)},
        {"efi=debug quiet", with_level(4)},
        {"efi=nochunk", with(defaults, &option_state::nochunk)},
        {"efi=novamap,nosoftreserve", with(defaults, &option_state::nosoftreserve)},
        {"efi=nochunk efi=debug", with_level(10)},
        {"efi=nosoftreserve efi=novamap", defaults},
        {"efi=disable_early_pci_dma", with(defaults, &option_state::disable_early_pci_dma)},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults},
        {"efi=disable_early_pci_dma efi=nochunk",
         with(with(defaults, &option_state::disable_early_pci_dma), &option_state::nochunk)},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", defaults},
        // Whole names and whole list items only, case-sensitive; "efi" needs a value.
        {"nokaslrx xnokaslr NOKASLR efi efi=debugx,xnochunk quietly", defaults},
        {"efi=\"nochunk,debug\"",
         [] {
             option_state s = with_level(10);
             s.nochunk = 1;
             return s;
         }()},
        // A bare "--" ends the options; one with a value does not.
        {"-- nokaslr", defaults},
        {"nokaslr -- quiet", with(defaults, &option_state::nokaslr)},
        {"--=1 nokaslr", with(defaults, &option_state::nokaslr)},
        {"video=efifb:auto video=vesa:1 video", defaults},
        {"  noinitrd   root=/dev/sda1 console=ttyS0,115200 no5lvl ",
         with(with(defaults, &option_state::noinitrd), &option_state::no5lvl)},
    };
    for (const options_case& c : cases) {
        set_options({});
        EXPECT_EQ(parse(c.command_line), efi_success) << c.command_line;
        EXPECT_EQ(current_options(), c.expected) << "command line: \"" << c.command_line << "\"";
    }
}

TEST_P(stub_options, efifb_video_values_reach_the_video_parser_in_order) {
    graphics_mode_request = {};
    // The first and the last item count. The others name another driver, lack the colon or a
    // value, or are no video option, like the bare "efifb:list". The first stores 1024, 768 and
    // format 1; mode=3 then replaces the kind and the 1024.
    ASSERT_EQ(parse("video=\"efifb:1024x768-bgr\" video=vesa:auto video=efifb video efifb:list "
                    "video=efifb: video=efifb:mode=3"),
              efi_success);
    // The last request wins; the resolution's other fields stay behind it.
    EXPECT_EQ(graphics_mode_request.kind, graphics_request_mode_number);
    EXPECT_EQ(graphics_mode_request.mode_number, 3u);
    EXPECT_EQ(graphics_mode_request.height, 768u);
    EXPECT_EQ(graphics_mode_request.pixel_format, 1);

    graphics_mode_request = {};
    ASSERT_EQ(parse("video=efifb:mode=3 video=vesa:list video=efifb:1024x768-bgr"), efi_success);
    EXPECT_EQ(graphics_mode_request.kind, graphics_request_resolution);
    // The width shares its field with the mode number, so the earlier 3 is gone.
    EXPECT_EQ(graphics_mode_request.mode_number, 1024u);
    graphics_mode_request = {};
}

TEST_P(stub_options, only_the_first_2047_bytes_are_read) {
    // The option begins one blank after the padding and is 7 bytes long: 2039 + 1 + 7 = 2047 just
    // fits, while with 2040 the parser sees "nokasl".
    struct {
        size_t padding;
        bool seen;
    } cases[] = {
        {2039, true},  // "nokaslr" ends at byte 2047
        {2040, false}, // its last byte lies beyond
        {2047, false}, // it starts after byte 2047
    };
    for (const auto& c : cases) {
        set_options({});
        ASSERT_EQ(parse(std::string(c.padding, 'x') + " nokaslr"), efi_success);
        EXPECT_EQ(efi_nokaslr, c.seen ? 1 : 0) << c.padding << " bytes before the option";
        const auto pools = fw.calls_of(boot_service::allocate_pool);
        ASSERT_FALSE(pools.empty());
        // The size is capped together with the text: all three cases ask for 2047 bytes and a NUL,
        // 2048 in total. Calls of earlier cases stay in the list, hence the last one.
        EXPECT_EQ(pools.back().arguments[1], std::min<uint64_t>(c.padding + 8, 2047) + 1);
    }
}

TEST_P(stub_options, the_copy_is_loader_data_and_freed) {
    ASSERT_EQ(parse("nokaslr quiet"), efi_success);
    const auto pools = fw.calls_of(boot_service::allocate_pool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].arguments[0], uint64_t(efi_memory_type::loader_data));
    // 13 characters and the NUL.
    EXPECT_EQ(pools[0].arguments[1], 14u);
    const auto frees = fw.calls_of(boot_service::free_pool);
    ASSERT_EQ(frees.size(), 1u);
    for (const auto& [address, taken] : fw.memory().allocations())
        EXPECT_FALSE(taken.pool) << "pool left allocated at 0x" << std::hex << address;
}

TEST_P(stub_options, no_pool_for_the_copy_returns_its_status_and_sets_nothing) {
    fw.fail_call(boot_service::allocate_pool, efi_out_of_resources);
    EXPECT_EQ(parse("nokaslr quiet efi=nochunk"), efi_out_of_resources);
    // The copy comes before the first option is applied, so its failure cannot leave some of the
    // three set.
    EXPECT_EQ(current_options(), defaults);
    EXPECT_TRUE(fw.calls_of(boot_service::free_pool).empty());
}

TEST_P(stub_options, no_command_line_parses_nothing) {
    efi_status status = ~efi_status{0};
    fw.run([&] { status = parse_boot_options(0); });
    EXPECT_EQ(status, efi_success);
    // A null line is answered before a copy is made: not even pool is asked for.
    EXPECT_TRUE(fw.calls().empty());
}

TEST_P(stub_options, nosoftreserve_turns_soft_reserve_off) {
    EXPECT_TRUE(soft_reserve_enabled());
    ASSERT_EQ(parse("efi=nosoftreserve"), efi_success);
    EXPECT_FALSE(soft_reserve_enabled());
}

INSTANTIATE_TEST_SUITE_P(widths, stub_options, sim_uefi::widths, sim_uefi::width_name);

} // namespace
