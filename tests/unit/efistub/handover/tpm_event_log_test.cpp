// The TPM event log table: event sizes over synthetic crypto-agile and TCG 1.2 logs, truncated and
// lying ones included, and the record installed on the simulated firmware in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/handover/tpm_event_log.h"
#include "efistub/handover/tpm_event_sizes.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_tcg2.h"
#include "uefi/guids.h"
#include "uefi/tcg2.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

constexpr uint16_t sha1 = 0x4, sha256 = 0xb;

void append32(bytes& b, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void append16(bytes& b, uint16_t value) {
    b.push_back(static_cast<uint8_t>(value));
    b.push_back(static_cast<uint8_t>(value >> 8));
}
void append(bytes& b, const bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

struct algorithm {
    uint16_t id;
    uint16_t size;
};

// The header event that opens a crypto-agile log. `claimed_count` stands for the table's count
// when it is to lie.
bytes log_header_event(const std::vector<algorithm>& table, int64_t claimed_count = -1) {
    bytes data(16);
    std::memcpy(data.data(), "Spec ID Event03", 16);
    append32(data, 0);                     // platform class
    data.insert(data.end(), {0, 2, 0, 2}); // version, errata, UINTN size
    append32(data, claimed_count < 0 ? static_cast<uint32_t>(table.size())
                                     : static_cast<uint32_t>(claimed_count));
    for (const algorithm& a : table) {
        append16(data, a.id);
        append16(data, a.size);
    }
    data.push_back(0); // vendor info size
    bytes event;
    append32(event, 0); // PCR
    append32(event, 3); // EV_NO_ACTION
    event.resize(event.size() + 20);
    append32(event, static_cast<uint32_t>(data.size()));
    append(event, data);
    return event;
}

bytes event2(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests,
             const bytes& data) {
    bytes event;
    append32(event, pcr);
    append32(event, type);
    append32(event, static_cast<uint32_t>(digests.size()));
    for (const algorithm& d : digests) {
        append16(event, d.id);
        event.resize(event.size() + d.size, static_cast<uint8_t>(d.id));
    }
    append32(event, static_cast<uint32_t>(data.size()));
    append(event, data);
    return event;
}

bytes tcg_1_2_event(uint32_t pcr, uint32_t type, const bytes& data) {
    bytes event;
    append32(event, pcr);
    append32(event, type);
    event.resize(event.size() + 20, 0xaa);
    append32(event, static_cast<uint32_t>(data.size()));
    append(event, data);
    return event;
}

const std::vector<algorithm> sha256_bank = {{sha256, 32}};
const std::vector<algorithm> two_banks = {{sha1, 20}, {sha256, 32}};

uint32_t size_of(const bytes& event, const bytes& header) {
    return crypto_agile_event_size({event.data(), event.size()},
                                   crypto_agile_header({header.data(), header.size()}));
}

TEST(tpm_event_sizes, a_crypto_agile_event_counts_its_digests_by_the_headers_table) {
    const bytes header = log_header_event(sha256_bank);
    const bytes both = log_header_event(two_banks);
    const struct size_case {
        const char* what;
        bytes header, event;
        uint32_t size;
    } cases[] = {
        {"one SHA-256 bank", header, event2(9, 6, sha256_bank, bytes(17)), 12 + 2 + 32 + 4 + 17},
        {"no event data", header, event2(9, 6, sha256_bank, {}), 12 + 2 + 32 + 4},
        {"two banks", both, event2(9, 6, two_banks, bytes(3)), 12 + 22 + 34 + 4 + 3},
        {"an algorithm the table lacks", header, event2(9, 6, {{sha1, 20}}, bytes(3)), 0},
        {"fewer digests than the table", both, event2(9, 6, sha256_bank, bytes(3)), 0},
        {"an empty slot", header, event2(0, 0, sha256_bank, {}), 0},
        {"type 0 with data is an event", header, event2(0, 0, sha256_bank, bytes(1)), 51},
        {"size 0 of another type is an event", header, event2(0, 1, sha256_bank, {}), 50},
    };
    for (const size_case& c : cases)
        EXPECT_EQ(size_of(c.event, c.header), c.size) << c.what;
}

TEST(tpm_event_sizes, a_header_that_is_no_log_header_event_makes_every_size_0) {
    const bytes event = event2(9, 6, sha256_bank, bytes(5));
    const bytes whole = log_header_event(sha256_bank);
    auto changed = [](size_t offset, uint8_t value) {
        bytes header = log_header_event(sha256_bank);
        header[offset] = value;
        return header;
    };
    const struct header_case {
        const char* what;
        bytes header;
    } cases[] = {
        {"PCR 1", changed(0, 1)},
        {"type 4", changed(4, 4)},
        {"a digest byte", changed(8 + 19, 1)},
        {"the signature", changed(32 + 14, '2')},
        {"the signature's terminating zero", changed(32 + 15, 'x')},
        {"no algorithms", log_header_event({})},
        // The count claims more entries than the header event holds.
        {"a lying algorithm count", log_header_event(sha256_bank, 0x40000000)},
        {"one entry too many", log_header_event(sha256_bank, 2)},
        {"cut before its table", bytes(whole.begin(), whole.begin() + 60)},
    };
    for (const header_case& c : cases) {
        EXPECT_FALSE(crypto_agile_header({c.header.data(), c.header.size()}).valid()) << c.what;
        EXPECT_EQ(size_of(event, c.header), 0u) << c.what;
    }
    // The header's own EventSize bounds its table, whatever lies behind it.
    bytes header = log_header_event(sha256_bank);
    header[28] = 28 + 4 - 1;
    EXPECT_FALSE(crypto_agile_header({header.data(), header.size()}).valid());
}

TEST(tpm_event_sizes, an_event_cut_anywhere_before_its_end_counts_0) {
    const bytes header = log_header_event(two_banks);
    const bytes event = event2(9, 6, two_banks, bytes(9));
    const crypto_agile_header parsed({header.data(), header.size()});
    for (size_t room = 0; room < event.size(); ++room)
        EXPECT_EQ(crypto_agile_event_size({event.data(), room}, parsed), 0u) << room;
    EXPECT_EQ(crypto_agile_event_size({event.data(), event.size()}, parsed), event.size());
    // An EventSize that reaches past the room.
    bytes lying = event;
    lying[12 + 22 + 34] = 0xff;
    EXPECT_EQ(crypto_agile_event_size({lying.data(), lying.size()}, parsed), 0u);
}

struct synthetic_log {
    bytes data;
    uint64_t last_entry_offset = 0;
};

synthetic_log crypto_agile_log(const std::vector<bytes>& events) {
    synthetic_log log{log_header_event(sha256_bank), 0};
    for (const bytes& e : events) {
        log.last_entry_offset = log.data.size();
        append(log.data, e);
    }
    return log;
}

TEST(tpm_event_sizes, a_log_ends_at_its_last_event_or_before_a_malformed_one) {
    const bytes good = event2(9, 6, sha256_bank, bytes(40));
    const bytes unknown = event2(9, 6, {{sha1, 20}}, bytes(40));
    const synthetic_log agile = crypto_agile_log({good, good});
    const synthetic_log agile_bad_last = crypto_agile_log({good, unknown});
    synthetic_log v12{tcg_1_2_event(0, 8, bytes(10)), 0};
    v12.last_entry_offset = v12.data.size();
    append(v12.data, tcg_1_2_event(4, 5, bytes(7)));
    const struct log_case {
        const char* what;
        uint32_t format;
        synthetic_log log;
        uint64_t room;
        bool usable;
        uint32_t size;
    } cases[] = {
        {"crypto-agile", 2, agile, agile.data.size(), true, uint32_t(agile.data.size())},
        {"crypto-agile, room beyond it", 2, agile, agile.data.size() + 100, true,
         uint32_t(agile.data.size())},
        {"a last event of an unknown algorithm", 2, agile_bad_last, agile_bad_last.data.size(),
         true, uint32_t(agile_bad_last.last_entry_offset)},
        {"a last event cut by the room", 2, agile, agile.data.size() - 1, true,
         uint32_t(agile.last_entry_offset)},
        {"TCG 1.2", 1, v12, v12.data.size(), true, uint32_t(v12.data.size())},
        {"TCG 1.2, last event cut by the room", 1, v12, v12.data.size() - 1, true,
         uint32_t(v12.last_entry_offset)},
        {"the last entry beyond the room", 2, agile, agile.last_entry_offset, false, 0},
    };
    for (const log_case& c : cases) {
        uint32_t size = 0xdead;
        EXPECT_EQ(
            event_log_size(c.format, {c.log.data.data(), c.room}, c.log.last_entry_offset, size),
            c.usable)
            << c.what;
        if (c.usable) {
            EXPECT_EQ(size, c.size) << c.what;
        }
    }
}

TEST(tpm_event_sizes, the_final_events_walk_stops_at_a_zero_size_event_and_at_its_count) {
    const bytes header = log_header_event(sha256_bank);
    const crypto_agile_header parsed({header.data(), header.size()});
    const bytes a = event2(9, 6, sha256_bank, bytes(5));
    const bytes b = event2(9, 6, sha256_bank, bytes(9));
    const bytes empty = event2(0, 0, sha256_bank, {});
    bytes events;
    for (const bytes* e : {&a, &b, &a, &empty, &b})
        append(events, *e);
    const uint32_t three = uint32_t(2 * a.size() + b.size());
    const struct walk_case {
        int32_t count;
        uint32_t size;
    } cases[] = {{0, 0},     {-1, 0},    {1, uint32_t(a.size())}, {3, three},
                 {4, three}, {5, three}, {0x7fffffff, three}};
    for (const walk_case& c : cases)
        EXPECT_EQ(final_events_size({events.data(), events.size()}, c.count, parsed), c.size)
            << c.count;
    // Cut inside the third event: only the two before it count.
    EXPECT_EQ(final_events_size({events.data(), three - 1}, 3, parsed), a.size() + b.size());
}

class tpm_event_log : public sim_uefi::both_widths {
  protected:
    uint64_t in_firmware(const bytes& data) {
        const uint64_t address = fw.allocate_firmware_memory(data.size() + 16);
        std::memcpy(reinterpret_cast<void*>(address), data.data(), data.size());
        return address;
    }

    // Offers `log` in `format`; the other format fails.
    void offer(uint32_t format, const synthetic_log& log) {
        const uint64_t location = in_firmware(log.data);
        auto& answer = format == 2 ? tpm.crypto_agile : tpm.tcg_1_2;
        answer = {efi_success, location, location + log.last_entry_offset};
    }

    void install() {
        fw.run([] { install_tpm_event_log_table(); });
    }

    // The installed record's bytes: 12 + its log size.
    bytes record() const {
        const auto table = fw.configuration_table(tpm_event_log_table_guid);
        if (!table)
            return {};
        const auto* at = reinterpret_cast<const uint8_t*>(*table);
        uint32_t size = 0;
        std::memcpy(&size, at, 4);
        return bytes(at, at + 12 + size);
    }

    sim_uefi::tcg2_device tpm;
};
INSTANTIATE_TEST_SUITE_P(Widths, tpm_event_log, sim_uefi::widths, sim_uefi::width_name);

bytes expected_record(uint32_t log_size, uint32_t final_size, uint8_t format, const bytes& log) {
    bytes out;
    append32(out, log_size);
    append32(out, final_size);
    out.push_back(format);
    out.insert(out.end(), log.begin(), log.begin() + log_size);
    out.resize(out.size() + 3);
    return out;
}

TEST_P(tpm_event_log, a_crypto_agile_log_is_copied_up_to_the_end_of_its_last_event) {
    const synthetic_log log = crypto_agile_log(
        {event2(9, 6, sha256_bank, bytes(40, 1)), event2(9, 6, sha256_bank, bytes(26, 2))});
    offer(2, log);
    tpm.tcg_1_2 = {efi_success, 0x1000, 0x1000};
    sim_uefi::install_tcg2(fw, tpm);
    install();
    const auto table = fw.configuration_table(tpm_event_log_table_guid);
    ASSERT_TRUE(table);
    const auto& pool = fw.memory().allocations().at(*table);
    EXPECT_EQ(pool.type, uint32_t(efi_memory_type::acpi_reclaim));
    EXPECT_EQ(pool.pool_size, 12 + log.data.size());
    EXPECT_EQ(record(), expected_record(uint32_t(log.data.size()), 0, 2, log.data));
    // Only the crypto-agile format was asked for.
    const auto asked = fw.calls_of(fw.routine_named("TCG2.GetEventLog"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].arguments[1], 2u);
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(tpm_event_log, the_tcg_1_2_log_serves_where_the_crypto_agile_one_is_not_had) {
    synthetic_log v12{tcg_1_2_event(0, 8, bytes(10)), 0};
    v12.last_entry_offset = v12.data.size();
    append(v12.data, tcg_1_2_event(4, 5, bytes(7)));
    for (const efi_status agile_status : {efi_unsupported, efi_success}) {
        SetUp();
        tpm = {};
        tpm.crypto_agile = {agile_status, 0, 0}; // failure, or a success with location 0
        offer(1, v12);
        // A final-events table is not looked at for a TCG 1.2 log.
        fw.add_configuration_table(tcg2_final_events_table_guid, in_firmware(bytes(16, 1)));
        sim_uefi::install_tcg2(fw, tpm);
        install();
        EXPECT_EQ(record(), expected_record(uint32_t(v12.data.size()), 0, 1, v12.data));
    }
}

TEST_P(tpm_event_log, no_protocol_or_no_log_installs_nothing_silently) {
    install();
    EXPECT_FALSE(fw.configuration_table(tpm_event_log_table_guid));
    sim_uefi::install_tcg2(fw, tpm); // both formats unsupported
    install();
    EXPECT_FALSE(fw.configuration_table(tpm_event_log_table_guid));
    tpm.tcg_1_2 = {efi_success, 0, 0x1000};
    install();
    EXPECT_FALSE(fw.configuration_table(tpm_event_log_table_guid));
    EXPECT_TRUE(fw.calls_of(boot_service::allocate_pool).empty());
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(tpm_event_log, answers_whose_sizes_cannot_be_used) {
    const synthetic_log log = crypto_agile_log({event2(9, 6, sha256_bank, bytes(4))});
    sim_uefi::install_tcg2(fw, tpm);
    offer(2, log);
    // A last entry before the first event.
    tpm.crypto_agile.last_entry = tpm.crypto_agile.location - 8;
    install();
    EXPECT_FALSE(fw.configuration_table(tpm_event_log_table_guid));
    // A last entry 0: an empty log is installed all the same.
    tpm.crypto_agile.last_entry = 0;
    install();
    EXPECT_EQ(record(), expected_record(0, 0, 2, {}));
    EXPECT_EQ(
        fw.memory().allocations().at(*fw.configuration_table(tpm_event_log_table_guid)).pool_size,
        12u);
}

TEST_P(tpm_event_log, the_final_events_table_gives_the_size_of_its_events) {
    const synthetic_log log = crypto_agile_log({event2(9, 6, sha256_bank, bytes(4))});
    const bytes a = event2(9, 6, sha256_bank, bytes(5));
    const bytes b = event2(9, 6, sha256_bank, bytes(9));
    const bytes unknown = event2(9, 6, {{sha1, 20}}, bytes(1));
    auto table = [](uint64_t count, const std::vector<bytes>& events) {
        bytes t(8);
        for (int i = 0; i < 8; ++i)
            t.push_back(static_cast<uint8_t>(count >> (8 * i)));
        for (const bytes& e : events)
            append(t, e);
        return t;
    };
    const uint32_t three = uint32_t(2 * a.size() + b.size());
    const struct final_case {
        const char* what;
        std::optional<bytes> table;
        uint32_t size;
    } cases[] = {
        {"no table", std::nullopt, 0},
        {"no events", table(0, {a}), 0},
        {"three events", table(3, {a, b, a}), three},
        {"a count beyond the events", table(5, {a, b, a}), three},
        {"a count whose low half is negative", table(0x1'ffffffff, {a}), 0},
        {"the low half counts", table(0x1'00000001, {a, b}), uint32_t(a.size())},
        {"stopped by a malformed event", table(3, {a, unknown, b}), uint32_t(a.size())},
    };
    for (const final_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        tpm = {};
        offer(2, log);
        if (c.table)
            fw.add_configuration_table(tcg2_final_events_table_guid, in_firmware(*c.table));
        sim_uefi::install_tcg2(fw, tpm);
        install();
        EXPECT_EQ(record(), expected_record(uint32_t(log.data.size()), c.size, 2, log.data));
    }
}

TEST_P(tpm_event_log, no_pool_is_reported_and_a_refused_installation_frees_the_record) {
    const synthetic_log log = crypto_agile_log({event2(9, 6, sha256_bank, bytes(4))});
    offer(2, log);
    sim_uefi::install_tcg2(fw, tpm);
    fw.fail_call(boot_service::allocate_pool, efi_out_of_resources);
    install();
    EXPECT_FALSE(fw.configuration_table(tpm_event_log_table_guid));
    EXPECT_EQ(fw.console_text(), u"EFI stub: ERROR: Unable to allocate memory for event log\r\n");

    fw.fail_call(boot_service::install_configuration_table, efi_out_of_resources, 0);
    install();
    EXPECT_FALSE(fw.configuration_table(tpm_event_log_table_guid));
    const auto frees = fw.calls_of(boot_service::free_pool);
    ASSERT_EQ(frees.size(), 1u);
    for (const auto& [address, taken] : fw.memory().allocations())
        EXPECT_NE(taken.type, uint32_t(efi_memory_type::acpi_reclaim)) << std::hex << address;
    EXPECT_EQ(fw.console_text(), u"EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

} // namespace
