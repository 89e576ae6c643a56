// A simulated UEFI firmware behind the stub's firmware call layer
// (efistub/firmware/firmware_call.h), in both forms:
// - x64: tables and protocol records in the x64 layout, anywhere in the host's address space
//   (normally above 4 GiB); every service is a real ms_abi function that the layer calls natively;
// - ia32: tables and records in the IA32 layout, in memory below 4 GiB; every service address is
//   a 32-bit token that the simulated call_32bit_firmware maps back to the service. It checks
//   every slot: each below 2^32, slots beyond the service's arguments 0, UINT64 arguments joined
//   from their two halves; the status goes back narrowed to 32 bits and widened again, as the
//   real thunk returns it. It also defines firmware_is_64bit and mixed_mode_context.
//
// One `firmware` object at a time is live. sim/sim_uefi_fixture.h runs a test on both forms.
// Typical use:
//
//     sim_uefi::firmware fw;
//     fw.use_ia32();                       // or use_x64(): builds the tables, sets
//                                          // efistub::efi_system_table and firmware_is_64bit
//     fw.fail_call(boot_service::allocate_pool, efi_out_of_resources, 2); // the 2nd call fails
//     fw.run([&] { ... code under test ... });  // on a stack below 4 GiB
//     EXPECT_EQ(fw.console_text(), u"EFI stub: ...");
//
// 32-bit pointers: on ia32 every address handed to the firmware must lie below 4 GiB. Programs
// that link uefi_sim are linked without PIE at a low address, so constants, globals and small
// heap blocks qualify (large ones are mapped high); locals qualify only on a low stack: run the
// test body with `fw.run(body)` (or sim_uefi::run_on_low_stack). Firmware-owned buffers a test
// builds come from allocate_firmware_memory().
//
// Exit never returns into the code under test: it throws sim_uefi::exit_called, which the test
// catches (EXPECT_THROW, or try/catch to look at the handle and status).
//
// What the firmware does by itself (each call can be scripted instead, see script_call):
// - memory: AllocatePages (any, max address, exact address), FreePages, AllocatePool, FreePool,
//   GetMemoryMap (descriptors of descriptor_size bytes, version 1; EFI_BUFFER_TOO_SMALL with the
//   size needed, the descriptor size and the version); see sim_uefi_memory.h. The map key changes
//   on every call but GetMemoryMap and ExitBootServices.
// - protocols: handles with protocols by GUID (add_handle, install_protocol) behind
//   HandleProtocol, OpenProtocol, LocateProtocol and LocateHandle(ByProtocol).
// - configuration tables: add_configuration_table; InstallConfigurationTable adds, replaces and
//   deletes.
// - variables: GetVariable and SetVariable over a store (set_variable, variable).
// - console: ConOut->OutputString records the UTF-16 text of every call; ConIn->ReadKeyStroke
//   answers EFI_NOT_READY.
// - ExitBootServices with the current map key succeeds; with another key it fails with
//   EFI_INVALID_PARAMETER. Once it has been called (also when a script answered the call),
//   every call but GetMemoryMap and ExitBootServices fails (EFI_UNSUPPORTED) and is recorded as
//   a guard violation; after a successful exit (also a scripted one) every call does. Violations
//   fail the test unless expect_guard_violations(true) was called.
// - events: CreateEvent gives a new event, SetTimer and CloseEvent succeed, WaitForEvent reports
//   the first event; LocateDevicePath answers EFI_NOT_FOUND.
// - Stall, SetWatchdogTimer, DisconnectController, CloseProtocol: success. Every other service
//   answers EFI_UNSUPPORTED until scripted.
//
// Extending it for a whole boot: build protocols with new_function_record, or new_record +
// set_member + add_routine for records with data members (a handler receives the decoded
// arguments), install them on handles (or a services table with add_configuration_table),
// script individual calls, and read back the call log, the ledger, the console and the
// installed configuration tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/sim_uefi_memory.h"
#include "uefi/guids.h"
#include "uefi/member.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace sim_uefi {

struct exit_called : std::runtime_error {
    exit_called(uint64_t image_handle, uint64_t exit_status)
        : std::runtime_error("firmware Exit called"), handle(image_handle), status(exit_status) {}
    uint64_t handle;
    uint64_t status; // as the firmware received it: narrowed to 32 bits on ia32
};

using routine_id = uint32_t;

struct call {
    routine_id routine;
    std::string name;                // "AllocatePages", "ConOut.OutputString", ...
    std::vector<uint64_t> arguments; // one per argument; a UINT64 joined from its halves
    std::vector<uint64_t> slots;     // ia32: the eight slots as received; x64: empty
    uint32_t ordinal;                // 1 for the routine's first call, 2 for its second ...
    efistub::efi_status status;      // the answer, in the 64-bit form
};

// A service handler gets the decoded arguments and answers a 64-bit status.
using handler = std::function<efistub::efi_status(const std::vector<uint64_t>& arguments)>;

// A scripted answer: return a status to answer the call with it, or nullopt to let the
// firmware's own handler run. To answer with out-values, write them before returning (e.g.
// fw.write_uintn(current.arguments[2], interface) for HandleProtocol's interface pointer).
using script = std::function<std::optional<efistub::efi_status>(const call& current)>;

// Runs `body` on a fresh 1 MiB stack below 4 GiB; an exception thrown by `body` is rethrown.
void run_on_low_stack(const std::function<void()>& body);

// The GUID and the NUL-terminated UTF-16 text a service argument points to.
[[nodiscard]] efistub::efi_guid guid_at(uint64_t address);
[[nodiscard]] std::u16string utf16_at(uint64_t address);

class firmware {
  public:
    firmware();
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    // Build the firmware afresh in either form (forgets everything configured before).
    // `arena_bytes` of allocatable memory back the ledger.
    void use_x64(uint64_t arena_bytes = default_arena_bytes);
    void use_ia32(uint64_t arena_bytes = default_arena_bytes);
    [[nodiscard]] bool is_64bit() const { return wide; }

    void run(const std::function<void()>& body) const { run_on_low_stack(body); }

    // --- Tables and records -----------------------------------------------------------------
    [[nodiscard]] uint64_t system_table() const { return system_table_address; }
    [[nodiscard]] uint64_t boot_services() const { return boot_services_address; }
    [[nodiscard]] uint64_t runtime_services() const { return runtime_services_address; }
    [[nodiscard]] uint64_t con_out() const { return con_out_address; }
    [[nodiscard]] uint64_t con_in() const { return con_in_address; }
    // Zeroed firmware-owned memory (boot services data), below 4 GiB on ia32.
    [[nodiscard]] uint64_t allocate_firmware_memory(uint64_t size, uint64_t alignment = 8);
    // A zeroed record of `R` at the firmware's width.
    template <template <class> class R> [[nodiscard]] uint64_t new_record() {
        return allocate_firmware_memory(wide ? sizeof(R<efistub::x64>) : sizeof(R<efistub::ia32>));
    }
    void set_member(uint64_t record, efistub::firmware_member member, uint64_t value);
    [[nodiscard]] uint64_t get_member(uint64_t record, efistub::firmware_member member) const;
    // UINTN or pointer at the firmware's width.
    void write_uintn(uint64_t address, uint64_t value) const;
    [[nodiscard]] uint64_t read_uintn(uint64_t address) const;
    // A UTF-16 string in firmware memory (NUL added).
    [[nodiscard]] uint64_t new_utf16(const std::u16string& text);
    void set_firmware_vendor(const std::u16string& vendor);

    // --- Routines ---------------------------------------------------------------------------
    // `signature` has one letter per argument: 'n' a UINTN, handle, enum or u32 value, 'p' a
    // pointer, 'q' a UINT64 by value (two slots on ia32); "*" accepts any slots (variadic).
    // Returns the id; routine_address() is what goes into the record.
    routine_id add_routine(const std::string& name, const std::string& signature, handler body);
    [[nodiscard]] uint64_t routine_address(routine_id routine) const;
    struct function {
        std::string name;
        std::string signature;
        handler body; // null: answers EFI_UNSUPPORTED until scripted
    };
    // A protocol record that is a row of function pointers (text output, GOP, RNG, TCG2, memory
    // attribute ...), each routine named `prefix` + its name, followed by `extra_bytes` of
    // zeroed space (for a Mode pointer and the like). Returns the record's address.
    [[nodiscard]] uint64_t new_function_record(const std::string& prefix,
                                               const std::vector<function>& functions,
                                               uint32_t extra_bytes = 0);
    // A services table (header with `signature`, then the functions), as the DXE services table.
    [[nodiscard]] uint64_t new_services_table(uint64_t signature, const std::string& prefix,
                                              const std::vector<function>& functions);
    [[nodiscard]] routine_id routine_of(efistub::boot_service service) const;
    [[nodiscard]] routine_id routine_of(efistub::runtime_service service) const;
    [[nodiscard]] routine_id routine_named(const std::string& name) const;
    // Replaces the firmware's own handler of a routine.
    void set_handler(routine_id routine, handler body);

    // --- Scripting --------------------------------------------------------------------------
    // The hook sees every call of the routine before its handler; see `script`.
    void script_call(routine_id routine, script hook);
    // The nth call (1-based) of the routine answers `status` without doing anything; nth 0: every
    // call.
    void fail_call(routine_id routine, efistub::efi_status status, uint32_t nth = 1);
    template <class S> void script_call(S service, script hook) {
        script_call(routine_of(service), std::move(hook));
    }
    template <class S> void fail_call(S service, efistub::efi_status status, uint32_t nth = 1) {
        fail_call(routine_of(service), status, nth);
    }

    // --- Call log ---------------------------------------------------------------------------
    [[nodiscard]] const std::vector<call>& calls() const { return log; }
    [[nodiscard]] std::vector<call> calls_of(routine_id routine) const;
    template <class S> [[nodiscard]] std::vector<call> calls_of(S service) const {
        return calls_of(routine_of(service));
    }
    void clear_calls() { log.clear(); }

    // --- Memory -----------------------------------------------------------------------------
    [[nodiscard]] memory_ledger& memory() { return ledger; }
    [[nodiscard]] uint64_t map_key() const { return key; }
    // As if an event had allocated memory behind the caller's back.
    void change_map_key() { ++key; }
    uint32_t descriptor_size = 48;

    // --- Protocols and handles --------------------------------------------------------------
    [[nodiscard]] uint64_t add_handle();
    void install_protocol(uint64_t handle, const efistub::efi_guid& guid, uint64_t interface);
    // The image's handle carries a loaded-image record (revision and system table set).
    [[nodiscard]] uint64_t image_handle() const { return image_handle_address; }
    [[nodiscard]] uint64_t loaded_image() const { return loaded_image_address; }
    // The loaded image's LoadOptions: `text` in firmware memory (NUL added), and LoadOptionsSize
    // `bytes`, by default those of the text and its NUL.
    void set_load_options(const std::u16string& text, std::optional<uint64_t> bytes = {});

    // --- Configuration tables ---------------------------------------------------------------
    void add_configuration_table(const efistub::efi_guid& guid, uint64_t table);
    [[nodiscard]] std::optional<uint64_t> configuration_table(const efistub::efi_guid& guid) const;
    [[nodiscard]] uint32_t configuration_table_count() const;

    // --- Variables --------------------------------------------------------------------------
    struct variable_value {
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    void set_variable(const std::u16string& name, const efistub::efi_guid& vendor,
                      variable_value value);
    [[nodiscard]] std::optional<variable_value> variable(const std::u16string& name,
                                                         const efistub::efi_guid& vendor) const;

    // --- Console ----------------------------------------------------------------------------
    // The text of each OutputString call, in order.
    [[nodiscard]] const std::vector<std::u16string>& console_writes() const { return writes; }
    [[nodiscard]] std::u16string console_text() const;

    // --- Exit from boot services ------------------------------------------------------------
    [[nodiscard]] bool boot_services_exited() const { return exited; }
    [[nodiscard]] const std::vector<std::string>& guard_violations() const { return violations; }
    void expect_guard_violations(bool expected) { violations_expected = expected; }

    // Entry of every service call, from the x64 trampolines and the simulated thunk.
    efistub::efi_status dispatch(routine_id routine, std::vector<uint64_t> arguments,
                                 std::vector<uint64_t> slots);
    efistub::efi_status dispatch_32bit(uint64_t routine_token, const uint64_t (&slots)[8]);

    static constexpr uint64_t default_arena_bytes = 64ull << 20;

  private:
    struct routine_entry {
        std::string name;
        std::string signature;
        handler body;
        std::vector<script> scripts;
        uint32_t call_count = 0;
    };
    struct table_entry {
        efistub::efi_guid guid;
        uint64_t table;
    };
    struct variable_key {
        std::u16string name;
        efistub::efi_guid vendor;
        bool operator<(const variable_key& other) const;
    };

    void build(bool x64_form, uint64_t arena_bytes);
    [[nodiscard]] uint64_t services_table(uint64_t signature, uint32_t count,
                                          routine_id first_routine);
    routine_id add_functions(const std::string& prefix, const std::vector<function>& functions);
    void release();
    void add_boot_services();
    void add_runtime_services();
    void add_console();
    void write_configuration_tables();
    [[nodiscard]] std::optional<uint64_t> protocol_on(uint64_t handle,
                                                      const efistub::efi_guid& guid) const;
    [[nodiscard]] bool guard_allows(routine_id routine) const;

    bool wide = true;
    void* arena = nullptr;
    uint64_t arena_size = 0;
    uint64_t firmware_next = 0;
    uint64_t firmware_end = 0;
    uint64_t token_base = 0;
    memory_ledger ledger;
    uint64_t key = 1;

    uint64_t system_table_address = 0;
    uint64_t boot_services_address = 0;
    uint64_t runtime_services_address = 0;
    uint64_t con_out_address = 0;
    uint64_t con_in_address = 0;
    uint64_t image_handle_address = 0;
    uint64_t loaded_image_address = 0;
    uint64_t configuration_array = 0;

    std::vector<routine_entry> routines;
    std::vector<call> log;
    std::map<uint64_t, std::vector<std::pair<efistub::efi_guid, uint64_t>>> handles;
    std::vector<table_entry> tables;
    std::map<variable_key, variable_value> variables;
    std::vector<std::u16string> writes;
    bool exit_called_once = false;
    bool exited = false;
    std::vector<std::string> violations;
    bool violations_expected = false;
};

// What the 32-bit thunk (efistub/firmware/call_32bit_firmware.S) makes of the 32-bit firmware's
// status: bits 0-30 stay, bit 31 moves to bit 63.
[[nodiscard]] constexpr efistub::efi_status widen_status(uint32_t status) {
    return (status & 0x7FFFFFFFu) | (static_cast<uint64_t>(status >> 31) << 63);
}

} // namespace sim_uefi
