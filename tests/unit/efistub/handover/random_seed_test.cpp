// The firmware's random bytes and the random seed table on the simulated firmware in both widths:
// the record's layout behind earlier records of 32, 512 and 513 bytes, every answer of the RNG
// protocol, and zeroed seed bytes in every buffer the code frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efistub/handover/random_seed.h"
#include "efistub/messages/messages.h"
#include "tests/sim/sim_uefi_devices.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

const std::u16string allocation_warning =
    u"EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::u16string seed_warning =
    u"EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const std::u16string retaining_warning =
    u"EFI stub: WARNING: Retaining bootloader-supplied seed only";

class random_seed : public sim_uefi::both_widths {
  protected:
    // Every test, and every case of a table (each begins with SetUp), ends with the check that
    // the code zeroed the seed bytes of each buffer before it freed it.
    void SetUp() override {
        expect_every_freed_buffer_wiped();
        both_widths::SetUp();
        rng = {};
        every_free.emplace(fw);
    }
    void TearDown() override { expect_every_freed_buffer_wiped(); }

    // The stub's record (ACPI-reclaim) is zeroed whole; a boot loader's keeps its size field.
    void expect_every_freed_buffer_wiped() const {
        if (!every_free)
            return;
        for (const auto& freed : every_free->freed()) {
            const size_t wiped_from = freed.type == uint32_t(efi_memory_type::acpi_reclaim) ? 0 : 4;
            EXPECT_TRUE(freed.bytes.size() < wiped_from ||
                        std::all_of(freed.bytes.begin() + wiped_from, freed.bytes.end(),
                                    [](uint8_t b) { return b == 0; }))
                << "seed bytes left in the pool buffer at 0x" << std::hex << freed.address;
        }
    }

    // A boot loader's record of `size` seed bytes 0xe0, 0xe1 ... in pool memory.
    uint64_t install_earlier_record(uint32_t size) {
        uint64_t address = 0;
        EXPECT_EQ(
            fw.memory().allocate_pool(uint32_t(efi_memory_type::loader_data), 4 + size, address),
            efi_success);
        std::memcpy(reinterpret_cast<void*>(address), &size, 4);
        for (uint32_t i = 0; i < size; ++i)
            reinterpret_cast<uint8_t*>(address)[4 + i] = static_cast<uint8_t>(0xe0 + i);
        fw.add_configuration_table(random_seed_table_guid, address);
        return address;
    }

    efi_status install() {
        efi_status status = 0;
        fw.run([&] { status = install_random_seed_table(); });
        return status;
    }

    bytes installed_record() const {
        const auto table = fw.configuration_table(random_seed_table_guid);
        if (!table)
            return {};
        const auto* at = reinterpret_cast<const uint8_t*>(*table);
        uint32_t size = 0;
        std::memcpy(&size, at, 4);
        return bytes(at, at + 4 + size);
    }

    std::vector<std::optional<efi_guid>> algorithms_asked() const {
        std::vector<std::optional<efi_guid>> asked;
        for (const auto& c : fw.calls_of(fw.routine_named("RNG.GetRNG"))) {
            if (c.arguments[1] == 0)
                asked.emplace_back();
            else
                asked.emplace_back(*reinterpret_cast<const efi_guid*>(c.arguments[1]));
        }
        return asked;
    }

    sim_uefi::rng_device rng;
    std::optional<sim_uefi::freed_pool_watch> every_free;
};
INSTANTIATE_TEST_SUITE_P(Widths, random_seed, sim_uefi::widths, sim_uefi::width_name);

bytes counting(uint8_t first, uint32_t count) {
    bytes out(count);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

bool all_zero(const uint8_t* start, size_t count) {
    return std::all_of(start, start + count, [](uint8_t b) { return b == 0; });
}

TEST_P(random_seed, firmware_random_bytes_asks_the_default_algorithm) {
    sim_uefi::install_rng(fw, rng);
    fw.run([&] {
        uint64_t value = 0;
        EXPECT_EQ(firmware_random_bytes(sizeof value, &value), efi_success);
        EXPECT_EQ(value, 0x4746454443424140u);
    });
    EXPECT_EQ(algorithms_asked(), (std::vector<std::optional<efi_guid>>{std::nullopt}));
    EXPECT_EQ(fw.calls_of(fw.routine_named("RNG.GetRNG"))[0].arguments[2], 8u);

    rng.answer = [](std::optional<efi_guid>) { return efi_device_error; };
    fw.run([&] {
        uint64_t value = 0;
        EXPECT_EQ(firmware_random_bytes(sizeof value, &value), efi_device_error);
    });
}

TEST_P(random_seed, without_an_rng_protocol_nothing_is_asked_installed_or_said) {
    const uint64_t earlier = install_earlier_record(32);
    const bytes before = installed_record();
    fw.run([&] {
        uint64_t value = 0;
        EXPECT_EQ(firmware_random_bytes(sizeof value, &value), efi_not_found);
        EXPECT_EQ(value, 0u);
    });
    EXPECT_EQ(install(), efi_not_found);
    EXPECT_EQ(fw.configuration_table(random_seed_table_guid), earlier);
    EXPECT_EQ(installed_record(), before);
    EXPECT_TRUE(fw.calls_of(boot_service::allocate_pool).empty());
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(random_seed, the_record_holds_new_bytes_then_an_earlier_seed_of_at_most_512) {
    const struct layout_case {
        std::optional<uint32_t> earlier_size;
        uint32_t kept;
    } cases[] = {{std::nullopt, 0}, {0, 0}, {32, 32}, {512, 512}, {513, 0}, {0xffffffff, 0}};
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.earlier_size ? std::to_string(*c.earlier_size) : "no earlier record");
        SetUp();
        sim_uefi::install_rng(fw, rng);
        // A size above 512 is never read as a length, so a small buffer stands for it.
        const uint32_t earlier_stored =
            c.earlier_size ? std::min<uint32_t>(*c.earlier_size, 600) : 0;
        const uint64_t earlier = c.earlier_size ? install_earlier_record(earlier_stored) : 0;
        const uint64_t earlier_end = earlier + 4 + earlier_stored;
        if (c.earlier_size)
            std::memcpy(reinterpret_cast<void*>(earlier), &*c.earlier_size, 4);
        const bytes earlier_before = earlier ? bytes(reinterpret_cast<const uint8_t*>(earlier),
                                                     reinterpret_cast<const uint8_t*>(earlier_end))
                                             : bytes{};
        sim_uefi::freed_pool_watch watch(fw);

        EXPECT_EQ(install(), efi_success);
        const auto table = fw.configuration_table(random_seed_table_guid);
        ASSERT_TRUE(table);
        EXPECT_NE(*table, earlier);
        EXPECT_EQ(fw.configuration_table_count(), 1u);
        const auto& pool = fw.memory().allocations().at(*table);
        EXPECT_TRUE(pool.pool);
        EXPECT_EQ(pool.type, uint32_t(efi_memory_type::acpi_reclaim));
        EXPECT_EQ(pool.pool_size, 4 + 32 + c.kept);

        bytes expected(4);
        const uint32_t seed_size = 32 + c.kept;
        std::memcpy(expected.data(), &seed_size, 4);
        const bytes fresh = counting(0x40, 32);
        expected.insert(expected.end(), fresh.begin(), fresh.end());
        const bytes kept = counting(0xe0, c.kept);
        expected.insert(expected.end(), kept.begin(), kept.end());
        EXPECT_EQ(installed_record(), expected);
        EXPECT_EQ(algorithms_asked(), std::vector<std::optional<efi_guid>>{rng_algorithm_raw_guid});

        if (c.kept != 0) {
            // Wiped, its size field kept, then freed.
            ASSERT_EQ(watch.freed().size(), 1u);
            const auto& freed = watch.freed()[0];
            EXPECT_EQ(freed.address, earlier);
            uint32_t size_field = 0;
            std::memcpy(&size_field, freed.bytes.data(), 4);
            EXPECT_EQ(size_field, c.kept);
            EXPECT_TRUE(all_zero(freed.bytes.data() + 4, c.kept));
            EXPECT_EQ(fw.memory().allocations().count(earlier), 0u);
        } else {
            EXPECT_TRUE(watch.freed().empty());
            if (earlier) {
                EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(earlier),
                                reinterpret_cast<const uint8_t*>(earlier_end)),
                          earlier_before);
            }
        }
        EXPECT_EQ(fw.console_text(), u"");
    }
}

TEST_P(random_seed, the_default_algorithm_is_asked_only_where_raw_is_unsupported) {
    const std::optional<efi_guid> raw = rng_algorithm_raw_guid;
    const std::optional<efi_guid> fallback;
    const struct answer_case {
        const char* what;
        efi_status raw_answer;
        efi_status default_answer;
        std::vector<std::optional<efi_guid>> asked;
        efi_status result;
    } cases[] = {
        {"raw", efi_success, efi_device_error, {raw}, efi_success},
        {"raw unsupported, default", efi_unsupported, efi_success, {raw, fallback}, efi_success},
        {"neither", efi_unsupported, efi_not_ready, {raw, fallback}, efi_not_ready},
        {"raw fails otherwise", efi_device_error, efi_success, {raw}, efi_device_error},
    };
    for (const bool with_earlier : {false, true}) {
        for (const answer_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (with_earlier ? ", earlier record" : ""));
            SetUp();
            rng.answer = [&c](std::optional<efi_guid> algorithm) {
                return algorithm ? c.raw_answer : c.default_answer;
            };
            sim_uefi::install_rng(fw, rng);
            const uint64_t earlier = with_earlier ? install_earlier_record(16) : 0;
            sim_uefi::freed_pool_watch watch(fw);

            EXPECT_EQ(install(), c.result);
            EXPECT_EQ(algorithms_asked(), c.asked);
            const auto table = fw.configuration_table(random_seed_table_guid);
            if (c.result == efi_success) {
                ASSERT_TRUE(table);
                EXPECT_EQ(installed_record().size(), 4 + 32 + (with_earlier ? 16u : 0u));
                EXPECT_EQ(fw.console_text(), u"");
                continue;
            }
            // The new buffer zeroed and freed; an earlier record stays in force, untouched.
            ASSERT_EQ(watch.freed().size(), 1u);
            EXPECT_EQ(watch.freed()[0].type, uint32_t(efi_memory_type::acpi_reclaim));
            EXPECT_TRUE(all_zero(watch.freed()[0].bytes.data(), watch.freed()[0].bytes.size()));
            if (with_earlier) {
                EXPECT_EQ(table, earlier);
                EXPECT_EQ(installed_record()[4], 0xe0);
                EXPECT_EQ(fw.console_text(), seed_warning + retaining_warning);
            } else {
                EXPECT_FALSE(table);
                EXPECT_EQ(fw.console_text(), seed_warning);
            }
        }
    }
}

TEST_P(random_seed, a_refused_installation_wipes_the_seed_it_obtained) {
    sim_uefi::install_rng(fw, rng);
    const uint64_t earlier = install_earlier_record(512);
    fw.fail_call(boot_service::install_configuration_table, efi_out_of_resources);
    sim_uefi::freed_pool_watch watch(fw);
    EXPECT_EQ(install(), efi_out_of_resources);
    ASSERT_EQ(watch.freed().size(), 1u);
    EXPECT_EQ(watch.freed()[0].bytes.size(), 4u + 32 + 512);
    EXPECT_TRUE(all_zero(watch.freed()[0].bytes.data(), watch.freed()[0].bytes.size()));
    EXPECT_EQ(fw.configuration_table(random_seed_table_guid), earlier);
    EXPECT_EQ(installed_record(), [&] {
        bytes record(4);
        const uint32_t size = 512;
        std::memcpy(record.data(), &size, 4);
        const bytes seed = counting(0xe0, 512);
        record.insert(record.end(), seed.begin(), seed.end());
        return record;
    }());
    EXPECT_EQ(fw.console_text(), seed_warning + retaining_warning);
}

TEST_P(random_seed, no_pool_for_the_record_changes_nothing_but_a_warning) {
    for (const bool with_earlier : {false, true}) {
        SetUp();
        sim_uefi::install_rng(fw, rng);
        const uint64_t earlier = with_earlier ? install_earlier_record(513) : 0;
        fw.fail_call(boot_service::allocate_pool, efi_out_of_resources);
        EXPECT_EQ(install(), efi_out_of_resources);
        EXPECT_TRUE(algorithms_asked().empty());
        EXPECT_EQ(fw.configuration_table(random_seed_table_guid),
                  with_earlier ? std::optional<uint64_t>(earlier) : std::nullopt);
        // The retaining warning comes with any earlier record, also one too long to keep.
        EXPECT_EQ(fw.console_text(),
                  with_earlier ? allocation_warning + retaining_warning : allocation_warning);
    }
}

TEST_P(random_seed, the_warning_without_a_line_end_lets_the_next_message_continue_the_line) {
    sim_uefi::install_rng(fw, rng);
    install_earlier_record(8);
    rng.answer = [](std::optional<efi_guid>) { return efi_device_error; };
    fw.run([] {
        static_cast<void>(install_random_seed_table());
        log_message(MESSAGE_CONTINUATION(" (and more)\n"));
    });
    EXPECT_EQ(fw.console_text(), seed_warning + retaining_warning + u" (and more)\r\n");
}

} // namespace
