/*
 * Builds firmware tables in mapped memory and answers the calls made through them. An x64 call
 * arrives through a numbered trampoline and an ia32 call through call_32bit_firmware, which checks
 * and joins the slots; both end in dispatch. There the call is logged, checked against the exit
 * guard, offered to the scripts and only then given to the routine's handler. The entry points
 * have no context parameter, so they find the object through one global pointer. A form must be
 * built with use_x64 or use_ia32 before anything is added or scripted, because building clears the
 * earlier setup.
 */
#include "tests/sim/sim_uefi.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <utility>

#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/mixed_mode_context.h"
#include "uefi/console.h"
#include "uefi/loaded_image.h"

// The image's assembly defines these; host tests get them from the simulated firmware.
extern "C" {
// Starts as 64-bit, the value the destructor of firmware puts back.
uint8_t firmware_is_64bit = 1;
efistub::mixed_mode_context_record mixed_mode_context = {{}, {}, 0, 0, 0, 0, 0, 0, 1};
}

namespace sim_uefi {

using namespace efistub;

namespace {

firmware* live = nullptr;

// The firmware's own records, strings and tokens come from this region, apart from the memory the
// ledger hands out.
constexpr uint64_t firmware_region_bytes = 4ull << 20;
constexpr uint64_t arena_alignment = 2ull << 20;
// Bounds both the trampolines and the token range, so a routine id below it has an address in
// either form.
constexpr size_t routine_limit = 512;
constexpr uint64_t token_stride = 16;

firmware& live_firmware() {
    if (live == nullptr) {
        throw std::logic_error("firmware call without a simulated firmware");
    }
    return *live;
}

// Native services: one ms_abi function per routine. A service reads only the arguments its
// signature names, so the extra parameters (stack slots above the caller's) are never used.
template <size_t N>
__attribute__((ms_abi)) uint64_t trampoline(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                            uint64_t a5, uint64_t a6) {
    // N is the routine id, which is how a bare function pointer in a table tells which service was
    // called. The empty slot list marks the call as native.
    return live_firmware().dispatch(N, {a1, a2, a3, a4, a5, a6}, {});
}

using trampoline_type = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                            uint64_t, uint64_t);

// Instantiates one trampoline per index, so that element i of the array dispatches routine i.
template <size_t... I>
constexpr std::array<trampoline_type, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
    return {&trampoline<I>...};
}
constexpr auto trampolines = make_trampolines(std::make_index_sequence<routine_limit>());

// A 'q' counts once, since its two slots are already joined by the time dispatch uses this count.
// A variadic routine is given six, the number a trampoline receives.
uint32_t argument_count(const std::string& signature) {
    return signature == "*" ? 6 : static_cast<uint32_t>(signature.size());
}

bool always_allowed_after_exit(const std::string& name) {
    return name == "GetMemoryMap" || name == "ExitBootServices";
}

} // namespace

// All eight slots are passed on, including those the service does not take, because dispatch_32bit
// checks that these are 0.
extern "C" uint64_t call_32bit_firmware(uint64_t routine, uint64_t a1, uint64_t a2, uint64_t a3,
                                        uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                        uint64_t a8) {
    const uint64_t slots[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return live_firmware().dispatch_32bit(routine, slots);
}

// Only claims the global pointer; there are no routines or tables until a form is built. When a
// second object throws here its destructor does not run, so the first one stays live.
firmware::firmware() {
    if (live != nullptr) {
        throw std::logic_error("one simulated firmware at a time");
    }
    live = this;
}

// Puts the globals back to their starting values, so that the next test in the process does not
// see the tables unmapped here or a leftover 32-bit setting.
firmware::~firmware() {
    release();
    efistub::efi_system_table = 0;
    firmware_is_64bit = 1;
    mixed_mode_context.firmware_is_64bit = 1;
    live = nullptr;
}

// Unmaps the arena, after which every address taken from it is invalid, and forgets routines with
// their scripts. It runs at the start of each build as well as on destruction.
void firmware::release() {
    if (arena != nullptr) {
        munmap(arena, arena_size);
        arena = nullptr;
    }
    routines.clear();
    log.clear();
    handles.clear();
    tables.clear();
    variables.clear();
    writes.clear();
    violations.clear();
    // The expectation is cleared too, so expect_guard_violations has to be called after the form
    // is built.
    exit_called_once = exited = violations_expected = false;
    key = 1;
}

void firmware::use_x64(uint64_t arena_bytes) {
    build(true, arena_bytes);
}

void firmware::use_ia32(uint64_t arena_bytes) {
    build(false, arena_bytes);
}

void firmware::build(bool x64_form, uint64_t arena_bytes) {
    release();
    wide = x64_form;
    // Rounds up to whole pages, as the ledger counts in pages: 0x1001 bytes become 0x2000.
    arena_bytes = (arena_bytes + efi_page_size - 1) & ~(efi_page_size - 1);
    // The extra alignment unit leaves room for moving the allocatable part up to a 2 MiB boundary.
    arena_size = firmware_region_bytes + arena_bytes + arena_alignment;
    // The 32-bit form needs addresses that fit its 4-byte pointers, and MAP_32BIT keeps the
    // mapping in the low 2 GiB.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (wide ? 0 : MAP_32BIT);
    arena = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (arena == MAP_FAILED) {
        // MAP_FAILED is not null, so release would otherwise try to unmap it.
        arena = nullptr;
        throw std::runtime_error("cannot map the simulated firmware's memory");
    }
    uint64_t base = reinterpret_cast<uintptr_t>(arena);
    firmware_next = base;
    firmware_end = base + firmware_region_bytes;
    // With the arena at 0x40001000 the firmware region ends at 0x40401000 and allocatable memory
    // starts at 0x40600000. The gap between them is given to neither.
    uint64_t allocatable = (firmware_end + arena_alignment - 1) & ~(arena_alignment - 1);
    ledger.reset(allocatable, arena_bytes / efi_page_size);
    ledger.add_region({base, firmware_region_bytes / efi_page_size,
                       uint32_t(efi_memory_type::boot_services_data), arena_attribute});
    // Sets aside 512 * 16 bytes for the ia32 tokens, so that no token equals the address of a
    // record. Nothing is stored there.
    token_base = allocate_firmware_memory(routine_limit * token_stride, token_stride);

    // Boot services must be added first and runtime services directly after them, because
    // routine_of computes ids from that order.
    add_boot_services();
    add_runtime_services();

    boot_services_address = services_table(efi_boot_services_signature, boot_service_count,
                                           routine_of(boot_service::raise_tpl));
    runtime_services_address = services_table(efi_runtime_services_signature, runtime_service_count,
                                              routine_of(runtime_service::get_time));

    system_table_address = new_record<efi_system_table_record>();
    auto* header = reinterpret_cast<efi_table_header*>(system_table_address);
    header->signature = efi_system_table_signature;
    // The major version is in the upper 16 bits and the minor in the lower: 2.70 is 0x00020046.
    header->revision = (2 << 16) | 70;
    header->header_size =
        wide ? sizeof(efi_system_table_record<x64>) : sizeof(efi_system_table_record<ia32>);
    set_member(system_table_address, system_table_boot_services, boot_services_address);
    set_member(system_table_address, system_table_runtime_services, runtime_services_address);
    set_firmware_vendor(u"Simulated firmware");

    add_console();

    image_handle_address = add_handle();
    loaded_image_address = new_record<efi_loaded_image_protocol_record>();
    *reinterpret_cast<uint32_t*>(loaded_image_address) = 0x1000;
    set_member(loaded_image_address, EFI_MEMBER(efi_loaded_image_protocol_record, system_table),
               system_table_address);
    install_protocol(image_handle_address, loaded_image_protocol_guid, loaded_image_address);

    // Room for 64 entries of 24 bytes, a 16-byte GUID and an 8-byte pointer; the smaller ia32
    // entries fit as well. write_configuration_tables enforces the same limit.
    constexpr uint32_t table_capacity = 64;
    configuration_array = allocate_firmware_memory(table_capacity * 24);
    set_member(system_table_address, system_table_configuration_table, configuration_array);

    // The code under test finds the firmware through these globals. The width is held in two
    // places, which must agree.
    efistub::efi_system_table = system_table_address;
    firmware_is_64bit = wide ? 1 : 0;
    mixed_mode_context.firmware_is_64bit = wide ? 1 : 0;
}

// Fills the table with the addresses of `count` consecutive routine ids, so the routines must have
// been added in table order without others in between.
uint64_t firmware::services_table(uint64_t signature, uint32_t count, routine_id first_routine) {
    uint32_t pointer_size = wide ? 8 : 4;
    uint32_t size = sizeof(efi_table_header) + count * pointer_size;
    uint64_t table = allocate_firmware_memory(size);
    auto* header = reinterpret_cast<efi_table_header*>(table);
    header->signature = signature;
    header->revision = (2 << 16) | 70;
    header->header_size = size;
    for (uint32_t i = 0; i < count; ++i) {
        write_uintn(table + sizeof(efi_table_header) + i * pointer_size,
                    routine_address(first_routine + i));
    }
    return table;
}

// Returns the id of the first function; the others follow it without gaps, which lets the callers
// compute each address as first + i.
routine_id firmware::add_functions(const std::string& prefix,
                                   const std::vector<function>& functions) {
    routine_id first = static_cast<routine_id>(routines.size());
    for (const auto& f : functions) {
        add_routine(prefix + f.name, f.signature, f.body);
    }
    return first;
}

uint64_t firmware::new_function_record(const std::string& prefix,
                                       const std::vector<function>& functions,
                                       uint32_t extra_bytes) {
    uint32_t pointer_size = wide ? 8 : 4;
    routine_id first = add_functions(prefix, functions);
    // The extra bytes follow directly after the last pointer: with three functions they start at
    // offset 24 on x64 and 12 on ia32.
    uint64_t record = allocate_firmware_memory(functions.size() * pointer_size + extra_bytes);
    for (uint32_t i = 0; i < functions.size(); ++i) {
        write_uintn(record + i * pointer_size, routine_address(first + i));
    }
    return record;
}

uint64_t firmware::new_services_table(uint64_t signature, const std::string& prefix,
                                      const std::vector<function>& functions) {
    routine_id first = add_functions(prefix, functions);
    return services_table(signature, static_cast<uint32_t>(functions.size()), first);
}

// Hands out memory by moving firmware_next forward; single blocks are never given back. The
// alignment must be a power of two for the mask to work: 0x1001 aligned to 8 gives 0x1008.
uint64_t firmware::allocate_firmware_memory(uint64_t size, uint64_t alignment) {
    uint64_t address = (firmware_next + alignment - 1) & ~(alignment - 1);
    if (address + size > firmware_end) {
        throw std::runtime_error("simulated firmware memory used up");
    }
    firmware_next = address + size;
    // Callers rely on the zeroes: records set only some members, and strings get their NUL from
    // here.
    std::memset(reinterpret_cast<void*>(address), 0, size);
    return address;
}

void firmware::set_member(uint64_t record, firmware_member member, uint64_t value) {
    uint32_t offset = wide ? member.x64_offset : member.ia32_offset;
    uint32_t size = wide ? member.x64_size : member.ia32_size;
    // The size test comes first because shifting a 64-bit value by 64 is undefined. A value that
    // is too large fails the test, yet its low bytes are still written.
    if (size < 8 && (value >> (size * 8)) != 0) {
        ADD_FAILURE() << "value 0x" << std::hex << value << " does not fit a " << std::dec << size
                      << "-byte member";
    }
    std::memcpy(reinterpret_cast<void*>(record + offset), &value, size);
}

uint64_t firmware::get_member(uint64_t record, firmware_member member) const {
    // Starting from 0 leaves the upper bytes clear when the member is narrower than 8 bytes.
    uint64_t value = 0;
    std::memcpy(
        &value,
        reinterpret_cast<const void*>(record + (wide ? member.x64_offset : member.ia32_offset)),
        wide ? member.x64_size : member.ia32_size);
    return value;
}

void firmware::write_uintn(uint64_t address, uint64_t value) const {
    if (!wide && value > 0xFFFFFFFF) {
        ADD_FAILURE() << "32-bit firmware cannot store 0x" << std::hex << value;
    }
    std::memcpy(reinterpret_cast<void*>(address), &value, wide ? 8 : 4);
}

uint64_t firmware::read_uintn(uint64_t address) const {
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), wide ? 8 : 4);
    return value;
}

uint64_t firmware::new_utf16(const std::u16string& text) {
    uint64_t address = allocate_firmware_memory((text.size() + 1) * 2, 2);
    std::memcpy(reinterpret_cast<void*>(address), text.data(), text.size() * 2);
    return address;
}

void firmware::set_firmware_vendor(const std::u16string& vendor) {
    set_member(system_table_address, system_table_firmware_vendor, new_utf16(vendor));
}

// A size given in `bytes` is stored as it is, so a test can report one that does not match the
// text. By default u"abc" gives 2 * (3 + 1) = 8 bytes.
void firmware::set_load_options(const std::u16string& text, std::optional<uint64_t> bytes) {
    set_member(loaded_image_address, loaded_image_load_options, new_utf16(text));
    set_member(loaded_image_address, loaded_image_load_options_size,
               bytes.value_or(2 * (text.size() + 1)));
}

routine_id firmware::add_routine(const std::string& name, const std::string& signature,
                                 handler body) {
    // A routine beyond the limit would have no trampoline, and its token would lie outside the
    // reserved range.
    if (routines.size() == routine_limit) {
        throw std::runtime_error("simulated firmware routines used up");
    }
    routines.push_back({name, signature, std::move(body), {}, 0});
    return static_cast<routine_id>(routines.size() - 1);
}

uint64_t firmware::routine_address(routine_id routine) const {
    if (wide) {
        return reinterpret_cast<uintptr_t>(trampolines[routine]);
    }
    // On ia32 the address is only a number for dispatch_32bit to map back: routine 3 is token_base
    // + 48.
    return token_base + routine * token_stride;
}

routine_id firmware::routine_of(boot_service service) const {
    return static_cast<routine_id>(service); // boot services come first
}

routine_id firmware::routine_of(runtime_service service) const {
    return boot_service_count + static_cast<routine_id>(service);
}

// Returns the first match when several routines share a name, and throws when there is none.
routine_id firmware::routine_named(const std::string& name) const {
    for (size_t i = 0; i < routines.size(); ++i) {
        if (routines[i].name == name) {
            return static_cast<routine_id>(i);
        }
    }
    throw std::invalid_argument("no simulated routine " + name);
}

// Scripts already set on the routine stay and still run before the new handler.
void firmware::set_handler(routine_id routine, handler body) {
    routines.at(routine).body = std::move(body);
}

void firmware::script_call(routine_id routine, script hook) {
    routines.at(routine).scripts.push_back(std::move(hook));
}

// Ordinals count from the build of the firmware, not from this call, and clear_calls does not
// restart them. If the routine has already been called twice, its next call is number 3.
void firmware::fail_call(routine_id routine, efi_status status, uint32_t nth) {
    script_call(routine, [status, nth](const call& current) -> std::optional<efi_status> {
        if (nth == 0 || current.ordinal == nth) {
            return status;
        }
        return std::nullopt;
    });
}

std::vector<call> firmware::calls_of(routine_id routine) const {
    std::vector<call> found;
    for (const auto& entry : log) {
        if (entry.routine == routine) {
            found.push_back(entry);
        }
    }
    return found;
}

// Before the first exit attempt everything is allowed. After it only the two calls needed for a
// retry are, and after a successful exit not even those.
bool firmware::guard_allows(routine_id routine) const {
    if (!exit_called_once) {
        return true;
    }
    return !exited && always_allowed_after_exit(routines[routine].name);
}

efi_status firmware::dispatch(routine_id routine, std::vector<uint64_t> arguments,
                              std::vector<uint64_t> slots) {
    routine_entry& entry = routines.at(routine);
    // A trampoline passes six values whatever the service takes; those past the signature are
    // leftovers and are cut off before logging. The minimum keeps a longer signature from adding
    // made-up zeroes.
    arguments.resize(std::min<size_t>(arguments.size(), argument_count(entry.signature)));
    ++entry.call_count;
    // An index is kept instead of a reference, since a handler that calls the firmware again grows
    // the log and may move its entries.
    size_t index = log.size();
    log.push_back({routine, entry.name, std::move(arguments), std::move(slots), entry.call_count,
                   efi_unsupported});
    // Checked before this call can arm the guard, so the first ExitBootServices passes. A refused
    // call stays in the log as unsupported, and neither scripts nor handler see it.
    if (!guard_allows(routine)) {
        violations.push_back(entry.name);
        if (!violations_expected) {
            ADD_FAILURE() << entry.name << " called after ExitBootServices";
        }
        return efi_unsupported;
    }
    // Armed by the call itself, not by the firmware's own handler, so that an attempt a script
    // answers counts too.
    const bool exit_attempt = entry.name == "ExitBootServices";
    exit_called_once = exit_called_once || exit_attempt;
    // The key moves before the scripts run, so a call that a script fails also makes an earlier
    // memory map stale. With key 5 from GetMemoryMap, a FreePool makes it 6.
    if (!always_allowed_after_exit(entry.name)) {
        ++key;
    }
    std::optional<efi_status> answer;
    // Hooks run in the order they were added, and the first to return a status ends the search;
    // later hooks do not see that call.
    for (const auto& hook : entry.scripts) {
        answer = hook(log[index]);
        if (answer) {
            break;
        }
    }
    if (!answer) {
        // A copy: a handler may add routines or records.
        auto body = entry.body;
        // Copied for the same reason as the index: the log entry may move while the handler runs.
        std::vector<uint64_t> decoded = log[index].arguments;
        answer = body ? body(decoded) : efi_unsupported;
    }
    log[index].status = *answer;
    // A failed attempt leaves `exited` false, so the caller can fetch a new map and try again.
    exited = exited || (exit_attempt && *answer == efi_success);
    return *answer;
}

efi_status firmware::dispatch_32bit(uint64_t routine_token, const uint64_t (&slots)[8]) {
    if (wide) {
        ADD_FAILURE() << "call_32bit_firmware on 64-bit firmware";
        return efi_unsupported;
    }
    uint64_t offset = routine_token - token_base;
    // A token below token_base makes the subtraction wrap around, so it is tested before the
    // offset is used. The remainder rejects addresses that point between two tokens.
    if (routine_token < token_base || offset % token_stride != 0 ||
        offset / token_stride >= routines.size()) {
        ADD_FAILURE() << "32-bit call of 0x" << std::hex << routine_token
                      << ", which is no firmware routine";
        return efi_unsupported;
    }
    routine_id routine = static_cast<routine_id>(offset / token_stride);
    const routine_entry& entry = routines[routine];
    bool slots_sound = true;
    // The loop goes on after a bad slot, so that one run reports all of them.
    for (uint32_t i = 0; i < 8; ++i) {
        if (slots[i] > 0xFFFFFFFF) {
            ADD_FAILURE() << entry.name << ": slot " << i + 1 << " holds 0x" << std::hex << slots[i]
                          << ", more than 32 bits";
            slots_sound = false;
        }
    }
    std::vector<uint64_t> arguments;
    uint32_t used = 0;
    if (entry.signature == "*") {
        arguments.assign(slots, slots + 8);
        used = 8;
    } else {
        for (char kind : entry.signature) {
            if (kind == 'q') {
                // The low half comes first: slots 0x1000 and 0x1 join to 0x100001000.
                arguments.push_back((slots[used + 1] << 32) | (slots[used] & 0xFFFFFFFF));
                used += 2;
            } else {
                arguments.push_back(slots[used] & 0xFFFFFFFF);
                used += 1;
            }
        }
        // Catches calls made with too many arguments or with a UINT64 split where none is
        // expected. For the signature "nqp" slots 1 to 4 are used and 5 to 8 must be 0.
        for (uint32_t i = used; i < 8; ++i) {
            if (slots[i] != 0) {
                ADD_FAILURE() << entry.name << " takes " << used << " slots, but slot " << i + 1
                              << " holds 0x" << std::hex << slots[i];
                slots_sound = false;
            }
        }
    }
    // Returning here bypasses dispatch, so a malformed call is not logged, takes no ordinal and
    // leaves the map key alone.
    if (!slots_sound) {
        // Real firmware would work on the cut values; a bad call is answered without acting on it.
        return efi_invalid_parameter;
    }
    efi_status status = dispatch(routine, std::move(arguments), {slots, slots + 8});
    // The firmware answers 32 bits; the thunk widens them.
    return widen_status(narrow_status(status));
}

// The address of a small zeroed block serves as the handle, which makes it unique, non-zero and
// narrow enough for ia32.
uint64_t firmware::add_handle() {
    uint64_t handle = allocate_firmware_memory(8);
    // The lookup creates an empty entry, so the handle is known before it has a protocol.
    handles[handle];
    return handle;
}

// Adds without replacing. If a GUID is installed twice on a handle, protocol_on finds the earlier
// interface.
void firmware::install_protocol(uint64_t handle, const efi_guid& guid, uint64_t interface) {
    handles[handle].push_back({guid, interface});
}

std::optional<uint64_t> firmware::protocol_on(uint64_t handle, const efi_guid& guid) const {
    auto found = handles.find(handle);
    if (found == handles.end()) {
        return std::nullopt;
    }
    for (const auto& [installed, interface] : found->second) {
        if (installed == guid) {
            return interface;
        }
    }
    return std::nullopt;
}

// Copies the bytes, so the address needs no particular alignment.
efi_guid guid_at(uint64_t address) {
    efi_guid guid;
    std::memcpy(&guid, reinterpret_cast<const void*>(address), sizeof(guid));
    return guid;
}

// Appends even when the GUID is already present, and lookups then return the earlier entry.
void firmware::add_configuration_table(const efi_guid& guid, uint64_t table) {
    tables.push_back({guid, table});
    write_configuration_tables();
}

std::optional<uint64_t> firmware::configuration_table(const efi_guid& guid) const {
    for (const auto& entry : tables) {
        if (entry.guid == guid) {
            return entry.table;
        }
    }
    return std::nullopt;
}

uint32_t firmware::configuration_table_count() const {
    return static_cast<uint32_t>(tables.size());
}

// Writes the whole list again after a change. The array stays in place, so the pointer in the
// system table remains valid.
void firmware::write_configuration_tables() {
    if (tables.size() > 64) {
        throw std::runtime_error("more configuration tables than the simulation holds");
    }
    // Entries are packed at the firmware's width: the second one starts at offset 24 on x64 and 20
    // on ia32.
    uint32_t entry_size = wide ? sizeof(efi_configuration_table_record<x64>)
                               : sizeof(efi_configuration_table_record<ia32>);
    for (size_t i = 0; i < tables.size(); ++i) {
        uint64_t entry = configuration_array + i * entry_size;
        std::memcpy(reinterpret_cast<void*>(entry), &tables[i].guid, sizeof(efi_guid));
        write_uintn(entry + sizeof(efi_guid), tables[i].table);
    }
    // The count decides what a reader sees; bytes left beyond it from a longer list are ignored.
    set_member(system_table_address, system_table_number_of_table_entries, tables.size());
}

// Orders by name, then by the GUID's raw bytes. That order means nothing in itself, but it keeps
// equal names from different vendors apart in the map.
bool firmware::variable_key::operator<(const variable_key& other) const {
    if (name != other.name) {
        return name < other.name;
    }
    return std::memcmp(&vendor, &other.vendor, sizeof(efi_guid)) < 0;
}

// Replaces the attributes and data of a variable that already exists.
void firmware::set_variable(const std::u16string& name, const efi_guid& vendor,
                            variable_value value) {
    variables[{name, vendor}] = std::move(value);
}

std::optional<firmware::variable_value> firmware::variable(const std::u16string& name,
                                                           const efi_guid& vendor) const {
    auto found = variables.find({name, vendor});
    if (found == variables.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Joins the pieces without separators, so text matches however many calls it was split over.
std::u16string firmware::console_text() const {
    std::u16string text;
    for (const auto& piece : writes) {
        text += piece;
    }
    return text;
}

} // namespace sim_uefi
