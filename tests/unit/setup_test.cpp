// The 16-bit setup's logic on a scripted BIOS: the formatter and the video menu's text, the
// processor check's messages, the heap's end, memory detection from the BIOS answers, the
// disk probe with its options and the A20 line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/a20.h"
#include "boot/setup/cpu_check.h"
#include "boot/setup/disk_info.h"
#include "boot/setup/format.h"
#include "boot/setup/heap.h"
#include "boot/setup/memory_detect.h"
#include "boot/setup/vesa_mode_list.h"
#include "boot/setup/video.h"
#include "tests/sim/sim_bios.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_ports.h"
#include "tests/unit/serial_capture.h"

namespace {

using boot::setup::bios_registers;
using boot::setup::card_kind;
using boot::setup::flag_carry;

struct fresh_bios {
    fresh_bios() { sim::reset_bios(); }
    ~fresh_bios() { sim::reset_bios(); }
};

// ---- Formatter and menu text ----

struct format_case {
    const char* format;
    int value;
    const char* expected;
};

TEST(SetupFormat, ConversionsWidthsAndFlags) {
    const format_case cases[] = {
        {"%d", -42, "-42"},     {"%5d|", -42, "  -42|"},  {"%-5d|", 7, "7    |"},
        {"%05d", -42, "-0042"}, {"%03X", 0xf01, "F01"},   {"%03X", 0x1a, "01A"},
        {"%x", 0xabc, "abc"},   {"%u", -1, "4294967295"}, {"%c", 'k', "k"},
        {"100%%", 0, "100%"},   {"%q", 0, "%q"},          {"trailing %", 0, "trailing "},
    };
    for (const format_case& c : cases) {
        char out[32];
        boot::setup::format(out, sizeof out, c.format, c.value);
        EXPECT_STREQ(out, c.expected) << c.format;
    }
}

TEST(SetupFormat, StringsPadAndLongOutputIsCut) {
    char out[8];
    EXPECT_EQ(boot::setup::format(out, sizeof out, "[%-4s]", "ab"), 6u);
    EXPECT_STREQ(out, "[ab  ]");
    EXPECT_EQ(boot::setup::format(out, sizeof out, "%s", "0123456789"), 7u);
    EXPECT_STREQ(out, "0123456");
}

TEST(SetupVideoMenu, RowsOfTextAndGraphicsModes) {
    char row[48];
    boot::setup::format_mode_row(row, sizeof row, '1', {0x0f01, 80, 50, 0, card_kind::vga});
    EXPECT_STREQ(row, "1 F01   80x50      VGA   ");
    boot::setup::format_mode_row(row, sizeof row, 'w', {0x344, 1024, 768, 32, card_kind::vesa});
    EXPECT_STREQ(row, "w 344 1024x768x32  VESA  ");
    boot::setup::format_mode_row(row, sizeof row, ' ', {0x0f00, 80, 25, 0, card_kind::cga_mda_hgc});
    EXPECT_STREQ(row, "  F00   80x25      CGA/MDA/HGC");
    boot::setup::format_mode_row(row, sizeof row, 'z', {0x123, 132, 43, 0, card_kind::bios});
    EXPECT_STREQ(row, "z 123  132x43      BIOS  ");
}

TEST(SetupVideoMenu, KeysRunThroughDigitsThenLetters) {
    EXPECT_EQ(boot::setup::menu_key(0), '0');
    EXPECT_EQ(boot::setup::menu_key(9), '9');
    EXPECT_EQ(boot::setup::menu_key(10), 'a');
    EXPECT_EQ(boot::setup::menu_key(35), 'z');
    EXPECT_EQ(boot::setup::menu_key(36), ' ');
}

TEST(SetupVideoMenu, AnswersNameRowsModesOrTheScan) {
    struct answer_case {
        const char* line;
        bool valid;
        bool scan;
        uint16_t number;
    };
    const answer_case cases[] = {
        {"scan", true, true, 0},
        {"5", true, false, 5},                        // a row key
        {"g", true, false, 16},                       // a row key beyond hex digits
        {"", true, false, boot::setup::mode_current}, // Enter alone keeps the mode
        {"f01", true, false, 0x0f01},                 // a mode number
        {"344", true, false, 0x344},
        {"FFFD", true, false, 0xfffd},
        {"12345", false, false, 0}, // wider than a mode number
        {"x1", false, false, 0},
        {"scanner", false, false, 0},
    };
    for (const answer_case& c : cases) {
        const boot::setup::menu_answer answer = boot::setup::read_menu_answer(c.line);
        EXPECT_EQ(answer.valid, c.valid) << c.line;
        EXPECT_EQ(answer.scan, c.scan) << c.line;
        if (c.valid && !c.scan) {
            EXPECT_EQ(answer.number, c.number) << c.line;
        }
    }
}

// ---- Processor check ----

constexpr uint32_t long_mode_cpu_edx =
    1u << 0 | 1u << 5 | 1u << 6 | 1u << 8 | 1u << 15 | 1u << 24 | 1u << 25 | 1u << 26;

boot::setup::cpu_facts full_cpu() {
    boot::setup::cpu_facts facts{};
    facts.level = 64;
    facts.family = 6;
    facts.words[0] = long_mode_cpu_edx;
    facts.words[1] = 1u << 29;
    facts.words[2] = 1;
    return facts;
}

struct cpu_case {
    const char* name;
    boot::setup::cpu_facts facts;
    bool forcepae;
    bool fit;
    std::string printed;
};

std::vector<cpu_case> cpu_cases() {
    boot::setup::cpu_facts no_long_mode = full_cpu();
    no_long_mode.level = 6;
    no_long_mode.words[1] = 0;
    boot::setup::cpu_facts old_386{};
    old_386.level = 3;
    boot::setup::cpu_facts no_sse2 = full_cpu();
    no_sse2.words[0] &= ~(1u << 26);
    boot::setup::cpu_facts hidden_pae = no_long_mode;
    hidden_pae.intel = true;
    hidden_pae.model = 13;
    hidden_pae.words[0] &= ~(1u << 6);
    boot::setup::cpu_facts other_vendor_without_pae = hidden_pae;
    other_vendor_without_pae.intel = false;
    const char* const missing = "This kernel requires the following features not present on "
                                "the CPU:\n";
    const std::string level_text =
        "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n";
    return {
        {"long mode processor", full_cpu(), false, true, ""},
        {"no long mode", no_long_mode, false, false, level_text + missing + "lm \n"},
        {"386 without CPUID", old_386, false, false,
         "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n" +
             std::string(missing) + "fpu msr pae cx8 cmov fxsr sse sse2 lm nopl \n"},
        {"no sse2", no_sse2, false, false, std::string(missing) + "sse2 \n"},
        {"hidden PAE", hidden_pae, false, false,
         "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n" +
             level_text + missing + "pae lm \n"},
        {"hidden PAE forced", hidden_pae, true, false,
         "WARNING: Forcing PAE in CPU flags\n" + level_text + missing + "lm \n"},
        {"forcepae does not invent PAE elsewhere", other_vendor_without_pae, true, false,
         level_text + missing + "pae lm \n"},
    };
}

TEST(SetupCpuCheck, MessagesAndVerdictByProcessor) {
    for (cpu_case& c : cpu_cases()) {
        fresh_bios bios;
        test::serial_capture serial;
        EXPECT_EQ(boot::setup::check_cpu(c.facts, c.forcepae), c.fit) << c.name;
        EXPECT_EQ(serial.text(), c.printed) << c.name;
    }
}

TEST(SetupCpuCheck, ProbeReadsLevelAndFeatureWords) {
    fresh_bios bios;
    sim::bios().changeable_flags = 1u << 18 | 1u << 21;
    sim::bios().cpuid_leaves[0] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
    sim::bios().cpuid_leaves[1] = {0x000306a9, 0, 0, long_mode_cpu_edx}; // family 6, model 0x3a
    sim::bios().cpuid_leaves[0x80000000] = {0x80000008, 0, 0, 0};
    sim::bios().cpuid_leaves[0x80000001] = {0, 0, 0, 1u << 29};
    const boot::setup::cpu_facts facts = boot::setup::probe_cpu();
    EXPECT_EQ(facts.level, 64);
    EXPECT_TRUE(facts.intel);
    EXPECT_EQ(facts.family, 6u);
    EXPECT_EQ(facts.model, 0x3au);
    EXPECT_EQ(facts.words[2], 1u); // long NOPs from family 6 on

    sim::bios().changeable_flags = 1u << 18; // a 486 without CPUID
    EXPECT_EQ(boot::setup::probe_cpu().level, 4);
    sim::bios().changeable_flags = 0; // a 386
    EXPECT_EQ(boot::setup::probe_cpu().level, 3);
}

// ---- Heap ----

struct heap_case {
    const char* name;
    uint8_t load_flags;
    uint16_t header_heap_end;
    uint32_t stack_pointer;
    uint16_t expected_end;
};

// QEMU's boot loader gives 0xfe00 with its stack at 0xfff0: the end the header asks for
// (0x10000) lies past the stack pointer.
TEST(SetupHeap, HeapEndNeverReachesTheStack) {
    constexpr uint16_t start = 0x6e40;
    const heap_case cases[] = {
        {"heap end past the stack", 0x81, 0xfe00, 0xfff0, 0xfbf0},
        {"heap end below the stack", 0x81, 0x9000, 0xfff0, 0x9200},
        {"no heap flag", 0x01, 0x9000, 0xfff0, start},
        {"heap end below the heap's start", 0x81, 0x5000, 0xfff0, start},
        {"stack right above the data", 0x81, 0x9000, start + 0x200, start},
    };
    for (const heap_case& c : cases) {
        boot::setup_header header{};
        header.boot_load_flags = c.load_flags;
        header.setup_heap_end = c.header_heap_end;
        EXPECT_EQ(boot::setup::heap_end_offset(header, start, c.stack_pointer), c.expected_end)
            << c.name;
    }
}

// ---- VESA mode list ----

struct mode_list_walk {
    std::vector<uint16_t> numbers;
    size_t wanted = SIZE_MAX; // take answers false once it has this many

    static bool take(uint16_t number, void* context) {
        auto& walk = *static_cast<mode_list_walk*>(context);
        walk.numbers.push_back(number);
        return walk.numbers.size() < walk.wanted;
    }
};

void put_words(uint32_t linear, size_t count, uint16_t word) {
    for (size_t i = 0; i < count; ++i) {
        sim::bios().far_memory[linear + 2 * i] = static_cast<uint8_t>(word);
        sim::bios().far_memory[linear + 2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
}

// The list comes from the video BIOS: it ends at its 0xffff, and one without its end is read no
// further than the bound nor across the end of the segment it lies in.
TEST(SetupVesaModeList, EndsAtItsEndTheBoundOrTheSegmentsEnd) {
    const struct {
        const char* name;
        uint16_t offset;
        size_t words; // 0x105 from the list's start on, with no end
        size_t wanted;
        size_t taken;
    } cases[] = {
        {"EndedList", 0x10, 0, SIZE_MAX, 2},
        {"NoEndStopsAtTheBound", 0x0, 0x10000, SIZE_MAX, boot::setup::vesa_mode_list_limit},
        {"NoEndStopsAtTheSegmentsEnd", 0xfff8, 0x100, SIZE_MAX, 4},
        {"OddOffsetReadsNoWordAcrossTheEnd", 0xfff9, 0x100, SIZE_MAX, 3},
        {"TakerStopsTheWalk", 0x0, 0x10000, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bios bios;
        constexpr uint16_t segment = 0x2000;
        const uint32_t start = (uint32_t{segment} << 4) + c.offset;
        if (c.words == 0) {
            put_words(start, 1, 0x101);
            put_words(start + 2, 1, 0x103);
            put_words(start + 4, 1, 0xffff);
            put_words(start + 6, 1, 0x107);
        } else {
            put_words(start, c.words, 0x105);
        }
        mode_list_walk walk{{}, c.wanted};
        boot::setup::walk_vesa_mode_list(segment, c.offset, mode_list_walk::take, &walk);
        EXPECT_EQ(walk.numbers.size(), c.taken);
        if (c.words == 0) {
            EXPECT_EQ(walk.numbers, (std::vector<uint16_t>{0x101, 0x103}));
        }
    }
}

// ---- Memory detection ----

constexpr uint32_t smap = 0x534d4150;

struct e820_script {
    std::vector<boot::memory_map_entry> entries;
    bool carry_after_last = false; // end the list with a carry instead of EBX = 0
    int calls = 0;

    sim::bios_handler handler() {
        return [this](bios_registers& r) {
            if ((r.eax & 0xffff) == 0xe801) {
                r.eflags |= flag_carry;
                return;
            }
            if (r.eax != 0xe820)
                return;
            ++calls;
            EXPECT_EQ(r.edx, smap);
            EXPECT_EQ(r.ecx, 20u);
            const uint32_t index = r.ebx;
            if (index >= entries.size()) {
                r.eflags |= flag_carry;
                return;
            }
            std::memcpy(sim::buffer<uint8_t>(r.edi), &entries[index], 20);
            r.eax = smap;
            const bool last = index + 1 == entries.size();
            r.ebx = last && !carry_after_last ? 0 : index + 1;
        };
    }
};

std::vector<boot::memory_map_entry> map_of(size_t count) {
    std::vector<boot::memory_map_entry> entries;
    for (size_t i = 0; i < count; ++i)
        entries.push_back({i * 0x100000, 0x100000, 1});
    return entries;
}

TEST(SetupMemory, E820TableEndsByZeroContinuationOrByCarry) {
    for (const bool carry : {false, true}) {
        fresh_bios bios;
        e820_script script{map_of(3), carry};
        sim::bios().handlers[0x15] = script.handler();
        boot::boot_parameter_block page{};
        boot::setup::detect_memory(page);
        ASSERT_EQ(page.memory_map_count, 3) << carry;
        EXPECT_EQ(page.memory_map[2].region_base, 0x200000u);
        EXPECT_EQ(page.memory_map[2].region_kind, 1u);
        EXPECT_EQ(page.memory_map[3].region_size, 0u);
    }
}

TEST(SetupMemory, E820StopsAtTheTableCapacity) {
    fresh_bios bios;
    e820_script script{map_of(200)};
    sim::bios().handlers[0x15] = script.handler();
    boot::boot_parameter_block page{};
    boot::setup::detect_memory(page);
    EXPECT_EQ(page.memory_map_count, 128);
    EXPECT_EQ(script.calls, 128);
    EXPECT_EQ(page.memory_map[127].region_base, 127u * 0x100000);
}

TEST(SetupMemory, E820WithoutTheSignatureGivesNoMap) {
    fresh_bios bios;
    sim::bios().handlers[0x15] = [](bios_registers& r) {
        if (r.eax == 0xe820)
            r.ebx = 1; // an answer that is not the function's: EAX kept
    };
    boot::boot_parameter_block page{};
    boot::setup::detect_memory(page);
    EXPECT_EQ(page.memory_map_count, 0);
}

struct e801_case {
    const char* name;
    uint16_t ax, bx, cx, dx;
    bool carry;
    uint32_t expected_kib;
};

TEST(SetupMemory, E801SizeFromEitherRegisterPairAndHoles) {
    const e801_case cases[] = {
        {"1 GiB in CX/DX", 0, 0, 15360, 16128, false, 1047552},
        {"1 GiB in AX/BX only", 15360, 16128, 0, 0, false, 1047552},
        {"memory hole below 16 MiB", 0, 0, 14336, 100, false, 14336},
        {"nothing above 16 MiB", 0, 0, 7168, 0, false, 7168},
        {"a first count beyond 16 MiB is not a size", 0, 0, 20000, 5, false, 0},
        {"function absent", 0, 0, 15360, 16128, true, 0},
    };
    for (const e801_case& c : cases) {
        fresh_bios bios;
        sim::bios().handlers[0x15] = [&c](bios_registers& r) {
            if ((r.eax & 0xffff) == 0xe801) {
                r.eax = c.ax;
                r.ebx = c.bx;
                r.ecx = c.cx;
                r.edx = c.dx;
                if (c.carry)
                    r.eflags |= flag_carry;
            } else if (r.eax == 0xe820) {
                r.eflags |= flag_carry;
            }
        };
        boot::boot_parameter_block page{};
        boot::setup::detect_memory(page);
        EXPECT_EQ(page.alternative_memory_kib, c.expected_kib) << c.name;
    }
}

TEST(SetupMemory, Function88SizeGoesToPageOffset2) {
    for (const bool carry : {false, true}) {
        fresh_bios bios;
        sim::bios().handlers[0x15] = [carry](bios_registers& r) {
            if ((r.eax & 0xff00) == 0x8800) {
                r.eax = 0xfc00;
                if (carry)
                    r.eflags |= flag_carry;
            } else {
                r.eflags |= flag_carry;
            }
        };
        boot::boot_parameter_block page{};
        boot::setup::detect_memory(page);
        uint16_t kib;
        std::memcpy(&kib, reinterpret_cast<const uint8_t*>(&page) + 2, sizeof kib);
        EXPECT_EQ(kib, carry ? 0 : 0xfc00);
    }
}

// ---- Disk information ----

constexpr uint32_t hard_disk_count_address = 0x475;
constexpr uint64_t line_at = 0x20000;

// Disks 0x80 upwards: each has extensions (version 3.0), 1023 cylinders, 16 heads, 63 sectors,
// and a boot sector whose signature is 0x5170000 + its number; some may lack either.
struct disk_script {
    uint8_t disks;
    uint8_t without_extensions = 0; // this disk number answers function 41h with a carry
    uint8_t unreadable = 0;         // this disk number fails the sector read
    int calls = 0;

    sim::bios_handler handler() {
        return [this](bios_registers& r) {
            ++calls;
            const uint8_t device = static_cast<uint8_t>(r.edx);
            const uint8_t function = static_cast<uint8_t>(r.eax >> 8);
            if (device < 0x80 || device >= 0x80 + disks) {
                r.eflags |= flag_carry;
                return;
            }
            switch (function) {
            case 0x41:
                EXPECT_EQ(r.ebx & 0xffff, 0x55aau);
                if (device == without_extensions) {
                    r.eflags |= flag_carry;
                    return;
                }
                r.ebx = 0xaa55;
                r.eax = 0x3000;
                r.ecx = 0x0007;
                return;
            case 0x08:                      // cylinder 1023: CH = 0xff, CL bits 6-7 = 3
                r.ecx = 0xff00 | 0xc0 | 63; // sectors per track 63
                r.edx = 0x0f00 | 1;         // head 15, one drive
                return;
            case 0x48: {
                uint8_t* buffer = sim::buffer<uint8_t>(r.esi);
                uint16_t size;
                std::memcpy(&size, buffer, sizeof size);
                EXPECT_EQ(size, 74);
                buffer[2] = device; // a recognisable byte of the parameters
                return;
            }
            case 0x02: {
                EXPECT_EQ(r.eax & 0xff, 1u);
                EXPECT_EQ(r.ecx & 0xffff, 1u);
                if (device == unreadable) {
                    r.eflags |= flag_carry;
                    return;
                }
                const uint32_t signature = 0x5170000 + device;
                std::memcpy(sim::buffer<uint8_t>(r.ebx) + 0x1b8, &signature, sizeof signature);
                return;
            }
            default:
                ADD_FAILURE() << "unexpected disk function " << int(function);
            }
        };
    }
};

struct disk_case {
    const char* name;
    std::string line;
    disk_script script;
    uint8_t entries;
    std::vector<uint32_t> signatures;
    bool message;
};

std::vector<disk_case> disk_cases() {
    std::vector<uint32_t> sixteen;
    for (uint32_t i = 0; i < 16; ++i)
        sixteen.push_back(0x5170080 + i);
    return {
        {"two disks", "root=/dev/sda", {2}, 2, {0x5170080, 0x5170081}, true},
        {"edd=on", "edd=on", {2}, 2, {0x5170080, 0x5170081}, true},
        {"edd=off", "edd=off", {2}, 0, {}, false},
        {"edd=skipmbr", "edd=skipmbr", {2}, 2, {}, true},
        {"edd=skip", "edd=skip", {2}, 2, {}, true},
        {"quiet", "quiet", {1}, 1, {0x5170080}, false},
        {"more disks than entries", "", {20}, 6, sixteen, true},
        {"a disk without extensions", "", {3, 0x81}, 2, {0x5170080, 0x5170081, 0x5170082}, true},
        {"an unreadable boot sector", "", {3, 0, 0x80}, 3, {0x5170081, 0x5170082}, true},
        {"no disks", "", {0}, 0, {}, true},
    };
}

TEST(SetupDisks, EntriesSignaturesAndOptions) {
    for (disk_case& c : disk_cases()) {
        fresh_bios bios;
        test::serial_capture serial;
        sim::reset_physical_memory();
        const std::string line = c.line + '\0';
        std::memcpy(sim::physical_memory().map(line_at, line.size()), line.data(), line.size());
        boot::boot_parameter_block page{};
        page.header.command_line_address_low = line_at;
        boot::active_boot_parameters = &page;
        sim::bios().far_memory[hard_disk_count_address] = c.script.disks;
        sim::bios().handlers[0x13] = c.script.handler();

        boot::setup::gather_disk_information(page);

        EXPECT_EQ(page.edd_entry_count, c.entries) << c.name;
        ASSERT_EQ(page.mbr_signature_count, c.signatures.size()) << c.name;
        for (size_t i = 0; i < c.signatures.size(); ++i) {
            uint32_t signature;
            std::memcpy(&signature, page.boot_disk_signatures + 4 * i, sizeof signature);
            EXPECT_EQ(signature, c.signatures[i]) << c.name << " signature " << i;
        }
        EXPECT_EQ(serial.text(), c.message ? "Probing EDD (edd=off to disable)... ok\n" : "")
            << c.name;
        if (c.script.disks == 0 || c.line == "edd=off") {
            EXPECT_EQ(c.script.calls, 0) << c.name;
        }
        boot::active_boot_parameters = nullptr;
    }
}

TEST(SetupDisks, EntryLayoutHoldsTheBiosAnswers) {
    fresh_bios bios;
    test::serial_capture serial;
    sim::reset_physical_memory();
    std::memcpy(sim::physical_memory().map(line_at, 1), "", 1);
    boot::boot_parameter_block page{};
    page.header.command_line_address_low = line_at;
    boot::active_boot_parameters = &page;
    sim::bios().far_memory[hard_disk_count_address] = 2;
    disk_script script{2, 0x80};
    sim::bios().handlers[0x13] = script.handler();

    boot::setup::gather_disk_information(page);

    // The first entry is the second disk: the first one has no extensions.
    const uint8_t* entry = page.disk_information;
    EXPECT_EQ(entry[0], 0x81);                 // device
    EXPECT_EQ(entry[1], 0x30);                 // version
    EXPECT_EQ(entry[2] | entry[3] << 8, 7);    // interface support
    EXPECT_EQ(entry[4] | entry[5] << 8, 1023); // legacy maximum cylinder
    EXPECT_EQ(entry[6], 15);                   // legacy maximum head
    EXPECT_EQ(entry[7], 63);                   // legacy sectors per track
    EXPECT_EQ(entry[8] | entry[9] << 8, 74);   // size word of the parameters
    EXPECT_EQ(entry[10], 0x81);                // the parameters' own bytes
    EXPECT_EQ(page.disk_information[82], 0);   // no second entry
    boot::active_boot_parameters = nullptr;
}

// ---- A20 line ----

// The ways to the line: the BIOS (function 2401h), the keyboard controller's output port
// (command 0xd1, then 0xdf) and the fast gate (bit 1 of port 0x92). `works` names the one that
// turns the line on; the others do nothing.
enum class a20_way { none, bios, keyboard_controller, fast_gate };

struct a20_machine {
    a20_way works;
    std::vector<a20_way> tried = {};
    uint8_t controller_command = 0;

    void turn_on(a20_way way) {
        if (tried.empty() || tried.back() != way)
            tried.push_back(way);
        if (way == works)
            sim::bios().a20_on = true;
    }

    void install() {
        sim::bios().a20_on = false;
        sim::bios().handlers[0x15] = [this](bios_registers& r) {
            if ((r.eax & 0xffff) == 0x2401)
                turn_on(a20_way::bios);
        };
        sim::ports().readers[0x64] = [](unsigned) { return 0x1cu; }; // idle controller
        sim::ports().writers[0x64] = [this](uint32_t value, unsigned) {
            controller_command = static_cast<uint8_t>(value);
        };
        sim::ports().writers[0x60] = [this](uint32_t value, unsigned) {
            if (controller_command == 0xd1 && (value & 0x02) != 0)
                turn_on(a20_way::keyboard_controller);
        };
        sim::ports().readers[0x92] = [](unsigned) { return 0x00u; };
        sim::ports().writers[0x92] = [this](uint32_t value, unsigned) {
            EXPECT_EQ(value & 0x01, 0u) << "the fast gate's write must not reset the machine";
            if ((value & 0x02) != 0)
                turn_on(a20_way::fast_gate);
        };
    }
};

TEST(SetupA20, EachWayInTurnUntilTheLineIsOn) {
    struct a20_case {
        a20_way works;
        std::vector<a20_way> tried;
    };
    const a20_case cases[] = {
        {a20_way::bios, {a20_way::bios}},
        {a20_way::keyboard_controller, {a20_way::bios, a20_way::keyboard_controller}},
        {a20_way::fast_gate, {a20_way::bios, a20_way::keyboard_controller, a20_way::fast_gate}},
    };
    for (const a20_case& c : cases) {
        fresh_bios bios;
        sim::reset_ports();
        a20_machine machine{c.works};
        machine.install();
        EXPECT_TRUE(boot::setup::enable_a20());
        EXPECT_EQ(machine.tried, c.tried) << static_cast<int>(c.works);
        EXPECT_EQ(sim::bios().far_memory[0x200], 0) << "the probed word is put back";
    }
}

TEST(SetupA20, LineAlreadyOnNeedsNoWay) {
    fresh_bios bios;
    sim::reset_ports();
    a20_machine machine{a20_way::none};
    machine.install();
    sim::bios().a20_on = true;
    sim::bios().far_memory[0x200] = 0x34;
    sim::bios().far_memory[0x100200] = 0x34; // the same value above 1 MiB by chance
    EXPECT_TRUE(boot::setup::enable_a20());
    EXPECT_TRUE(machine.tried.empty());
    EXPECT_EQ(sim::bios().far_memory[0x200], 0x34);
}

TEST(SetupA20, LineThatStaysOffFails) {
    fresh_bios bios;
    sim::reset_ports();
    a20_machine machine{a20_way::none};
    machine.install();
    sim::ports().readers[0x64] = [](unsigned) { return 0xffu; }; // no keyboard controller
    EXPECT_FALSE(boot::setup::enable_a20());
    EXPECT_FALSE(sim::bios().a20_on);
    EXPECT_EQ(sim::ports().writes_to(0x60), std::vector<uint32_t>{});
}

} // namespace
