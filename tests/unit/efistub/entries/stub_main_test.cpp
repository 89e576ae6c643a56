// efi_stub_entry on the simulated firmware in both widths, from a boot page in hand to the jump
// into a small packed kernel: the order of its firmware calls, its placement decisions, and
// every refusal with its messages and the status that reaches Exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/cpu_features.h"
#include "boot/core/entropy.h"
#include "boot/core/heap.h"
#include "boot/core/port_io.h"
#include "efistub/entries/stub_entry.h"
#include "efistub/entries/stub_main.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/handover/initrd.h"
#include "efistub/messages/messages.h"
#include "efistub/options/stub_options.h"
#include "efistub/placement/range_protection.h"
#include "efistub/placement/stub_paging.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_image_layout.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_stub_image.h"
#include "tests/sim/sim_uart.h"
#include "tests/sim/sim_uefi.h"
#include "tests/sim/sim_uefi_devices.h"
#include "tests/sim/sim_uefi_fixture.h"
#include "tests/sim/sim_uefi_load_file2.h"
#include "tests/sim/sim_uefi_transcript.h"
#include "tools/pack_payload/lz4_legacy_frame.h"
#include "tools/pack_payload/relocation_lists.h"
#include "uefi/dxe_services.h"

namespace {

using namespace efistub;
using bytes = std::vector<uint8_t>;
using sim_uefi::shown;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t link_base = 0x1000000;
constexpr uint64_t entry_offset = 0x40;
// A 64-bit field of the kernel that holds its own virtual address: after unpacking it tells
// the virtual base the flow chose.
constexpr uint64_t field_offset = 0x100;
constexpr uint64_t field_link_value = 0xffffffff81000000 + field_offset;
constexpr uint64_t footprint = 4 * MiB;

void put32(bytes& b, size_t at, uint32_t value) {
    std::memcpy(b.data() + at, &value, 4);
}
void put64(bytes& b, size_t at, uint64_t value) {
    std::memcpy(b.data() + at, &value, 8);
}

// Damage done to the kernel's image or its relocation lists before they are packed.
using kernel_damage = std::function<void(bytes& kernel_image, tools::relocation_lists& lists)>;

// An ELF64 kernel with one load segment at the link address, entry at +0x40, one relocated
// field, packed as the packer writes it.
bytes packed_kernel_payload(const kernel_damage& damage = {}) {
    constexpr size_t segment_at = 0x1000;
    constexpr size_t segment_size = 0x2000;
    bytes kernel_image(segment_at + segment_size);
    const uint8_t magic[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(kernel_image.data(), magic, sizeof magic);
    put64(kernel_image, 0x18, link_base + entry_offset);
    put64(kernel_image, 0x20, 0x40);
    kernel_image[0x38] = 1;
    put32(kernel_image, 0x40, 1); // PT_LOAD
    put64(kernel_image, 0x48, segment_at);
    put64(kernel_image, 0x58, link_base);
    put64(kernel_image, 0x60, segment_size);
    put64(kernel_image, 0x68, segment_size);
    put64(kernel_image, 0x70, 2 * MiB);
    for (size_t i = segment_at; i < kernel_image.size(); ++i)
        kernel_image[i] = static_cast<uint8_t>(i * 7);
    put64(kernel_image, segment_at + field_offset, field_link_value);
    tools::relocation_lists lists;
    lists.increase_64.push_back(static_cast<uint32_t>(0x81000000 + field_offset));
    if (damage)
        damage(kernel_image, lists);
    const bytes encoded = tools::encode_relocation_lists(lists);
    kernel_image.insert(kernel_image.end(), encoded.begin(), encoded.end());
    bytes payload = tools::lz4_legacy_frame(kernel_image);
    const auto total = static_cast<uint32_t>(kernel_image.size());
    payload.insert(payload.end(), reinterpret_cast<const uint8_t*>(&total),
                   reinterpret_cast<const uint8_t*>(&total) + 4);
    return payload;
}

const std::u16string closing = shown("ERROR: efi_stub_entry() failed!\n");

class stub_main : public sim_uefi::both_widths {
  public:
    using both_widths::fw; // for the refusal table's arrangements

    void SetUp() override { reset(); }

    void reset(sim::kernel_constants constants = {footprint, 2 * MiB, 0x2000},
               const bytes& payload = packed_kernel_payload()) {
        both_widths::SetUp();
        sim::reset_stub_image();
        sim::reset_cpu();
        sim::reset_ports();
        sim::reset_physical_memory();
        // The kernel's pages come from the firmware's arena; the unpacker reaches them through
        // the physical-memory accessor, here an identity window.
        const uint64_t arena = fw.memory().arena_start();
        sim::physical_memory().attach(arena, reinterpret_cast<void*>(arena),
                                      fw.memory().arena_end() - arena);
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;
        sim_uefi::reach_host_memory();
        boot::port_io_ops = {};
        boot::console_state = {};
        boot::console_started = false;
        boot::loader_heap = {};
        sim::set_packed_kernel(payload, constants);
        efi_nokaslr = efi_noinitrd = efi_no5lvl = efi_nochunk = 0;
        efi_nosoftreserve = efi_disable_early_pci_dma = 0;
        log_level = 7;
        efi_loaded_image = 0;
        page_address = fw.allocate_firmware_memory(sizeof(boot::boot_parameter_block), 4096);
    }

    void TearDown() override {
        efi_nokaslr = efi_nosoftreserve = 0;
        log_level = 7;
    }

    boot::boot_parameter_block& page() {
        return *reinterpret_cast<boot::boot_parameter_block*>(page_address);
    }

    void set_command_line(const std::string& text) {
        const uint64_t line = fw.allocate_firmware_memory(text.size() + 1);
        text.copy(reinterpret_cast<char*>(line), text.size());
        page().header.command_line_address_low = static_cast<uint32_t>(line);
        page().command_line_address_high = static_cast<uint32_t>(line >> 32);
    }

    // Runs the flow into the kernel.
    sim::kernel_entered run_to_kernel(uint64_t system_table = 0) {
        try {
            fw.run([&] {
                efi_stub_entry(fw.image_handle(), system_table ? system_table : fw.system_table(),
                               page_address);
            });
        } catch (const sim::kernel_entered& entered) {
            return entered;
        }
        ADD_FAILURE() << "the flow did not enter the kernel";
        return {0, 0};
    }

    // Runs the flow to the firmware's Exit and returns the status Exit received.
    uint64_t run_to_exit(uint64_t system_table = 0) {
        try {
            fw.run([&] {
                efi_stub_entry(fw.image_handle(), system_table ? system_table : fw.system_table(),
                               page_address);
            });
        } catch (const sim_uefi::exit_called& exit) {
            EXPECT_EQ(exit.handle, fw.image_handle());
            return exit.status;
        } catch (const sim::kernel_entered&) {
            ADD_FAILURE() << "the flow entered the kernel";
            return 0;
        }
        ADD_FAILURE() << "the flow did not end in Exit";
        return 0;
    }

    // The kernel's pages: the one loader-code allocation (0 when none is left).
    uint64_t kernel_pages() {
        for (const auto& [address, taken] : fw.memory().allocations())
            if (!taken.pool && taken.type == uint32_t(efi_memory_type::loader_code))
                return address;
        return 0;
    }

    // The virtual base the kernel was relocated for.
    uint64_t virtual_base_of(uint64_t output) const {
        const uint64_t field = *reinterpret_cast<const uint64_t*>(output + field_offset);
        return link_base + (field - field_link_value);
    }

    // The lowest 2 MiB-aligned address of the arena at or above 16 MiB: where the first slot
    // lies, as long as nothing has been allocated from the arena's bottom.
    uint64_t first_slot() {
        const uint64_t start = std::max<uint64_t>(fw.memory().arena_start(), 16 * MiB);
        return (start + 2 * MiB - 1) & ~(2 * MiB - 1);
    }

    // A memory attribute protocol whose SetMemoryAttributes answers `set_status`.
    uint64_t add_memory_attribute_protocol(efi_status set_status = efi_success) {
        auto answer = [](efi_status status) {
            return [status](const std::vector<uint64_t>&) { return status; };
        };
        const uint64_t protocol = fw.new_function_record(
            "MemoryAttribute.", {{"GetMemoryAttributes", "pqqp", nullptr},
                                 {"SetMemoryAttributes", "pqqq", answer(set_status)},
                                 {"ClearMemoryAttributes", "pqqq", answer(efi_success)}});
        fw.install_protocol(fw.add_handle(), memory_attribute_protocol_guid, protocol);
        return protocol;
    }

    uint64_t page_address = 0;
};

TEST_P(stub_main, a_boot_calls_the_firmware_in_order_and_enters_the_kernel) {
    set_command_line("console=ttyS0 nokaslr");
    page().confidential_blob_address = 0x12345678; // cleared by the SEV detection
    const sim::kernel_entered entered = run_to_kernel();
    // Every firmware call, in the order the flow makes them.
    const std::vector<std::string> order = sim_uefi::call_names(fw);

    // One call a line.
    // clang-format off
    const std::vector<std::string> expected = {
        "LocateProtocol", // the memory attribute protocol
        "AllocatePool",   // the option copy
        "FreePool",
        "GetMemoryMap", // the kernel's slot
        "AllocatePool",
        "GetMemoryMap",
        "AllocatePages",
        "FreePool",
        "LocateDevicePath", // no initrd offered, and no loaded image to name files
        "GetVariable",      // the Secure Boot state: no "SecureBoot"
        "GetVariable",      // the memory-overwrite request's probe
        "LocateProtocol",   // the random seed's source
        "LocateProtocol",   // the TPM event log
        "LocateHandle",     // no Graphics Output protocol, then no UGA Draw device
        "LocateHandle",
        "LocateHandle", // PCI devices with option ROMs; not Apple firmware: no properties
        "GetMemoryMap", // exit_boot: the size, then the map the exit uses, installed
        "GetMemoryMap",
        "AllocatePool",
        "InstallConfigurationTable",
        "GetMemoryMap",
        "ExitBootServices",
    };
    // clang-format on
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(fw.console_text(), u"");

    const uint64_t output = kernel_pages();
    ASSERT_NE(output, 0u);
    EXPECT_EQ(entered.entry, output + entry_offset);
    EXPECT_EQ(entered.boot_page, page_address);
    EXPECT_EQ(page().confidential_blob_address, 0u);
    EXPECT_EQ(boot::active_boot_parameters, &page());
    EXPECT_EQ(efi_system_table, fw.system_table());

    const boot::boot_parameter_block& p = page();
    EXPECT_EQ(std::string(p.efi.firmware_loader_signature, 4), wide() ? "EL64" : "EL32");
    EXPECT_EQ(uint64_t{p.efi.firmware_system_table_high} << 32 | p.efi.firmware_system_table_low,
              fw.system_table());
    EXPECT_EQ(p.efi.efi_descriptor_size, fw.descriptor_size);
    EXPECT_EQ(p.efi.efi_descriptor_version, 1u);
    EXPECT_EQ(p.alternative_memory_kib, 0x8000u);
    EXPECT_GT(p.memory_map_count, 0u);
    // The whole arena is in the E820 table as usable memory, but for the installed memory-map
    // record, which the kernel may reclaim once it has read it.
    const uint64_t record = fw.configuration_table(memory_map_table_guid).value_or(0);
    uint64_t arena_covered = 0;
    for (unsigned i = 0; i < p.memory_map_count; ++i) {
        const boot::memory_map_entry& e = p.memory_map[i];
        const uint64_t start = std::max(e.region_base, fw.memory().arena_start());
        const uint64_t end = std::min(e.region_base + e.region_size, fw.memory().arena_end());
        if (start >= end)
            continue;
        const bool holds_record = e.region_base <= record && record < e.region_base + e.region_size;
        EXPECT_EQ(e.region_kind, uint32_t(holds_record ? boot::memory_kind::acpi_reclaimable
                                                       : boot::memory_kind::usable));
        arena_covered += end - start;
    }
    EXPECT_EQ(arena_covered, fw.memory().arena_end() - fw.memory().arena_start());
}

TEST_P(stub_main, nokaslr_fixes_both_bases) {
    set_command_line("nokaslr");
    sim_uefi::rng_device rng;
    static_cast<void>(sim_uefi::install_rng(fw, rng));
    const uint64_t cpuid_calls_before = sim::cpu().cpuid_calls;
    const sim::kernel_entered entered = run_to_kernel();
    const uint64_t output = entered.entry - entry_offset;
    EXPECT_EQ(output, first_slot());
    EXPECT_EQ(virtual_base_of(output), link_base);
    EXPECT_EQ(page().header.boot_load_flags & boot::load_flag_randomised, 0);
    // No random source was asked: the CPUIDs are the maximum extended leaf that the SEV status
    // query and the SEV detection each read, the paging-depth check's leaf 0 on 64-bit
    // firmware, and the address width (two leaves) that the reach checks of the command line and
    // of the setup-record list each read.
    EXPECT_EQ(sim::cpu().cpuid_calls, cpuid_calls_before + 2 + (wide() ? 1 : 0) + 2 * 2);
    EXPECT_TRUE(sim::ports().log.empty());
    // The firmware's random source gave only the seed table's 32 bytes.
    const auto asked = fw.calls_of(fw.routine_named("RNG.GetRNG"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].arguments[2], 32u);
}

TEST_P(stub_main, without_nokaslr_the_load_is_randomised) {
    set_command_line("console=ttyS0");
    const sim::kernel_entered entered = run_to_kernel();
    const uint64_t output = entered.entry - entry_offset;
    const uint64_t base = virtual_base_of(output);
    EXPECT_EQ(base % (2 * MiB), 0u);
    EXPECT_GE(base, link_base);
    EXPECT_LT(base + footprint, 0x40000000u);
    EXPECT_NE(page().header.boot_load_flags & boot::load_flag_randomised, 0);
    // AllocateAddress at a 2 MiB-aligned slot of loader code at or above 16 MiB.
    EXPECT_EQ(output % (2 * MiB), 0u);
    EXPECT_GE(output, 16 * MiB);
    const auto pages = fw.calls_of(boot_service::allocate_pages);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].arguments[0], uint64_t(efi_allocate_type::address));
    EXPECT_EQ(pages[0].arguments[1], uint64_t(efi_memory_type::loader_code));
    EXPECT_EQ(pages[0].arguments[2], footprint / 4096);
}

TEST_P(stub_main, the_seed_joins_the_firmwares_random_value_and_the_boot_hash) {
    struct seed_case {
        const char* name;
        efi_status status;
        std::optional<uint64_t> value;
    } cases[] = {
        // The simulated source's first eight bytes, 0x40 counting up.
        {"the firmware's value", efi_success, 0x4746454443424140},
        {"no firmware source", efi_unsupported, std::nullopt},
    };
    for (const seed_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        sim_uefi::rng_device rng;
        rng.answer = [&c](std::optional<efi_guid>) { return c.status; };
        static_cast<void>(sim_uefi::install_rng(fw, rng));
        // The hash reads the page as it stands and sources that answer the same every time here.
        boot::active_boot_parameters = &page();
        const uint64_t seed = c.value.value_or(0) ^ boot::boot_random_u64("EFI");
        boot::cpu_feature_info = {};
        boot::features_loaded = 0;

        const uint64_t output = run_to_kernel().entry - entry_offset;
        EXPECT_EQ(virtual_base_of(output), random_virtual_base(seed));
        // The low half picks the slot among those of the arena (whose top page the slot's own
        // map record takes).
        const uint64_t last = (fw.memory().arena_end() - 4096 - footprint) & ~(2 * MiB - 1);
        const uint64_t slots = (last - first_slot()) / (2 * MiB) + 1;
        EXPECT_EQ(output, first_slot() + ((slots * (seed & 0xffffffff)) >> 32) * 2 * MiB);
    }
}

// Both are found before the paging trampoline is made, which is the first range made executable
// when the processor has 5-level paging (64-bit firmware only).
TEST_P(stub_main, the_dxe_services_table_and_the_memory_attribute_protocol_are_kept) {
    constexpr uint64_t dxe_signature = 0x565245535F455844;
    struct lookup_case {
        const char* name;
        std::optional<uint64_t> dxe_signature; // a table with it, or none
        bool protocol;
        bool dxe_kept;
        std::u16string console;
        bool five_level_cpu = false;
    } cases[] = {
        {"neither", std::nullopt, false, false, u""},
        {"both", dxe_signature, true, true, u""},
        {"a table with a wrong signature", 0x565245535F455845, false, false,
         shown("WARNING: Ignoring DXE services table: invalid signature\n")},
        {"the protocol, and a trampoline to make executable", std::nullopt, true, false, u"", true},
        {"the table, and a trampoline to make executable", dxe_signature, false, true, u"", true},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Its memory-space descriptors: the lookups are noted, and none is found.
        std::vector<uint64_t> lookups;
        uint64_t table = 0;
        if (c.dxe_signature) {
            std::vector<sim_uefi::firmware::function> functions(
                dxe_service_count, sim_uefi::firmware::function{"Unused", "*", nullptr});
            functions[uint32_t(dxe_service::get_memory_space_descriptor)] = {
                "GetMemorySpaceDescriptor", "qp", [&lookups](const std::vector<uint64_t>& a) {
                    lookups.push_back(a[0]);
                    return efi_not_found;
                }};
            table = fw.new_services_table(*c.dxe_signature, "DXE.", functions);
            fw.add_configuration_table(dxe_services_table_guid, table);
        }
        uint64_t protocol = 0;
        if (c.protocol)
            protocol = add_memory_attribute_protocol();
        if (c.five_level_cpu) {
            set_command_line("no5lvl"); // the trampoline is made, and not used
            sim::cpu().set_cpuid(0, {7, 0, 0, 0});
            sim::cpu().set_cpuid(7, {0, 0, 1u << 16, 0});
            // Its two pages below 4 GiB, which the x64 simulation's memory is not: the program's
            // own, linked low.
            alignas(4096) static uint8_t low_area[0x2000];
            fw.script_call(boot_service::allocate_pages, [](const sim_uefi::call& call) {
                uint64_t limit = 0;
                std::memcpy(&limit, reinterpret_cast<const void*>(call.arguments[3]), 8);
                if (call.arguments[0] != uint64_t(efi_allocate_type::max_address) ||
                    limit != 0xffffffff)
                    return std::optional<efi_status>();
                const auto address = reinterpret_cast<uint64_t>(low_area);
                std::memcpy(reinterpret_cast<void*>(call.arguments[3]), &address, 8);
                return std::optional<efi_status>(efi_success);
            });
        }
        trampoline_copy = 0;
        run_to_kernel();
        EXPECT_EQ(efi_dxe_services_table, c.dxe_kept ? table : 0);
        EXPECT_EQ(efi_memory_attribute_protocol, protocol);
        EXPECT_EQ(fw.console_text(), c.console);
        if (c.five_level_cpu && wide()) {
            ASSERT_NE(trampoline_copy, 0u);
            if (c.protocol) {
                const auto set =
                    fw.calls_of(fw.routine_named("MemoryAttribute.SetMemoryAttributes"));
                ASSERT_FALSE(set.empty());
                EXPECT_EQ(set[0].arguments[1], trampoline_copy);
                EXPECT_EQ(set[0].arguments[2], 0x1000u);
            } else {
                ASSERT_FALSE(lookups.empty());
                EXPECT_EQ(lookups[0], trampoline_copy);
            }
        }
        trampoline_copy = 0;
    }
}

TEST_P(stub_main, a_page_without_a_command_line_parses_nothing) {
    run_to_kernel();
    EXPECT_TRUE(fw.calls_of(boot_service::free_pool).size() == 1) << "only the slot's map freed";
    EXPECT_NE(page().header.boot_load_flags & boot::load_flag_randomised, 0);
}

TEST_P(stub_main, old_ami_firmware_keeps_the_physical_place) {
    struct firmware_case {
        const char* name;
        uint32_t revision;
        std::u16string vendor;
        bool ami;
    } cases[] = {
        {"AMI 2.0", 0x20000, u"American Megatrends", true},
        {"AMI 1.10", 0x1000a, u"American Megatrends", true},
        {"AMI 2.1", 0x20001, u"American Megatrends", false},
        {"a longer vendor text", 0x20000, u"American Megatrends Inc.", false},
        {"a shorter one", 0x20000, u"American Megatrend", false},
        {"another vendor", 0x20000, u"EDK II", false},
    };
    const std::u16string ami_message =
        shown("DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    const std::u16string memmap_message =
        shown("memmap= detected on the kernel command line - disabling physical KASLR\n");
    for (const firmware_case& c : cases) {
        for (const char* command_line : {"efi=debug", "efi=debug memmap=64M$0x10000000"}) {
            SCOPED_TRACE(std::string(c.name) + " with \"" + command_line + "\"");
            reset();
            fw.set_firmware_vendor(c.vendor);
            reinterpret_cast<efi_table_header*>(fw.system_table())->revision = c.revision;
            set_command_line(command_line);
            const sim::kernel_entered entered = run_to_kernel();
            const bool memmap = std::string(command_line).find("memmap") != std::string::npos;
            std::u16string expected;
            if (c.ami)
                expected = ami_message;
            else if (memmap)
                expected = memmap_message;
            EXPECT_EQ(fw.console_text(), expected);
            if (c.ami || memmap) {
                EXPECT_EQ(entered.entry - entry_offset, first_slot());
            }
            // Only the physical choice is fixed.
            EXPECT_NE(page().header.boot_load_flags & boot::load_flag_randomised, 0);
        }
    }
}

TEST_P(stub_main, the_ami_message_is_a_debug_message) {
    fw.set_firmware_vendor(u"American Megatrends");
    reinterpret_cast<efi_table_header*>(fw.system_table())->revision = 0x20000;
    set_command_line("console=ttyS0");
    const sim::kernel_entered entered = run_to_kernel();
    EXPECT_EQ(fw.console_text(), u"");
    EXPECT_EQ(entered.entry - entry_offset, first_slot());
}

TEST_P(stub_main, a_memory_option_is_reported_at_the_information_level) {
    struct option_case {
        const char* command_line;
        const char* reported;
    } cases[] = {
        {"mem=1G", "mem="},
        {"quiet hugepages=16", nullptr}, // level 6 is silenced by "quiet"
        {"console=ttyS0 efi_fake_mem=1G@4G:0x40000", "efi_fake_mem="},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.command_line);
        reset();
        set_command_line(c.command_line);
        const sim::kernel_entered entered = run_to_kernel();
        EXPECT_EQ(fw.console_text(),
                  c.reported ? shown(std::string(c.reported) +
                                     " detected on the kernel command line - disabling physical "
                                     "KASLR\n")
                             : u"");
        EXPECT_EQ(entered.entry - entry_offset, first_slot());
    }
}

// A boot loader's page on the hand-over roads: what it points to is reached only when it can be,
// and the command line is read no further than its limit, whether or not it ends there.
TEST_P(stub_main, a_hand_over_page_is_read_only_as_far_as_it_can_be_followed) {
    constexpr uint64_t garbage = 0x0000deadbeef0000;
    const std::u16string list_cut =
        shown("WARNING: Setup record list cannot be followed; ignoring the records after the last "
              "one within reach\n");
    const std::u16string no_line =
        shown("WARNING: Command line address out of reach; booting without a command line\n");
    struct page_case {
        const char* name;
        std::function<void(stub_main&)> arrange;
        std::u16string console;
    } cases[] = {
        {"a garbage setup-record list",
         [](stub_main& t) { t.page().header.setup_record_list = garbage; }, list_cut},
        {"a garbage command-line address",
         [](stub_main& t) {
             t.page().header.command_line_address_low = static_cast<uint32_t>(garbage);
             t.page().command_line_address_high = static_cast<uint32_t>(garbage >> 32);
         },
         no_line},
        // "mem=" past the limit would switch the physical choice off.
        {"a command line without an end within its limit",
         [](stub_main& t) { t.set_command_line(std::string(2047, 'x') + " mem=1G nokaslr"); }, u""},
    };
    for (const page_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        sim_uefi::pci_device device;
        device.rom.assign(0x200, 0x55);
        static_cast<void>(sim_uefi::install_pci_device(fw, device));
        c.arrange(*this);
        run_to_kernel();
        EXPECT_EQ(fw.console_text(), c.console);
        // The ROM's record is the list: the garbage is gone, and the kernel walks an ordinary list.
        const auto* head =
            reinterpret_cast<const boot::setup_record*>(page().header.setup_record_list);
        ASSERT_NE(head, nullptr);
        ASSERT_EQ(fw.memory().allocations().count(page().header.setup_record_list), 1u);
        EXPECT_EQ(head->kind, uint32_t(boot::setup_record_kind::pci_rom));
        EXPECT_EQ(head->next, 0u);
        EXPECT_NE(page().header.boot_load_flags & boot::load_flag_randomised, 0);
    }
}

TEST(stub_memory_options, only_a_first_occurrence_that_starts_a_word_counts) {
    struct scan_case {
        const char* command_line;
        const char* found;
    } cases[] = {
        {"", nullptr},
        {"mem=1G", "mem="},
        {"quiet memmap=64M$0x1000000", "memmap="},
        {"mem=1G memmap=2G", "mem="},
        {"memmap=2G mem=1G", "mem="},
        // The "mem=" inside the word follows an underscore; "efi_fake_mem=" starts one.
        {"efi_fake_mem=1G@4G:0x40000", "efi_fake_mem="},
        // The first "mem=" follows a letter: the later one is not looked at.
        {"nomem=1 mem=2G", nullptr},
        {"nomem=1 hugepages=4", "hugepages="},
        {"hugepagesz=2M", nullptr},
        {"quiet\tmem=1G", "mem="},
        {"a\xa0mem=1G", "mem="},
        {"console=ttyS0,115200", nullptr},
    };
    for (const scan_case& c : cases) {
        const char* found = find_memory_option(reinterpret_cast<uintptr_t>(c.command_line));
        EXPECT_STREQ(found, c.found) << "command line: \"" << c.command_line << "\"";
    }
    EXPECT_EQ(find_memory_option(0), nullptr);
}

TEST(stub_virtual_base, the_seeds_high_half_scales_the_span_below_1_gib) {
    // With the footprint of the simulated image, 0x2230000: the span is 0x3cdd0000.
    sim::set_packed_kernel(packed_kernel_payload(), {0x2230000, 0xe00000, 0x2000});
    struct base_case {
        uint64_t seed;
        uint64_t base;
    } cases[] = {
        {0, 0x1000000},
        {0x00000000ffffffff, 0x1000000}, // the low half is the physical choice's
        {0x0000000100000000, 0x1000000},
        {0x8000000000000000, 0x1f600000}, // 0x1e6e8000 + 16 MiB, down to 2 MiB
        {0xffffffff00000000, 0x3dc00000}, // 0x3cdcffff + 16 MiB, down to 2 MiB
    };
    for (const base_case& c : cases) {
        const uint64_t base = random_virtual_base(c.seed);
        EXPECT_EQ(base, c.base) << std::hex << "seed 0x" << c.seed;
        EXPECT_LT(base + 0x2230000, 0x40000000u);
    }
}

TEST_P(stub_main, the_firmware_gives_the_secure_boot_state_unless_the_page_has_one) {
    struct state_case {
        uint8_t in_page;
        uint8_t after;
    } cases[] = {{0, 3}, {3, 3}, {2, 2}, {1, 1}};
    for (const state_case& c : cases) {
        reset();
        fw.set_variable(u"SecureBoot", global_variable_guid, {6, {1}});
        page().secure_boot_state = c.in_page;
        run_to_kernel();
        EXPECT_EQ(page().secure_boot_state, c.after) << int(c.in_page);
        // Only an unset state is asked for, and told.
        EXPECT_EQ(fw.console_text(), c.in_page == 0 ? shown("UEFI Secure Boot is enabled.\n") : u"")
            << int(c.in_page);
    }
}

TEST_P(stub_main, the_steps_get_the_kernels_place_and_limits) {
    page().header.initrd_address_limit = 0x3fffffff;
    add_memory_attribute_protocol();
    run_to_kernel();
    const auto read_only = fw.calls_of(fw.routine_named("MemoryAttribute.SetMemoryAttributes"));
    ASSERT_EQ(read_only.size(), 1u);
    EXPECT_EQ(read_only[0].arguments[1], kernel_pages());
    EXPECT_EQ(read_only[0].arguments[2], 2 * MiB); // the build's kernel_executable_size
}

TEST_P(stub_main, an_initrd_that_came_back_is_in_the_page) {
    for (const size_t size : {size_t{0x3001}, size_t{0}}) {
        SCOPED_TRACE(size);
        reset();
        sim_uefi::initrd_load_file2 provider(fw, bytes(size, 0x5a));
        run_to_kernel();
        const boot::boot_parameter_block& p = page();
        const auto installed = fw.configuration_table(QUARN_EFI_INITRD_MEDIA_GUID);
        ASSERT_TRUE(installed.has_value());
        const auto* record = reinterpret_cast<const initrd_record*>(*installed);
        EXPECT_EQ(record->size, size);
        // An empty initrd is installed but not handed on in the page.
        const uint64_t base = size != 0 ? record->base : 0;
        EXPECT_EQ(p.header.initrd_address_low, static_cast<uint32_t>(base));
        EXPECT_EQ(p.initrd_address_high, static_cast<uint32_t>(base >> 32));
        EXPECT_EQ(p.header.initrd_size_low, size);
        EXPECT_EQ(p.initrd_size_high, 0u);
    }
}

TEST_P(stub_main, without_an_initrd_the_page_keeps_its_fields) {
    page().header.initrd_address_low = 0x1234000;
    page().header.initrd_size_low = 0x1000;
    run_to_kernel();
    EXPECT_EQ(page().header.initrd_address_low, 0x1234000u);
    EXPECT_EQ(page().header.initrd_size_low, 0x1000u);
    EXPECT_FALSE(fw.configuration_table(QUARN_EFI_INITRD_MEDIA_GUID).has_value());
}

TEST_P(stub_main, unsupported_snp_features_end_the_image_without_the_closing_message) {
    // An SNP guest: CPUID reports SEV, the status MSR SEV, SEV-ES, SNP and feature bit 3, which
    // the system does not support.
    sim::cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    sim::cpu().set_cpuid(0x8000001f, {0x2, 51, 0, 0});
    sim::cpu().msrs[0xc0010131] = 0xf;
    EXPECT_EQ(run_to_exit(), at_exit(efi_unsupported));
    EXPECT_EQ(fw.console_text(), shown("ERROR: Unsupported SEV-SNP features detected: 0x8\n"));
    // The prefix and the message, then Exit: nothing was allocated.
    EXPECT_EQ(sim_uefi::call_names(fw),
              (std::vector<std::string>{"ConOut.OutputString", "ConOut.OutputString", "Exit"}));
}

TEST_P(stub_main, no_pages_for_the_paging_trampoline_end_the_image) {
    // A processor with 5-level paging, so 64-bit firmware is asked for the trampoline's pages.
    sim::cpu().set_cpuid(0, {7, 0, 0, 0});
    sim::cpu().set_cpuid(7, {0, 0, 1u << 16, 0});
    if (!wide()) {
        // 32-bit firmware never switches the depth, so it needs no trampoline.
        run_to_kernel();
        return;
    }
    fw.fail_call(boot_service::allocate_pages, efi_out_of_resources);
    EXPECT_EQ(run_to_exit(), at_exit(efi_out_of_resources));
    EXPECT_EQ(fw.console_text(), shown("ERROR: efi_setup_5level_paging() failed!\n") + closing);
    EXPECT_EQ(kernel_pages(), 0u);
}

TEST_P(stub_main, refusals_reach_exit_with_their_status_and_messages) {
    struct refusal {
        const char* name;
        std::function<void(stub_main&)> arrange;
        efi_status status;
        std::u16string console;
        bool kernel_pages_left;
    } refusals[] = {
        {"no pool for the option copy",
         [](stub_main& t) {
             t.set_command_line("quiet");
             t.fw.fail_call(boot_service::allocate_pool, efi_out_of_resources);
         },
         efi_out_of_resources, shown("ERROR: Failed to parse options\n") + closing, false},
        {"the chosen slot refused",
         [](stub_main& t) { t.fw.fail_call(boot_service::allocate_pages, efi_not_found); },
         efi_not_found, shown("ERROR: Failed to decompress kernel\n") + closing, false},
        {"no slot for the kernel",
         [](stub_main& t) {
             t.reset({256 * MiB, 2 * MiB, 0x2000});
         },
         efi_out_of_resources, shown("ERROR: Failed to decompress kernel\n") + closing, false},
        {"no memory map for the slot",
         [](stub_main& t) { t.fw.fail_call(boot_service::get_memory_map, efi_success); },
         efi_load_error, shown("ERROR: Failed to decompress kernel\n") + closing, false},
        {"a payload the decoder refuses",
         [](stub_main& t) {
             bytes payload = packed_kernel_payload();
             payload[0] ^= 0xff; // the frame's magic
             t.reset({footprint, 2 * MiB, 0x2000}, payload);
         },
         efi_load_error,
         shown("WARNING: Decompression failed: invalid header\n") +
             shown("ERROR: Failed to decompress kernel\n") + closing,
         false},
        {"kernel text not made executable",
         [](stub_main& t) { t.add_memory_attribute_protocol(efi_access_denied); },
         efi_access_denied,
         shown("WARNING: Failed to set EFI_MEMORY_RO attribute\n") +
             shown("ERROR: Failed to decompress kernel\n") + closing,
         true},
        // load_initrd prints its own message.
        {"the initrd failed",
         [](stub_main& t) {
             t.fw.fail_call(boot_service::locate_device_path, efi_volume_corrupted);
         },
         efi_volume_corrupted,
         shown("ERROR: Failed to load initrd: 0x800000000000000a\n") + closing, true},
        // The third GetMemoryMap is exit_boot's size query.
        {"no size for the final memory map",
         [](stub_main& t) { t.fw.fail_call(boot_service::get_memory_map, efi_device_error, 3); },
         efi_device_error, shown("ERROR: exit_boot() failed!\n") + closing, true},
        {"a final memory map that needs no buffer",
         [](stub_main& t) { t.fw.fail_call(boot_service::get_memory_map, efi_success, 3); },
         efi_unsupported, shown("ERROR: exit_boot() failed!\n") + closing, true},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        reset();
        r.arrange(*this);
        EXPECT_EQ(run_to_exit(), at_exit(r.status));
        EXPECT_EQ(fw.console_text(), r.console);
        EXPECT_EQ(kernel_pages() != 0, r.kernel_pages_left);
        EXPECT_FALSE(fw.boot_services_exited());
    }
}

TEST_P(stub_main, a_failed_exit_halts_with_no_firmware_call_after_the_first_attempt) {
    struct exit_case {
        const char* name;
        efi_status first;
        efi_status second;
    } cases[] = {
        {"a map that changes again before the second exit", efi_invalid_parameter,
         efi_invalid_parameter},
        {"the first exit refused otherwise", efi_device_error, efi_success},
    };
    for (const exit_case& c : cases) {
        for (const bool serial_console : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (serial_console ? ", serial console" : ""));
            reset();
            sim::uart_model uart(0x3f8);
            if (serial_console) {
                const std::string line = "earlyprintk=ttyS0,115200";
                set_command_line(line);
                // The loader's console reads the line through the physical-memory accessor, and
                // only within the processor's reach: 47 bits take the host's addresses.
                sim::cpu().set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
                sim::cpu().set_cpuid(0x80000008, {47, 0, 0, 0});
                const uint64_t at = uint64_t{page().command_line_address_high} << 32 |
                                    page().header.command_line_address_low;
                sim::physical_memory().attach(at, reinterpret_cast<void*>(at), line.size() + 1);
            }
            fw.fail_call(boot_service::exit_boot_services, c.first, 1);
            fw.fail_call(boot_service::exit_boot_services, c.second, 2);
            EXPECT_THROW(
                fw.run([&] { efi_stub_entry(fw.image_handle(), fw.system_table(), page_address); }),
                sim::halted);
            // The firmware's console and Exit are out of reach: the guard saw neither.
            EXPECT_TRUE(fw.guard_violations().empty());
            EXPECT_TRUE(fw.calls_of(boot_service::exit).empty());
            EXPECT_EQ(fw.console_text(), u"");
            EXPECT_EQ(uart.transmitted,
                      serial_console
                          ? "\r\n\r\nEFI stub: ERROR: exit_boot() failed!\r\n\r\n -- System halted"
                          : "");
        }
    }
}

TEST_P(stub_main, a_damaged_kernel_is_reported_and_returned_to_the_firmware_on_both_roads) {
    // No loader console runs on these roads: the unpacker's own text must reach the firmware's
    // console, as an error, and the image must end through Exit rather than halt.
    struct damage_case {
        const char* name;
        kernel_damage damage;
        std::string message;
    } cases[] = {
        {"not an ELF file", [](bytes& kernel_image, auto&) { kernel_image[1] = 'X'; },
         "ERROR: Kernel is not a valid ELF file\n"},
        {"a load segment aligned to 4 KiB",
         [](bytes& kernel_image, auto&) { put64(kernel_image, 0x70, 0x1000); },
         "ERROR: Alignment of LOAD segment isn't multiple of 2MB\n"},
        {"a 64-bit field beyond the relocation span",
         [](bytes&, tools::relocation_lists& lists) {
             lists.increase_64.push_back(0x81000000 + 0x2001);
         },
         "ERROR: 64-bit relocation outside of kernel!\n"},
        {"a 32-bit field beyond the relocation span",
         [](bytes&, tools::relocation_lists& lists) {
             lists.increase_32.push_back(0x81000000 + 0x2001);
         },
         "ERROR: 32-bit relocation outside of kernel!\n"},
    };
    for (const damage_case& c : cases) {
        for (const bool pe_road : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (pe_road ? ", PE road" : ", hand-over road"));
            reset({footprint, 2 * MiB, 0x2000}, packed_kernel_payload(c.damage));
            uint64_t status = 0;
            try {
                fw.run([&] {
                    if (pe_road)
                        image_entry(fw.image_handle(), fw.system_table());
                    else
                        efi_stub_entry(fw.image_handle(), fw.system_table(), page_address);
                });
                ADD_FAILURE() << "the flow did not end in Exit";
            } catch (const sim_uefi::exit_called& exit) {
                status = exit.status;
            }
            EXPECT_EQ(status, at_exit(efi_load_error));
            EXPECT_EQ(fw.console_text(),
                      shown(c.message) + shown("ERROR: Failed to decompress kernel\n") + closing);
            EXPECT_EQ(kernel_pages(), 0u) << "the kernel's pages go back";
            EXPECT_FALSE(fw.boot_services_exited());
        }
    }
}

TEST_P(stub_main, a_wrong_system_table_signature_is_refused_without_a_word) {
    const uint64_t copy = fw.allocate_firmware_memory(128);
    std::memcpy(reinterpret_cast<void*>(copy), reinterpret_cast<void*>(fw.system_table()), 128);
    reinterpret_cast<efi_table_header*>(copy)->signature ^= 1;
    EXPECT_EQ(run_to_exit(copy), at_exit(efi_invalid_parameter));
    EXPECT_EQ(sim_uefi::call_names(fw), std::vector<std::string>{"Exit"});
    EXPECT_EQ(fw.console_text(), u"");
}

TEST_P(stub_main, a_map_that_changes_once_is_read_again) {
    fw.script_call(boot_service::exit_boot_services,
                   [](const sim_uefi::call& c) -> std::optional<efi_status> {
                       if (c.ordinal == 1)
                           return efi_invalid_parameter;
                       return std::nullopt;
                   });
    run_to_kernel();
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(fw.calls_of(boot_service::exit_boot_services).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(widths, stub_main, sim_uefi::widths, sim_uefi::width_name);

} // namespace
