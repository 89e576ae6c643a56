// measure_tagged_event on the simulated firmware in both widths: the exact event records for
// both rows, the HashLogExtendEvent arguments (UINT64s split into two slots on 32-bit firmware),
// and what each failure prints and leaves allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/messages/messages.h"
#include "efistub/options/tagged_event_measurement.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_tcg2.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

// Writes the low byte first whatever the host's order, and without padding, as the record is
// packed: the 2-byte version leaves PCRIndex at offset 10.
void put(bytes& b, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The EFI_TCG2_EVENT of a tagged event, field by field.
bytes tagged_event(uint32_t tag, const std::string& text) {
    // The NUL counts as data. "Quarn initrd" gives 13 and a Size of 39; the text for the load
    // options gives 26 and 52.
    const auto data_length = static_cast<uint32_t>(text.size() + 1);
    bytes b;
    // 26 is what precedes the text: this field (4), the header (4 + 2 + 4 + 4 = 14), the tag (4)
    // and the data length (4).
    put(b, 26 + data_length, 4); // Size
    put(b, 14, 4);               // HeaderSize
    put(b, 1, 2);                // HeaderVersion
    put(b, 9, 4);                // PCRIndex
    put(b, 6, 4);                // EventType: EV_EVENT_TAG
    put(b, tag, 4);
    put(b, data_length, 4);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

class tagged_event_measurement : public sim_uefi::both_widths {
  protected:
    void SetUp() override {
        both_widths::SetUp();
        log_level = 7;
        data = fw.allocate_firmware_memory(64);
        // The sizes measured in the tests, 40, 0x30 and 8, lie within these 64 bytes.
        std::memset(reinterpret_cast<void*>(data), 0xa5, 64);
    }

    uint64_t data = 0;
};

TEST_P(tagged_event_measurement, each_row_hands_the_firmware_its_exact_record) {
    struct row_case {
        measured_event event;
        bytes record;
    } rows[] = {
        {measured_event::initrd, tagged_event(0x8F3B22EC, "Quarn initrd")},
        {measured_event::load_options, tagged_event(0x8F3B22ED, "LOADED_IMAGE::LoadOptions")},
    };
    // The fixed numbers check the helper above, so an error in it cannot hide behind an equal one
    // in the code under test.
    EXPECT_EQ(rows[0].record.size(), 39u);
    EXPECT_EQ(rows[1].record.size(), 52u);
    for (const row_case& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.event));
        // SetUp allocates `data` anew, so the address compared below is the one of this round.
        SetUp();
        sim_uefi::tcg2_device tpm;
        sim_uefi::install_tcg2(fw, tpm);
        // Starts as an error, so success has to come from the call.
        efi_status status = efi_load_error;
        fw.run([&] { status = measure_tagged_event(data, 40, r.event); });
        EXPECT_EQ(status, efi_success);
        ASSERT_EQ(tpm.events.size(), 1u);
        const sim_uefi::hashed_event& e = tpm.events[0];
        EXPECT_EQ(e.record, r.record);
        EXPECT_EQ(e.flags, 0u);
        EXPECT_EQ(e.data, data);
        EXPECT_EQ(e.size, 40u);
        EXPECT_EQ(fw.console_text(), u"");
        EXPECT_EQ(fw.memory().pool_blocks(), 0u); // the record went back
        const auto pools = fw.calls_of(boot_service::allocate_pool);
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].arguments[0], uint64_t(efi_memory_type::loader_data));
    }
}

// The native form passes each argument whole.
using tagged_event_measurement_ia32 = sim_uefi::at_width<tagged_event_measurement, false>;

// A 64-bit argument takes a low and a high slot while a pointer takes one: interface 1, flags 2,
// data address 2, size 2 and record 1 make 8. A 64-bit value passed in one slot would shift
// everything behind it.
TEST_F(tagged_event_measurement_ia32, unsigned_64bit_arguments_take_two_slots_on_32bit_firmware) {
    sim_uefi::tcg2_device tpm;
    const uint64_t interface = sim_uefi::install_tcg2(fw, tpm);
    fw.run([&] { EXPECT_EQ(measure_tagged_event(data, 0x30, measured_event::initrd), 0u); });
    const auto calls = fw.calls_of(fw.routine_named("TCG2.HashLogExtendEvent"));
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<uint64_t>& s = calls[0].slots;
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[0], interface);
    EXPECT_EQ(s[1], 0u); // flags, low then high half
    EXPECT_EQ(s[2], 0u);
    EXPECT_EQ(s[3], data); // the data's address, below 4 GiB on this firmware
    EXPECT_EQ(s[4], 0u);
    EXPECT_EQ(s[5], 0x30u); // the size
    EXPECT_EQ(s[6], 0u);
    EXPECT_NE(s[7], 0u); // the record
}

TEST_P(tagged_event_measurement, failures_warn_with_the_event_and_status_and_free_the_record) {
    struct failure_case {
        const char* name;
        bool pool_fails;
        measured_event event;
        efi_status status;
        // The number after "event" is the enumerator's value, 0 for initrd and 1 for the load
        // options. The status is expected in its 64-bit form at both widths, so an error from
        // 32-bit firmware has its top bit moved from bit 31 to bit 63.
        std::u16string console;
        size_t hash_calls;
    } cases[] = {
        {"HashLogExtendEvent refused", false, measured_event::initrd, efi_device_error,
         u"EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n", 1},
        {"the same for the options", false, measured_event::load_options, efi_device_error,
         u"EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n", 1},
        {"no pool for the record", true, measured_event::load_options, efi_out_of_resources,
         u"EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n", 0},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim_uefi::tcg2_device tpm;
        sim_uefi::install_tcg2(fw, tpm);
        // There are two points of failure. Without pool there is no record, and the hash call must
        // not happen; a refused hash call comes when the record exists and has to be freed.
        if (c.pool_fails)
            fw.fail_call(boot_service::allocate_pool, c.status);
        else
            tpm.hash_answer = c.status;
        efi_status status = efi_success;
        fw.run([&] { status = measure_tagged_event(data, 8, c.event); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fw.console_text(), c.console);
        EXPECT_EQ(fw.calls_of(fw.routine_named("TCG2.HashLogExtendEvent")).size(), c.hash_calls);
        EXPECT_EQ(fw.memory().pool_blocks(), 0u);
    }
}

TEST_P(tagged_event_measurement, without_a_tpm_nothing_is_asked_or_printed) {
    efi_status status = efi_success;
    fw.run([&] { status = measure_tagged_event(data, 8, measured_event::initrd); });
    // The missing protocol is noticed before a record is allocated, and it brings no warning,
    // since a machine may simply have no TPM.
    EXPECT_EQ(status, efi_unsupported);
    EXPECT_EQ(fw.console_text(), u"");
    ASSERT_EQ(fw.calls().size(), 1u);
    EXPECT_EQ(fw.calls()[0].name, "LocateProtocol");
}

INSTANTIATE_TEST_SUITE_P(widths, tagged_event_measurement, sim_uefi::widths, sim_uefi::width_name);

} // namespace
