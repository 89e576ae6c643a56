// load_initrd and load_files_from_option on the simulated firmware in both widths: the LoadFile2
// road with scripted provider answers, the road of the files named by "initrd=" with a scripted
// volume (paths, Read sizes, open/close balance), every failure's messages and status, and no
// pages left behind by a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efistub/handover/initrd.h"
#include "efistub/messages/messages.h"
#include "efistub/options/load_options.h"
#include "efistub/options/option_files.h"
#include "efistub/options/stub_options.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_file_system.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_load_file2.h"
#include "tests/sim/sim_uefi_tcg2.h"
#include "uefi/loaded_image.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t no_limit = ~uint64_t{0};

bytes pattern(size_t size, uint8_t seed) {
    bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 12));
    return b;
}

std::u16string u16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

const std::u16string loaded_from_device_path =
    u"EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::u16string measured = u"EFI stub: Measured initrd data into PCR 9\r\n";
const std::u16string loaded_from_option = u"EFI stub: Loaded initrd from command line option\r\n";

std::u16string failed(const std::string& status_hex) {
    return u"EFI stub: ERROR: Failed to load initrd: 0x" + u16(status_hex) + u"\r\n";
}

class initrd_loading : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        log_level = 7;
        efi_noinitrd = efi_nochunk = 0;
        efi_load_option_descriptor_noted = efi_optional_data_workaround_noted = 0;
    }
    void TearDown() override { efi_noinitrd = efi_nochunk = 0; }

    efi_status load(uint64_t loaded_image, uint64_t soft_limit = 0x7fffffff,
                    uint64_t hard_limit = no_limit) {
        efi_status status = efi_load_error;
        record = nullptr;
        fw.run([&] { status = load_initrd(loaded_image, soft_limit, hard_limit, &record); });
        return status;
    }

    bytes contents_of(const initrd_record& r) const {
        const auto* at = reinterpret_cast<const uint8_t*>(r.base);
        return bytes(at, at + r.size);
    }

    size_t pages_left() {
        size_t pages = 0;
        for (const auto& [address, taken] : fw.memory().allocations())
            pages += taken.pool ? 0 : 1;
        return pages;
    }

    initrd_record* record = nullptr;
};

TEST_P(initrd_loading, the_device_path_road_loads_measures_and_installs) {
    const bytes initrd = pattern(0x12345, 1);
    sim_uefi::initrd_load_file2 provider(fw, initrd);
    sim_uefi::tcg2_device tpm;
    sim_uefi::install_tcg2(fw, tpm);
    ASSERT_EQ(load(0, 0x1000), efi_success);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, initrd.size());
    EXPECT_EQ(contents_of(*record), initrd);
    EXPECT_EQ(fw.configuration_table(QUARN_EFI_INITRD_MEDIA_GUID),
              reinterpret_cast<uintptr_t>(record));
    EXPECT_EQ(fw.console_text(), loaded_from_device_path + measured);
    // Both LoadFile calls get the path that LocateDevicePath left: the end node after the vendor
    // node. The soft limit does not hold on this road.
    EXPECT_EQ(provider.paths(),
              (std::vector<uint64_t>{provider.remaining_path(), provider.remaining_path()}));
    EXPECT_GT(record->base, 0x1000u);
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].data, record->base);
    EXPECT_EQ(tpm.events[0].data_bytes, initrd);
    EXPECT_EQ(tpm.events[0].record[18], 0xEC);
    const auto pages = fw.calls_of(boot_service::allocate_pages);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].arguments[1], uint64_t(efi_memory_type::loader_data));
    EXPECT_EQ(pages[0].arguments[2], (initrd.size() + 4095) / 4096);
}

TEST_P(initrd_loading, an_initrd_that_cannot_be_measured_still_loads) {
    sim_uefi::initrd_load_file2 provider(fw, pattern(100, 2));
    sim_uefi::tcg2_device tpm;
    sim_uefi::install_tcg2(fw, tpm);
    tpm.hash_answer = efi_device_error;
    ASSERT_EQ(load(0), efi_success);
    EXPECT_EQ(fw.console_text(),
              loaded_from_device_path +
                  u"EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
    ASSERT_NE(record, nullptr);
}

TEST_P(initrd_loading, an_empty_initrd_from_the_device_path_takes_no_pages) {
    sim_uefi::initrd_load_file2 provider(fw, {});
    sim_uefi::tcg2_device tpm;
    sim_uefi::install_tcg2(fw, tpm);
    ASSERT_EQ(load(0), efi_success);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->base, 0u);
    EXPECT_EQ(record->size, 0u);
    EXPECT_TRUE(fw.calls_of(boot_service::allocate_pages).empty());
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(fw.console_text(), loaded_from_device_path);
}

TEST_P(initrd_loading, noinitrd_asks_the_firmware_nothing) {
    sim_uefi::initrd_load_file2 provider(fw, pattern(100, 3));
    efi_noinitrd = 1;
    fw.clear_calls();
    ASSERT_EQ(load(fw.loaded_image()), efi_success);
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(fw.calls().empty());
}

TEST_P(initrd_loading, device_path_failures_report_and_free_everything) {
    struct failure {
        const char* name;
        std::function<void(sim_uefi::firmware&, sim_uefi::initrd_load_file2&)> arrange;
        efi_status status;
    } failures[] = {
        {"the path not located",
         [](auto& f, auto&) { f.fail_call(boot_service::locate_device_path, efi_device_error); },
         efi_device_error},
        {"no protocol on the handle",
         [](auto& f, auto&) { f.fail_call(boot_service::handle_protocol, efi_access_denied); },
         efi_access_denied},
        {"the size query answers success",
         [](auto& f, auto& p) { f.fail_call(p.load_file(), efi_success); }, efi_load_error},
        {"the size query fails", [](auto& f, auto& p) { f.fail_call(p.load_file(), efi_no_media); },
         efi_load_error},
        {"no pages",
         [](auto& f, auto&) { f.fail_call(boot_service::allocate_pages, efi_out_of_resources); },
         efi_out_of_resources},
        {"the load fails",
         [](auto& f, auto& p) { f.fail_call(p.load_file(), efi_device_error, 2); }, efi_load_error},
        {"no pool for the table",
         [](auto& f, auto&) { f.fail_call(boot_service::allocate_pool, efi_out_of_resources); },
         efi_out_of_resources},
        {"the table not installed",
         [](auto& f, auto&) {
             f.fail_call(boot_service::install_configuration_table, efi_out_of_resources);
         },
         efi_out_of_resources},
        // A not-found once the provider has been found is no reason to look for files instead:
        // the initrd offered would be left out without a word.
        {"no pages, as not found",
         [](auto& f, auto&) { f.fail_call(boot_service::allocate_pages, efi_not_found); },
         efi_not_found},
        {"the load answers not found",
         [](auto& f, auto& p) { f.fail_call(p.load_file(), efi_not_found, 2); }, efi_load_error},
        {"the size query answers not found",
         [](auto& f, auto& p) { f.fail_call(p.load_file(), efi_not_found); }, efi_load_error},
        {"no pool for the table, as not found",
         [](auto& f, auto&) { f.fail_call(boot_service::allocate_pool, efi_not_found); },
         efi_not_found},
    };
    for (const failure& c : failures) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim_uefi::initrd_load_file2 provider(fw, pattern(5000, 4));
        c.arrange(fw, provider);
        EXPECT_EQ(load(fw.loaded_image()), c.status);
        EXPECT_EQ(record, nullptr);
        std::u16string console = fw.console_text();
        const std::u16string message = failed([&] {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(c.status));
            return std::string(hex);
        }());
        ASSERT_GE(console.size(), message.size());
        EXPECT_EQ(console.substr(console.size() - message.size()), message);
        EXPECT_EQ(pages_left(), 0u);
        EXPECT_EQ(fw.memory().pool_blocks(), 0u);
        EXPECT_FALSE(fw.configuration_table(QUARN_EFI_INITRD_MEDIA_GUID).has_value());
    }
}

TEST_P(initrd_loading, without_a_provider_or_an_initrd_option_there_is_no_initrd) {
    struct absent_case {
        const char* name;
        std::u16string options;
        bool handle_without_protocol;
    } cases[] = {
        {"no provider and no load options", u"", false},
        {"no provider and options without \"initrd=\"", u"root=/dev/sda quiet", false},
        // A handle on the path without the protocol counts as no provider.
        {"the provider's handle without the protocol", u"", true},
    };
    for (const absent_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim_uefi::file_volume volume(fw);
        fw.set_load_options(c.options);
        std::optional<sim_uefi::initrd_load_file2> provider;
        if (c.handle_without_protocol) {
            provider.emplace(fw, pattern(100, 3));
            fw.fail_call(boot_service::handle_protocol, efi_not_found);
        }
        EXPECT_EQ(load(fw.loaded_image()), efi_success);
        EXPECT_EQ(record, nullptr);
        EXPECT_FALSE(fw.configuration_table(QUARN_EFI_INITRD_MEDIA_GUID).has_value());
        EXPECT_EQ(fw.console_text(), u"");
        EXPECT_EQ(pages_left(), 0u);
        EXPECT_EQ(volume.open_count(), 0u);
        EXPECT_EQ(fw.calls_of(boot_service::locate_device_path).size(), 1u);
    }
}

TEST_P(initrd_loading, files_named_in_the_options_are_joined_in_their_order) {
    sim_uefi::file_volume volume(fw);
    const bytes a = pattern(5000, 5), b = pattern(0x3000, 6);
    volume.add_file(u"boot\\a.img", a);
    volume.add_file(u"boot\\b.img", b);
    fw.set_load_options(u"root=/dev/sda initrd=\\boot\\a.img quiet initrd=/boot/b.img");
    sim_uefi::tcg2_device tpm;
    sim_uefi::install_tcg2(fw, tpm);
    const efi_status status = load(fw.loaded_image());
    if (!wide()) {
        // 32-bit firmware reads no files: no initrd, and nothing opened.
        EXPECT_EQ(status, efi_success);
        EXPECT_EQ(record, nullptr);
        EXPECT_TRUE(volume.opened_paths().empty());
        return;
    }
    ASSERT_EQ(status, efi_success);
    ASSERT_NE(record, nullptr);
    bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(contents_of(*record), joined);
    EXPECT_EQ(volume.opened_paths(), (std::vector<std::u16string>{u"boot\\a.img", u"boot\\b.img"}));
    EXPECT_EQ(volume.open_count(), 0u); // files and volume closed
    EXPECT_EQ(fw.console_text(), loaded_from_option);
    EXPECT_TRUE(tpm.events.empty()); // files are not measured
    // The block grew once per file and the first one went back: only the joined block is left.
    EXPECT_EQ(pages_left(), 1u);
    EXPECT_EQ(fw.calls_of(boot_service::free_pages).size(), 1u);
}

TEST_P(initrd_loading, the_hand_over_road_reads_no_files) {
    sim_uefi::file_volume volume(fw);
    volume.add_file(u"a", pattern(10, 7));
    fw.set_load_options(u"initrd=a");
    EXPECT_EQ(load(0), efi_success);
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(volume.opened_paths().empty());
}

// The file road itself, which the firmware's width does not change.
class option_files : public initrd_loading {
  protected:
    efi_status load_files(uint64_t soft_limit = no_limit, uint64_t hard_limit = no_limit) {
        efi_status status = efi_load_error;
        fw.run([&] {
            status = load_files_from_option(fw.loaded_image(), u"initrd=", 14, soft_limit,
                                            hard_limit, &address, &size);
        });
        return status;
    }
    uint64_t address = 0x55;
    uint64_t size = 0x55;
};

TEST_P(option_files, paths_are_taken_as_the_options_give_them) {
    struct path_case {
        const char* name;
        std::u16string options;
        std::vector<std::u16string> paths;
    } cases[] = {
        {"slashes become backslashes, leading ones go",
         u"initrd=//a/b initrd=\\\\c",
         {u"a\\b", u"c"}},
        {"a path ends at a line feed or a NUL",
         std::u16string(u"initrd=a\ninitrd=b\0initrd=c", 26),
         {u"a", u"b", u"c"}},
        {"a tab is part of the path", u"initrd=a\tb c", {u"a\tb"}},
        {"the option need not begin a word", u"xinitrd=a", {u"a"}},
        {"an option with nothing after it at the end", u"initrd=a initrd=", {u"a"}},
        {"a path of 300 units is cut at 255, the search goes on after the cut",
         u"initrd=" + std::u16string(255, u'x') + u"initrd=b",
         {std::u16string(255, u'x'), u"b"}},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim_uefi::file_volume volume(fw);
        for (const std::u16string& path : c.paths)
            volume.add_file(path, pattern(3, 8));
        // The options without a NUL behind them.
        fw.set_load_options(c.options, 2 * c.options.size());
        EXPECT_EQ(load_files(), efi_success);
        EXPECT_EQ(volume.opened_paths(), c.paths);
        EXPECT_EQ(size, 3 * c.paths.size());
        EXPECT_EQ(volume.open_count(), 0u);
    }
}

TEST_P(option_files, reads_go_in_1_mib_chunks_or_whole_with_nochunk) {
    for (const uint8_t nochunk : {0, 1}) {
        SCOPED_TRACE(int(nochunk));
        SetUp();
        sim_uefi::file_volume volume(fw);
        const bytes big = pattern(3 * MiB, 9);
        volume.add_file(u"big", big);
        fw.set_load_options(u"initrd=big");
        efi_nochunk = nochunk;
        ASSERT_EQ(load_files(), efi_success);
        const std::vector<uint64_t> reads =
            nochunk != 0 ? std::vector<uint64_t>{3 * MiB} : std::vector<uint64_t>{MiB, MiB, MiB};
        EXPECT_EQ(volume.read_sizes(), reads);
        EXPECT_EQ(size, big.size());
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address), big.data(), big.size()), 0);
    }
}

TEST_P(option_files, nothing_to_load_is_not_ready) {
    struct empty_case {
        const char* name;
        std::u16string options;
    } cases[] = {{"no option", u"quiet initrd"}, {"only empty files", u"initrd=e initrd=e"}};
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim_uefi::file_volume volume(fw);
        volume.add_file(u"e", {});
        fw.set_load_options(c.options);
        EXPECT_EQ(load_files(), efi_not_ready);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(volume.open_count(), 0u);
        EXPECT_EQ(pages_left(), 0u);
    }
}

TEST_P(option_files, null_places_are_refused_before_anything_is_opened) {
    sim_uefi::file_volume volume(fw);
    volume.add_file(u"a", pattern(10, 1));
    fw.set_load_options(u"initrd=a");
    fw.clear_calls();
    fw.run([&] {
        EXPECT_EQ(load_files_from_option(fw.loaded_image(), u"initrd=", 14, no_limit, no_limit,
                                         nullptr, &size),
                  efi_invalid_parameter);
        EXPECT_EQ(load_files_from_option(fw.loaded_image(), u"initrd=", 14, no_limit, no_limit,
                                         &address, nullptr),
                  efi_invalid_parameter);
    });
    EXPECT_TRUE(fw.calls().empty());
}

TEST_P(option_files, a_soft_limit_without_memory_falls_back_to_the_hard_one) {
    sim_uefi::file_volume volume(fw);
    volume.add_file(u"a", pattern(10, 1));
    fw.set_load_options(u"initrd=a");
    // Nothing in the arena lies below its own start.
    const uint64_t soft = fw.memory().arena_start() - 1;
    ASSERT_EQ(load_files(soft, no_limit), efi_success);
    const auto pages = fw.calls_of(boot_service::allocate_pages);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].status, efi_out_of_resources);
    EXPECT_EQ(pages[1].status, efi_success);
    EXPECT_GT(address, soft);
}

TEST_P(option_files, every_failure_prints_its_message_closes_and_frees) {
    struct failure {
        const char* name;
        std::function<void(sim_uefi::firmware&, sim_uefi::file_volume&)> arrange;
        efi_status status;
        std::u16string message;
    } failures[] = {
        {"no file system on the device",
         [](auto& f, auto&) { f.fail_call(boot_service::handle_protocol, efi_unsupported); },
         efi_unsupported, u"ERROR: Failed to handle fs_proto"},
        {"the volume not opened",
         [](auto& f, auto& v) { f.fail_call(v.open_volume(), efi_media_changed); },
         efi_media_changed, u"ERROR: Failed to open volume"},
        {"the second file missing", [](auto&, auto&) {}, efi_not_found,
         u"ERROR: Failed to open file: gone"},
        {"no file information",
         [](auto& f, auto& v) { f.fail_call(v.get_info(), efi_device_error, 2); }, efi_device_error,
         u"ERROR: Failed to get file info"},
        {"no memory for the grown block",
         [](auto& f, auto&) { f.fail_call(boot_service::allocate_pages, efi_out_of_resources, 2); },
         efi_out_of_resources, u"ERROR: Failed to allocate memory for files"},
        {"a Read refused", [](auto& f, auto& v) { f.fail_call(v.read(), efi_device_error, 2); },
         efi_device_error, u"ERROR: Failed to read file"},
        {"a Read that brings nothing", [](auto&, auto& v) { v.stall_after = 0; }, efi_device_error,
         u"ERROR: Failed to read file"},
    };
    for (const failure& c : failures) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim_uefi::file_volume volume(fw);
        volume.add_file(u"a", pattern(0x1800, 1));
        volume.add_file(u"b", pattern(0x3000, 2));
        c.arrange(fw, volume);
        fw.set_load_options(c.message == u"ERROR: Failed to open file: gone"
                                ? u"initrd=a initrd=gone"
                                : u"initrd=a initrd=b");
        EXPECT_EQ(load_files(), c.status);
        EXPECT_EQ(address, 0x55u); // not written
        EXPECT_EQ(size, 0x55u);
        EXPECT_EQ(fw.console_text(), u"EFI stub: " + c.message + u"\r\n");
        EXPECT_EQ(volume.open_count(), 0u);
        EXPECT_EQ(pages_left(), 0u);
    }
}

// 32-bit firmware reads no files.
using initrd_loading_x64 = sim_uefi::at_width<initrd_loading, true>;

TEST_F(initrd_loading_x64, a_failed_file_ends_the_initrd_with_both_messages) {
    sim_uefi::file_volume volume(fw);
    volume.add_file(u"a", pattern(10, 1));
    fw.set_load_options(u"initrd=a initrd=missing");
    EXPECT_EQ(load(fw.loaded_image()), efi_not_found);
    EXPECT_EQ(fw.console_text(),
              u"EFI stub: ERROR: Failed to open file: missing\r\n" + failed("800000000000000e"));
    EXPECT_EQ(pages_left(), 0u);

    // A device without a file system: no initrd, after that message only.
    SetUp();
    fw.set_load_options(u"initrd=a");
    EXPECT_EQ(load(fw.loaded_image()), efi_success);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fw.console_text(), u"EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

INSTANTIATE_TEST_SUITE_P(widths, initrd_loading, sim_uefi::widths, sim_uefi::width_name);
INSTANTIATE_TEST_SUITE_P(widths, option_files, sim_uefi::widths, sim_uefi::width_name);

} // namespace
