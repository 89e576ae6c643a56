// The firmware call layer in both forms, against the simulated firmware: what each helper hands
// the firmware, slot by slot on 32-bit firmware, and what it makes of the answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efistub/firmware/firmware_call.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "uefi/dxe_services.h"
#include "uefi/files.h"
#include "uefi/loaded_image.h"

using namespace efistub;

namespace {

// Serves both as the limit that means no limit and as a stale value whose high half must not
// survive a call to 32-bit firmware.
constexpr uint64_t all_ones = ~uint64_t{0};

// Each TEST_P below runs once per firmware width; wide() tells which, so one body holds the
// expectations for both.
class FirmwareCall : public sim_uefi::both_widths {
  protected:
    // A protocol record of functions "Fake.0", "Fake.1" ..., each answering `answer`.
    uint64_t fake_protocol(const std::vector<std::string>& signatures, efi_status answer = 0) {
        std::vector<sim_uefi::firmware::function> functions;
        // Function i is named by its index, so a call made with member index i shows up as "Fake."
        // plus i. A wrong offset at either width would therefore show as a wrong name.
        for (size_t i = 0; i < signatures.size(); ++i) {
            functions.push_back(
                {std::to_string(i), signatures[i], [answer](const auto&) { return answer; }});
        }
        return fw.new_function_record("Fake.", functions);
    }
};

INSTANTIATE_TEST_SUITE_P(Widths, FirmwareCall, sim_uefi::widths, sim_uefi::width_name);

uint64_t address_of(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// The recorded arguments are compared on both widths, the raw slots only on 32-bit firmware, where
// a UINT64 takes two of them.
TEST_P(FirmwareCall, ArgumentsReachTheFunctionInOrderAndUint64sTakeTwoSlots) {
    static uint8_t event[39];
    struct call_case {
        const char* what;
        std::string signature;
        std::function<efi_status(uint64_t)> make_call;
        // Both lists leave out the protocol pointer, because its address is known only once the
        // record has been built; the loop puts it in front.
        std::vector<uint64_t> arguments_after_this;
        std::vector<uint64_t> slots_after_this;
    };
    // The signature letters describe slot use: q takes two slots on 32-bit firmware, p and n take
    // one. The negative case shows that int32_t{-1} arrives as 0xFFFFFFFF and is not sign-extended
    // to 64 bits.
    const std::vector<call_case> cases = {
        {"values, enum and bool",
         "pnnn",
         [](uint64_t p) {
             // The enum travels as its number, 9, and the bool as 1; each takes a single slot.
             return call_protocol(p, 0, uint32_t{7}, efi_memory_type::acpi_reclaim, true);
         },
         {7, 9, 1},
         {7, 9, 1}},
        {"signed value by its own width",
         "pn",
         [](uint64_t p) { return call_protocol(p, 1, int32_t{-1}); },
         {0xFFFFFFFF},
         {0xFFFFFFFF}},
        {"UINT64s low half first",
         "pqqq",
         [](uint64_t p) {
             // 0x123456789 splits into 0x23456789 and 1. A value that fits 32 bits still takes its
             // second slot, holding 0, or the arguments after it would shift.
             return call_protocol(p, 2, efi_u64{0x123456789}, efi_u64{0x2000},
                                  efi_u64{efi_memory_xp});
         },
         {0x123456789, 0x2000, efi_memory_xp},
         {0x23456789, 1, 0x2000, 0, efi_memory_xp, 0}},
        {"all eight slots",
         "pqqqp",
         [&](uint64_t p) {
             // The protocol takes one slot, three UINT64s take six and the pointer one: 1 + 6 + 1
             // = 8, the whole slot list.
             return call_protocol(p, 3, efi_u64{0}, efi_u64{0x1000}, efi_u64{39}, event);
         },
         {0, 0x1000, 39, address_of(event)},
         {0, 0, 0x1000, 0, 39, 0, address_of(event)}},
    };
    fw.run([&] {
        std::vector<std::string> signatures;
        for (const auto& c : cases) {
            signatures.push_back(c.signature);
        }
        // One record serves all the cases, with case i calling function i.
        uint64_t protocol = fake_protocol(signatures);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            // Without this, calls()[0] would still be the first case's call on the later passes.
            fw.clear_calls();
            EXPECT_EQ(cases[i].make_call(protocol), efi_success);
            ASSERT_EQ(fw.calls().size(), 1u);
            const auto& seen = fw.calls()[0];
            EXPECT_EQ(seen.name, "Fake." + std::to_string(i));
            std::vector<uint64_t> arguments = {protocol};
            arguments.insert(arguments.end(), cases[i].arguments_after_this.begin(),
                             cases[i].arguments_after_this.end());
            EXPECT_EQ(seen.arguments, arguments);
            if (!wide()) {
                std::vector<uint64_t> slots = {protocol};
                slots.insert(slots.end(), cases[i].slots_after_this.begin(),
                             cases[i].slots_after_this.end());
                // The recorded list has eight slots whatever the call used, with 0 in the unused
                // ones, so the expectation is padded to match.
                slots.resize(8, 0);
                EXPECT_EQ(seen.slots, slots);
            }
        }
    });
}

TEST_P(FirmwareCall, ServicesAreTakenFromTheirTablesAtTheFirmwaresWidth) {
    fw.set_variable(u"SecureBoot", global_variable_guid, {6, {1}});
    fw.run([&] {
        // Starts as all ones so that a 32-bit firmware's 4-byte answer would leave a wrong high
        // half if the out parameter were not cleared first. The exact-address lookup below would
        // then find nothing.
        uint64_t buffer = all_ones;
        EXPECT_EQ(call_boot_service(boot_service::allocate_pool, efi_memory_type::loader_data,
                                    uint64_t{100}, efi_out{&buffer}),
                  efi_success);
        auto pool = fw.memory().allocations().find(buffer);
        ASSERT_NE(pool, fw.memory().allocations().end());
        EXPECT_TRUE(pool->second.pool);
        EXPECT_EQ(pool->second.type, uint32_t(efi_memory_type::loader_data));

        const char16_t name[] = u"SecureBoot";
        uint8_t value = 0;
        // An in/out UINTN with a stale high half: 32-bit firmware reads and writes its low half
        // only, so the high half is cleared before the call.
        uint64_t size = 0xDEADBEEF00000001;
        // The low half of size is 1, which is just the room that the one-byte variable needs. Both
        // the byte and the size 1 must come back.
        EXPECT_EQ(call_runtime_service(runtime_service::get_variable, name, &global_variable_guid,
                                       nullptr, efi_in_out{&size}, &value),
                  efi_success);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(size, 1u);
        EXPECT_EQ(fw.calls().back().name, "GetVariable");
    });
}

TEST_P(FirmwareCall, MembersAfterUint64sAreCalledAtTheirOwnOffsets) {
    // The file protocol's functions follow its UINT64 Revision: Close lies at 16 or 12.
    uint64_t file = fw.new_record<efi_file_protocol_record>();
    // Revision takes 8 bytes and one function pointer lies before Close: 8 + 8 = 16 on x64, 8 + 4
    // = 12 on 32-bit firmware. An offset computed as index times pointer size would miss it on the
    // narrow layout.
    auto routine = fw.add_routine("File.Close", "p", [](const auto&) { return efi_success; });
    fw.set_member(file, file_close, fw.routine_address(routine));
    EXPECT_EQ(call_protocol(file, file_close), efi_success);
    ASSERT_EQ(fw.calls().size(), 1u);
    EXPECT_EQ(fw.calls()[0].name, "File.Close");
    EXPECT_EQ(fw.calls()[0].arguments, std::vector<uint64_t>{file});
}

TEST_P(FirmwareCall, OtherServicesTablesAreCalledByIndex) {
    std::vector<sim_uefi::firmware::function> functions;
    for (uint32_t i = 0; i < dxe_service_count; ++i) {
        // Named by index again, so the recorded name reveals which table entry was called.
        functions.push_back({std::to_string(i), "qqq", [](const auto&) { return efi_success; }});
    }
    uint64_t table = fw.new_services_table(dxe_services_signature, "Dxe.", functions);
    // Table services get no leading this pointer, so the first UINT64 starts at slot 0:
    // 0x100000000 becomes the slots 0 and 1.
    EXPECT_EQ(call_table_service(table, uint32_t(dxe_service::set_memory_space_attributes),
                                 efi_u64{0x100000000}, efi_u64{0x2000}, efi_u64{efi_memory_wb}),
              efi_success);
    ASSERT_EQ(fw.calls().size(), 1u);
    EXPECT_EQ(fw.calls()[0].name, "Dxe.5");
    EXPECT_EQ(fw.calls()[0].arguments, (std::vector<uint64_t>{0x100000000, 0x2000, 8}));
    if (!wide()) {
        EXPECT_EQ(fw.calls()[0].slots, (std::vector<uint64_t>{0, 1, 0x2000, 0, 8, 0, 0, 0}));
    }
}

// The error flag is the top bit of the status, so it moves between bit 31 and bit 63 while the
// code below it stays: 0x80000005 pairs with 0x8000000000000005. Values without the flag, such as
// the warning 4 or 0x7FFFFFFF, pass unchanged both ways.
TEST(FirmwareStatus, WidenedAndNarrowed) {
    struct status_case {
        uint32_t narrow;
        efi_status wide;
    };
    for (auto [narrow, wide] :
         {status_case{0x80000005, efi_buffer_too_small}, status_case{0x8000000E, efi_not_found},
          status_case{4, 4}, status_case{0, 0}, status_case{0x7FFFFFFF, 0x7FFFFFFF}}) {
        EXPECT_EQ(sim_uefi::widen_status(narrow), wide) << std::hex << narrow;
        EXPECT_EQ(narrow_status(wide), narrow) << std::hex << wide;
    }
    EXPECT_EQ(narrow_status(0x8000000000000002), 0x80000002u);
}

TEST_P(FirmwareCall, StatusesComeBackInTheir64BitForm) {
    // The 32-bit firmware answers 32 bits; the caller sees the 64-bit constants on both widths.
    struct answer_case {
        efi_status firmware_answer_x64;
        uint32_t firmware_answer_ia32;
        efi_status seen;
    };
    for (auto c : {answer_case{efi_buffer_too_small, 0x80000005, efi_buffer_too_small},
                   answer_case{efi_warn_buffer_too_small, 4, 4}, answer_case{0, 0, 0}}) {
        // The answer is given in the form that the firmware under test would use, so on 32-bit
        // firmware the error bit comes in at bit 31 and the call layer has to move it up.
        uint64_t protocol =
            fake_protocol({"p"}, wide() ? c.firmware_answer_x64 : c.firmware_answer_ia32);
        EXPECT_EQ(call_protocol(protocol, 0), c.seen) << std::hex << c.seen;
    }
}

TEST_P(FirmwareCall, ExitHandsTheStatusNarrowedToThirtyTwoBitFirmware) {
    uint64_t handle = fw.image_handle();
    // The simulated Exit leaves by throwing, which stands for a call that does not return.
    // Reaching FAIL means that control came back to the caller.
    try {
        (void)exit_to_firmware(handle, efi_invalid_parameter);
        FAIL() << "Exit returned";
    } catch (const sim_uefi::exit_called& exit) {
        EXPECT_EQ(exit.handle, handle);
        EXPECT_EQ(exit.status, wide() ? 0x8000000000000002 : 0x80000002);
    }
    // The two zeros are the exit data size and the exit data pointer, passed as none.
    EXPECT_EQ(fw.calls().back().arguments,
              (std::vector<uint64_t>{handle, wide() ? efi_invalid_parameter : 0x80000002, 0, 0}));
}

// The limit is rounded down to the end of a whole page: 0x12345 + 1 = 0x12346, cut to 0x12000,
// less 1 gives 0x11FFF. On 32-bit firmware it is also capped at 0xFFFFFFFF; plain truncation of
// 0x100000FFF would ask for memory below 0xFFF instead. Sizes round up, so 5000 bytes are 2 pages.
TEST_P(FirmwareCall, AllocatePagesBelowAsksForTheLastByteOfTheHighestWholePage) {
    struct limit_case {
        uint64_t maximum;
        uint64_t size;
        uint64_t highest_x64;
        uint64_t highest_ia32;
        uint64_t pages;
    };
    const limit_case cases[] = {
        {all_ones, 4096, all_ones, 0xFFFFFFFF, 1},
        {0x7FFFFFFF, 5000, 0x7FFFFFFF, 0x7FFFFFFF, 2},
        {0x12345, 1, 0x11FFF, 0x11FFF, 1},
        {0xFFF, 4096, 0xFFF, 0xFFF, 1},
        {0x100000FFF, 8192, 0x100000FFF, 0xFFFFFFFF, 2},
    };
    std::vector<std::vector<uint64_t>> asked; // type, memory type, pages, *Memory
    // The address argument carries the limit in and the result out, so it has to be read while the
    // call is being made. It is a full UINT64 on both widths.
    fw.script_call(boot_service::allocate_pages, [&](const sim_uefi::call& c) {
        asked.push_back({c.arguments[0], c.arguments[1], c.arguments[2],
                         *reinterpret_cast<const uint64_t*>(c.arguments[3])});
        // A status returned here becomes the answer of the call, so nothing is allocated and the
        // helper's failure path runs for each limit.
        return std::optional<efi_status>(efi_out_of_resources);
    });
    fw.run([&] {
        for (const auto& c : cases) {
            asked.clear();
            // A recognisable value: if the helper passed the caller's variable straight to the
            // firmware, the limit would be left in it after the failure.
            uint64_t address = 0x5a5a5a5a;
            EXPECT_EQ(allocate_pages_below(c.size, &address, c.maximum), efi_out_of_resources);
            EXPECT_EQ(address, 0x5a5a5a5au) << "written on failure";
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0],
                      (std::vector<uint64_t>{uint64_t(efi_allocate_type::max_address),
                                             uint64_t(efi_memory_type::loader_data), c.pages,
                                             wide() ? c.highest_x64 : c.highest_ia32}))
                << std::hex << "maximum 0x" << c.maximum;
        }
    });
}

// Below 0xFFF no whole page ends at or under the limit. For 0xFFE the rounding gives 0, and 0 - 1
// wraps to all ones, which would ask for memory anywhere. The helper must refuse before it calls
// the firmware; 0xFFF is the lowest limit that goes through.
TEST_P(FirmwareCall, AllocatePagesBelowTheFirstPageEndIsRefusedNotUnlimited) {
    for (uint64_t maximum : {0x0ull, 0x800ull, 0xFFEull}) {
        uint64_t address = 0x5a5a5a5a;
        EXPECT_EQ(allocate_pages_below(1, &address, maximum), efi_out_of_resources) << maximum;
        EXPECT_EQ(address, 0x5a5a5a5au);
    }
    EXPECT_TRUE(fw.calls().empty());
}

TEST_P(FirmwareCall, AllocatePagesBelowReturnsTheStartOfTheNewPages) {
    fw.run([&] {
        uint64_t address = 0;
        // 5000 bytes round up to the 2 pages checked below. The address must be the start of the
        // allocation, not the limit that went in through the same parameter.
        ASSERT_EQ(allocate_pages_below(5000, &address, all_ones), efi_success);
        auto pages = fw.memory().allocations().find(address);
        ASSERT_NE(pages, fw.memory().allocations().end());
        EXPECT_EQ(pages->second.pages, 2u);
        EXPECT_EQ(pages->second.type, uint32_t(efi_memory_type::loader_data));
        EXPECT_FALSE(pages->second.pool);
    });
}

TEST_P(FirmwareCall, FreePagesRangeFreesWholePagesAndNothingForSizeZero) {
    uint64_t address = 0;
    // Allocates directly in the simulated memory, which records no firmware call, so the empty
    // call list below speaks for free_pages_range alone.
    ASSERT_EQ(fw.memory().allocate_pages(efi_allocate_type::any_pages, 2, 2, address), efi_success);
    free_pages_range(0, address);
    EXPECT_TRUE(fw.calls().empty());

    free_pages_range(5000, address);
    ASSERT_EQ(fw.calls().size(), 1u);
    EXPECT_EQ(fw.calls()[0].name, "FreePages");
    EXPECT_EQ(fw.calls()[0].arguments, (std::vector<uint64_t>{address, 2}));
    if (!wide()) {
        // The address is a UINT64 and takes two slots, the page count is a UINTN and takes one.
        EXPECT_EQ(fw.calls()[0].slots, (std::vector<uint64_t>{address, 0, 2, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(fw.memory().allocations().count(address), 0u);
}

// An entry is a 16-byte GUID and a pointer, 24 bytes on x64 and 20 on 32-bit firmware. With the
// wrong step the walk would miss every entry after the first, so the tables looked up stand second
// and third.
TEST_P(FirmwareCall, ConfigurationTablesAreWalkedAtTheFirmwaresEntrySize) {
    constexpr efi_guid missing{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    EXPECT_EQ(find_configuration_table(acpi_20_table_guid), 0u) << "no entries";

    fw.add_configuration_table(acpi_10_table_guid, 0x1000);
    fw.add_configuration_table(dxe_services_table_guid, 0x2000);
    fw.add_configuration_table(acpi_20_table_guid, 0x3000);
    fw.add_configuration_table(acpi_20_table_guid, 0x4000);
    EXPECT_EQ(find_configuration_table(dxe_services_table_guid), 0x2000u);
    EXPECT_EQ(find_configuration_table(acpi_20_table_guid), 0x3000u) << "the first match";
    EXPECT_EQ(find_configuration_table(missing), 0u);
    // The tables are found by reading memory only, with no service called.
    EXPECT_TRUE(fw.calls().empty());
}

// The count below is 1 with a bit set in its high half. Used in full it would send the failing
// lookup far past the end of the table; only the low half, 1, may be used.
TEST(FirmwareCallX64, ConfigurationTableCountIsItsLowHalf) {
    sim_uefi::firmware fw;
    fw.use_x64();
    fw.add_configuration_table(acpi_10_table_guid, 0x1000);
    fw.set_member(fw.system_table(), system_table_number_of_table_entries, (1ull << 32) | 1);
    EXPECT_EQ(find_configuration_table(acpi_10_table_guid), 0x1000u);
    EXPECT_EQ(find_configuration_table(acpi_20_table_guid), 0u);
}

TEST_P(FirmwareCall, OutParametersHoldNoStaleHighHalf) {
    fw.run([&] {
        struct lookup_case {
            efi_guid guid;
            efi_status status;
            uint64_t interface;
        };
        for (auto c : {lookup_case{loaded_image_protocol_guid, efi_success, fw.loaded_image()},
                       lookup_case{pci_io_protocol_guid, efi_unsupported, 0}}) {
            // Garbage in both halves: a 4-byte answer must not keep the upper half, and a refused
            // lookup must leave 0, not the old value.
            uint64_t interface = 0xDEADBEEFDEADBEEF;
            EXPECT_EQ(call_boot_service(boot_service::handle_protocol, fw.image_handle(), &c.guid,
                                        efi_out{&interface}),
                      c.status);
            EXPECT_EQ(interface, c.interface);
        }
    });
}

TEST_P(FirmwareCall, MembersAreReadAtTheFirmwaresLayout) {
    uint64_t loaded_image = fw.loaded_image();
    fw.set_member(loaded_image, loaded_image_load_options_size, 0x40);
    fw.set_member(loaded_image, loaded_image_load_options, 0x12345678);
    // A value above 32 bits shows that ImageSize is stored and read whole on both widths. In the
    // IA32 layout ImageBase ends at 36, and 4 bytes of padding bring ImageSize to 40.
    fw.set_member(loaded_image, loaded_image_image_size, 0x123456789);
    EXPECT_EQ(read_member(loaded_image, loaded_image_load_options_size), 0x40u);
    EXPECT_EQ(read_member(loaded_image, loaded_image_load_options), 0x12345678u);
    EXPECT_EQ(read_member(loaded_image, loaded_image_image_size), 0x123456789u);
    // The UINT64 sits on its 8-byte boundary in the IA32 layout too.
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(loaded_image + (wide() ? 72 : 40)), 0x123456789u);
}

} // namespace
