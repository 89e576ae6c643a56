// The Secure Boot state and the memory-overwrite request on the simulated firmware in both
// widths: every combination of the variables and their read failures, and what is written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "efistub/messages/messages.h"
#include "efistub/services/firmware_variables.h"
#include "tests/sim/sim_uefi_fixture.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;

const std::u16string enabled_message = u"EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::u16string unknown_message =
    u"EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

class firmware_variables : public sim_uefi::both_widths {
  protected:
    void TearDown() override { log_level = 7; }

    uint8_t secure_boot_state() {
        uint8_t state = 0;
        fw.run([&] { state = get_secure_boot_state(); });
        return state;
    }

    std::vector<std::u16string> variables_read() const {
        std::vector<std::u16string> names;
        for (const auto& c : fw.calls_of(runtime_service::get_variable))
            names.emplace_back(reinterpret_cast<const char16_t*>(c.arguments[0]));
        return names;
    }
};
INSTANTIATE_TEST_SUITE_P(Widths, firmware_variables, sim_uefi::widths, sim_uefi::width_name);

// A variable's value and attributes, or its absence; or a read that fails with a status.
struct variable_case {
    variable_case() = default;
    variable_case(bytes stored, uint32_t stored_attributes = default_attributes,
                  std::optional<efi_status> failure = std::nullopt)
        : value(std::move(stored)), attributes(stored_attributes), read_failure(failure) {}

    static constexpr uint32_t default_attributes =
        efi_variable_bootservice_access | efi_variable_runtime_access;
    std::optional<bytes> value;
    uint32_t attributes = default_attributes;
    std::optional<efi_status> read_failure;
};

TEST_P(firmware_variables, the_secure_boot_decision_follows_the_variables_in_order) {
    constexpr uint32_t volatile_attributes =
        efi_variable_bootservice_access | efi_variable_runtime_access;
    constexpr uint32_t stored = efi_variable_non_volatile | volatile_attributes;
    const struct decision_case {
        const char* what;
        variable_case secure_boot, setup_mode, shim;
        uint8_t state;
        std::vector<std::u16string> read;
    } cases[] = {
        {"no SecureBoot", {}, {bytes{0}}, {bytes{1}}, 2, {u"SecureBoot"}},
        {"SecureBoot unreadable", {bytes{1}, stored, efi_device_error}, {}, {}, 1, {u"SecureBoot"}},
        {"SecureBoot of two bytes", {bytes{1, 0}}, {}, {}, 1, {u"SecureBoot"}},
        {"SecureBoot 0", {bytes{0}}, {bytes{0}}, {bytes{1}}, 2, {u"SecureBoot", u"SetupMode"}},
        {"setup mode", {bytes{1}}, {bytes{1}}, {}, 2, {u"SecureBoot", u"SetupMode"}},
        {"SetupMode 2 is not setup mode",
         {bytes{1}},
         {bytes{2}},
         {},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"user mode, no shim variable",
         {bytes{1}},
         {bytes{0}},
         {},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"no SetupMode counts as 0",
         {bytes{1}},
         {},
         {},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"SetupMode unreadable counts as 0",
         {bytes{1}},
         {bytes{1}, stored, efi_device_error},
         {},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"the shim switched it off",
         {bytes{7}},
         {bytes{0}},
         {bytes{1}, volatile_attributes},
         2,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"a non-volatile shim variable does not count",
         {bytes{1}},
         {bytes{0}},
         {bytes{1}, stored},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"shim value 0",
         {bytes{1}},
         {bytes{0}},
         {bytes{0}, volatile_attributes},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"shim variable of two bytes",
         {bytes{1}},
         {bytes{0}},
         {bytes{1, 0}, volatile_attributes},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"shim variable unreadable",
         {bytes{1}},
         {bytes{0}},
         {bytes{1}, volatile_attributes, efi_device_error},
         3,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const struct {
            const char16_t* name;
            const efi_guid& vendor;
            const variable_case& variable;
        } variables[] = {{u"SecureBoot", global_variable_guid, c.secure_boot},
                         {u"SetupMode", global_variable_guid, c.setup_mode},
                         {u"MokSBStateRT", shim_lock_variable_guid, c.shim}};
        for (uint32_t i = 0; i < 3; ++i) {
            const variable_case& v = variables[i].variable;
            if (v.value)
                fw.set_variable(variables[i].name, variables[i].vendor, {v.attributes, *v.value});
            if (v.read_failure) {
                const std::u16string name = variables[i].name;
                fw.script_call(runtime_service::get_variable,
                               [name, v](const sim_uefi::call& call) -> std::optional<efi_status> {
                                   if (reinterpret_cast<const char16_t*>(call.arguments[0]) == name)
                                       return v.read_failure;
                                   return std::nullopt;
                               });
            }
        }
        EXPECT_EQ(secure_boot_state(), c.state);
        EXPECT_EQ(variables_read(), c.read);
        EXPECT_EQ(fw.console_text(), c.state == 3   ? enabled_message
                                     : c.state == 1 ? unknown_message
                                                    : u"");
    }
}

TEST_P(firmware_variables, each_variable_is_read_as_one_byte_with_attributes_only_for_the_shims) {
    fw.set_variable(u"SecureBoot", global_variable_guid, {6, bytes{1}});
    fw.set_variable(u"SetupMode", global_variable_guid, {6, bytes{0}});
    fw.set_variable(u"MokSBStateRT", shim_lock_variable_guid, {6, bytes{0}});
    std::vector<uint64_t> sizes_offered;
    fw.script_call(runtime_service::get_variable,
                   [&](const sim_uefi::call& call) -> std::optional<efi_status> {
                       sizes_offered.push_back(fw.read_uintn(call.arguments[3]));
                       return std::nullopt;
                   });
    EXPECT_EQ(secure_boot_state(), 3);
    const auto reads = fw.calls_of(runtime_service::get_variable);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(sizes_offered, (std::vector<uint64_t>{1, 1, 1}));
    EXPECT_EQ(reads[0].arguments[2], 0u);
    EXPECT_EQ(reads[1].arguments[2], 0u);
    EXPECT_NE(reads[2].arguments[2], 0u);
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(*reinterpret_cast<const efi_guid*>(reads[i].arguments[1]), global_variable_guid);
    EXPECT_EQ(*reinterpret_cast<const efi_guid*>(reads[2].arguments[1]), shim_lock_variable_guid);
}

TEST_P(firmware_variables, the_enabled_message_is_information_that_quiet_suppresses) {
    fw.set_variable(u"SecureBoot", global_variable_guid, {6, bytes{1}});
    log_level = 4;
    EXPECT_EQ(secure_boot_state(), 3);
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(firmware_variables, get_firmware_variable_passes_its_arguments_and_the_status_through) {
    fw.set_variable(u"Boot0001", global_variable_guid, {7, bytes{1, 2, 3}});
    fw.run([&] {
        uint8_t data[3] = {};
        uint32_t attributes = 0;
        uint64_t size = sizeof data;
        EXPECT_EQ(
            get_firmware_variable(u"Boot0001", &global_variable_guid, &attributes, &size, data),
            efi_success);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(attributes, 7u);
        EXPECT_EQ(data[2], 3);
        size = 2;
        EXPECT_EQ(get_firmware_variable(u"Boot0001", &global_variable_guid, nullptr, &size, data),
                  efi_buffer_too_small);
        EXPECT_EQ(size, 3u);
        // A size with a high half: 32-bit firmware sees only its low half.
        size = wide() ? 3 : 0x1'0000'0003;
        EXPECT_EQ(get_firmware_variable(u"Boot0001", &global_variable_guid, nullptr, &size, data),
                  efi_success);
    });
}

TEST_P(firmware_variables, the_memory_overwrite_request_is_written_only_where_it_exists) {
    const efi_guid& vendor = memory_overwrite_request_control_guid;
    const std::u16string name = u"MemoryOverwriteRequestControl";
    const struct overwrite_case {
        const char* what;
        std::optional<bytes> value;
        std::optional<efi_status> probe_failure;
        bool written;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt, false},
        {"present with other bits", bytes{0x10}, std::nullopt, true},
        {"present and empty", bytes{}, std::nullopt, true},
        {"probe fails otherwise", std::nullopt, efi_device_error, true},
    };
    for (const overwrite_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.value)
            fw.set_variable(name, vendor, {3, *c.value});
        std::vector<uint64_t> sizes_offered;
        fw.script_call(runtime_service::get_variable,
                       [&](const sim_uefi::call& call) -> std::optional<efi_status> {
                           sizes_offered.push_back(fw.read_uintn(call.arguments[3]));
                           return c.probe_failure;
                       });
        fw.run([] { request_memory_overwrite(); });
        const auto probes = fw.calls_of(runtime_service::get_variable);
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].arguments[2], 0u); // no attributes
        EXPECT_EQ(probes[0].arguments[4], 0u); // no buffer
        EXPECT_EQ(sizes_offered, std::vector<uint64_t>{0});
        const auto writes = fw.calls_of(runtime_service::set_variable);
        ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(writes[0].arguments[2], 7u);
            EXPECT_EQ(writes[0].arguments[3], 1u);
            const auto stored = fw.variable(name, vendor);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->data, bytes{1});
        }
        EXPECT_EQ(fw.console_text(), u"");
    }
}

TEST_P(firmware_variables, a_failed_memory_overwrite_write_is_silent) {
    fw.set_variable(u"MemoryOverwriteRequestControl", memory_overwrite_request_control_guid,
                    {7, bytes{0}});
    fw.fail_call(runtime_service::set_variable, efi_write_protected);
    fw.run([] { request_memory_overwrite(); });
    EXPECT_EQ(fw.calls_of(runtime_service::set_variable).size(), 1u);
    EXPECT_EQ(fw.console_text(), u"");
}

} // namespace
