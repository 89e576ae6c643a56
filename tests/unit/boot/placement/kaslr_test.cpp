// Load-address randomisation and the memory-range options, on simulated memory maps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/core/cpu_features.h"
#include "boot/core/heap.h"
#include "boot/core/port_io.h"
#include "boot/placement/kaslr.h"
#include "boot/placement/memmap_options.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_image_layout.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/sim/sim_ports.h"
#include "tests/sim/sim_uart.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// These three fixtures sit below 1 MiB, while each test's minimum address is 16 MiB or more, so
// the page, the command line and the record list's head cannot cover a slot by themselves.
constexpr uint64_t page_address = 0x90000;
constexpr uint64_t command_line_at = 0x98000;
constexpr uint64_t records_at = 0xa0000;

// The options parser and slot collector work on globals and add to what is already there, so each
// scenario must start from this state. A zeroed avoided entry is {0, 0}, which overlaps no image.
void reset_choice_state() {
    std::memset(boot::avoided_regions, 0, sizeof boot::avoided_regions);
    std::memset(boot::slot_ranges, 0, sizeof boot::slot_ranges);
    boot::memmap_range_count = 0;
    boot::memmap_overflow = false;
    boot::memory_options_unread = false;
    // 64 TiB stands for no limit; the tables below compare against the same 1 << 46 when an option
    // must leave the limit alone.
    boot::physical_placement_limit = 1ull << 46;
    boot::slot_range_count = 0;
    boot::total_slots = 0;
    boot::one_gig_pages_selected = false;
    boot::one_gig_pages_to_reserve = 0;
    boot::immovable_region_count = 0;
}

// Copies the filled part of the table as (base, slot count) pairs. Slot k of a pair lies at base +
// k * 2 MiB, which is how the tests below expand them.
std::vector<std::pair<uint64_t, uint64_t>> stored_ranges() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint32_t i = 0; i < boot::slot_range_count; ++i)
        out.emplace_back(boot::slot_ranges[i].base, boot::slot_ranges[i].slot_count);
    return out;
}

// ---- memory-range options ----

struct memmap_row {
    // Cast to boot::memmap_option_mode for the call. The rows with an attribute after a colon all
    // use 1.
    int mode;
    const char* value;
    // The option text gives the size first and the start after the separator, so 64M#256M means
    // start 256 MiB, size 64 MiB.
    uint64_t start, size; // the stored range, or 0/0
    uint64_t limit;       // the placement limit afterwards
};

TEST(MemmapOptions, EachItemFormHasItsEffect) {
    const uint64_t no_limit = 1ull << 46;
    // A bare size, or a range starting at 0 such as 64M#0, lowers the limit and stores nothing,
    // while a plain 0 changes neither. After exactmap or an unparsable item the rest of the value
    // is not stored, and in 1G,2G the later, larger size does not raise the limit again.
    const memmap_row rows[] = {
        {0, "64M#256M", 256 * MiB, 64 * MiB, no_limit},
        {1, "64M$256M", 256 * MiB, 64 * MiB, no_limit},
        {0, "64M!256M", 256 * MiB, 64 * MiB, no_limit},
        {0, "64M@256M", 0, 0, no_limit},
        {1, "64M@256M:0x40000", 256 * MiB, 64 * MiB, no_limit},
        {1, "64M@256M:0x1", 0, 0, no_limit},
        {1, "64M@256M", 0, 0, no_limit},
        {0, "4G", 0, 0, 4 * GiB},
        {1, "64M#0", 0, 0, 64 * MiB},
        {0, "0", 0, 0, no_limit},
        {0, "exactmap,64M#256M", 0, 0, no_limit},
        {0, "xyz,64M#256M", 0, 0, no_limit},
        {0, "1G,2G", 0, 0, 1 * GiB},
    };
    for (const auto& row : rows) {
        reset_choice_state();
        // The call gets a mutable pointer, so each row is parsed from its own copy rather than
        // from the literal.
        std::string text = row.value;
        boot::parse_memmap_avoidance(static_cast<boot::memmap_option_mode>(row.mode), text.data());
        SCOPED_TRACE(row.value);
        EXPECT_EQ(boot::memmap_range_count, row.size ? 1 : 0);
        // Ranges from options go in from index 4; the entries before it are for other items, such
        // as the running image's range in entry 0. An unused entry stays {0, 0}, which matches
        // rows that store nothing.
        EXPECT_EQ(boot::avoided_regions[4].start, row.start);
        EXPECT_EQ(boot::avoided_regions[4].size, row.size);
        EXPECT_EQ(boot::physical_placement_limit, row.limit);
        EXPECT_FALSE(boot::memmap_overflow);
    }
}

TEST(MemmapOptions, AFullTableNeverLeavesARangeUnprotected) {
    reset_choice_state();
    // Four ranges fit. The fifth must not vanish silently: the count stays at 4 and the overflow
    // flag tells the placement code that a range is unknown to it.
    std::string five = "1M#16M,1M#32M,1M#48M,1M#64M,1M#80M";
    boot::parse_memmap_avoidance(boot::memmap_option_mode::memmap, five.data());
    EXPECT_EQ(boot::memmap_range_count, 4);
    EXPECT_TRUE(boot::memmap_overflow);

    reset_choice_state();
    std::string four = "1M#16M,1M#32M,1M#48M,1M#64M";
    boot::parse_memmap_avoidance(boot::memmap_option_mode::memmap, four.data());
    EXPECT_FALSE(boot::memmap_overflow);
    // A range in a later option finds no place: that must disable the physical choice.
    std::string later = "1M#80M";
    boot::parse_memmap_avoidance(boot::memmap_option_mode::efi_fake_mem, later.data());
    EXPECT_TRUE(boot::memmap_overflow);

    // With the table full, even a trailing size item counts as overflow, and it is not applied: 1G
    // leaves the limit at 1 << 46.
    reset_choice_state();
    std::string four_then_size = "1M#16M,1M#32M,1M#48M,1M#64M,1G";
    boot::parse_memmap_avoidance(boot::memmap_option_mode::memmap, four_then_size.data());
    EXPECT_TRUE(boot::memmap_overflow);
    EXPECT_EQ(boot::physical_placement_limit, 1ull << 46);

    // An option without a value arrives as a null pointer and must store nothing.
    reset_choice_state();
    boot::parse_memmap_avoidance(boot::memmap_option_mode::memmap, nullptr);
    EXPECT_EQ(boot::memmap_range_count, 0);
}

// ---- the loader's state on a simulated machine ----

class PlacementMachine : public ::testing::Test {
  protected:
    // Builds a fresh machine: simulated hardware, console, boot parameters, heap and choice state.
    // Tests that loop over cases call it again by hand, which drops the memory map, printed text
    // and slots of the case before. Pointers taken from simulated memory earlier must not be used
    // after such a call.
    void SetUp() override {
        sim::reset_physical_memory();
        sim::reset_cpu();
        sim::reset_ports();
        uart = std::make_unique<sim::uart_model>(0x3f8);
        boot::install_port_io_ops();
        boot::console_state = {};
        boot::console_state.early_serial_port = 0x3f8;
        // RDRAND and the time-stamp counter answer; CPUID leaf 1 ECX bit 30, EDX bit 4.
        sim::cpu().set_cpuid(0, {1, 0, 0, 0});
        sim::cpu().set_cpuid(1, {0, 0, 1u << 30, 1u << 4});
        // Cleared after the CPUID answers are set, so that features loaded in an earlier test do
        // not stand in for them.
        boot::features_loaded = 0;
        rng.seed(7);
        page = reinterpret_cast<boot::boot_parameter_block*>(
            sim::physical_memory().map(page_address, 4096));
        sim::physical_memory().map(command_line_at, 4096);
        records = sim::physical_memory().map(records_at, 0x1000);
        boot::active_boot_parameters = page;
        // 64 MiB. The range kept for the running image goes from 1 MiB to the destination plus
        // this, so with a destination of 16 MiB no slot can start below 80 MiB.
        page->header.required_memory_size = 0x4000000;
        // The heap record is cleared before it is set up, so the outstanding count checked after a
        // choice starts from zero.
        boot::loader_heap = {};
        boot::set_up_loader_heap();
        reset_choice_state();
    }
    // A choice may take fewer than the 64 queued values; leftovers must not feed the next test.
    void TearDown() override { sim::cpu().rdrand_answers.clear(); }

    // Copies the text with its terminator into the one mapped page, so it must stay shorter than
    // 4096 bytes. Call it after SetUp, which maps that page anew.
    void set_command_line(const char* text) {
        std::strcpy(reinterpret_cast<char*>(sim::physical_memory().at(command_line_at, 4096)),
                    text);
        page->header.command_line_address_low = command_line_at;
    }
    // Appends an entry of kind 1, the kind brute_force() also counts as usable. There is no bounds
    // check, so callers must stay within the table.
    void add_usable(uint64_t base, uint64_t size) {
        page->memory_map[page->memory_map_count++] = {base, size, 1};
    }
    // Queues answers for RDRAND from the seeded generator, so a given seed leads to the same
    // choice on each run.
    void feed_random() {
        for (int i = 0; i < 64; ++i)
            sim::cpu().rdrand_answers.push_back(rng());
    }
    // Runs the whole choice with the relocation destination at `output`.
    void choose(uint64_t output_in, uint64_t size) {
        feed_random();
        // The choice starts with the destination in output, so a run that picks no physical slot
        // shows up as output unchanged.
        output = output_in;
        // 16 MiB, the value that must survive when randomisation is turned off.
        virtual_base = 0x1000000;
        boot::choose_load_addresses(0x100000, output, size, virtual_base);
    }
    // Everything sent since the last SetUp, which makes a new UART model.
    std::string printed() const { return uart->transmitted; }

    std::unique_ptr<sim::uart_model> uart;
    // Points into simulated memory and is not owned here; SetUp sets it again, as it does records.
    boot::boot_parameter_block* page = nullptr;
    uint8_t* records = nullptr;
    std::mt19937_64 rng;
    uint64_t output = 0, virtual_base = 0;
};

TEST_F(PlacementMachine, OneRegionGivesItsSlotsAndRandomValuesWrapAround) {
    // The region is [16 MiB, 64 MiB). A 20 MiB image can start no later than 44 MiB, which gives
    // (44 - 16) / 2 + 1 = 15 slots.
    boot::collect_region_slots(16 * MiB, 48 * MiB, 16 * MiB, 20 * MiB);
    ASSERT_EQ(stored_ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{16 * MiB, 15}}));
    EXPECT_EQ(boot::slot_for_random(0), 16 * MiB);
    EXPECT_EQ(boot::slot_for_random(14), 44 * MiB);
    // Slot numbers are taken modulo the total: 15 mod 15 is 0, the first slot again.
    EXPECT_EQ(boot::slot_for_random(15), 16 * MiB);
}

TEST_F(PlacementMachine, OneGigPagesAreSetAsideBetweenHeadAndTail) {
    boot::one_gig_pages_to_reserve = 1;
    // The region [512 MiB, 3 GiB) holds two whole 1 GiB pages, at 1 GiB and 2 GiB. The lower one
    // is set aside, leaving [512 MiB, 1 GiB) with 225 slots and [2 GiB, 3 GiB) with 481.
    boot::collect_region_slots(512 * MiB, 2560 * MiB, 16 * MiB, 64 * MiB);
    const auto ranges = stored_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], std::make_pair(512 * MiB, (512 * MiB - 64 * MiB) / (2 * MiB) + 1));
    EXPECT_EQ(ranges[1], std::make_pair(2 * GiB, (1 * GiB - 64 * MiB) / (2 * MiB) + 1));
    // Each page set aside is taken off the global count, so the next region reserves just what is
    // still owed.
    EXPECT_EQ(boot::one_gig_pages_to_reserve, 0u);
}

TEST_F(PlacementMachine, SetupRecordsAndIndirectRangesSplitRegions) {
    page->header.setup_record_list = records_at;
    auto* first = reinterpret_cast<boot::setup_record*>(records);
    first->kind = static_cast<uint32_t>(boot::setup_record_kind::indirect);
    first->length = sizeof(boot::indirect_setup_payload);
    auto* payload = reinterpret_cast<boot::indirect_setup_payload*>(first->payload);
    // The payload has a kind of its own, apart from the record's; the address and length that
    // follow name the memory to avoid.
    payload->kind = 1;
    payload->address = 200 * MiB;
    payload->length = 1 * MiB;
    // The record itself lies at 640 KiB; the named range splits [100 MiB, 300 MiB).
    boot::collect_region_slots(100 * MiB, 200 * MiB, 16 * MiB, 10 * MiB);
    const auto ranges = stored_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].first, 100 * MiB);
    // The last image of the head may end at 200 MiB exactly but not beyond: ranges are half-open.
    EXPECT_LE(ranges[0].first + (ranges[0].second - 1) * 2 * MiB + 10 * MiB, 200 * MiB);
    // The named range ends at 201 MiB, which rounds up to the 2 MiB boundary at 202 MiB.
    EXPECT_EQ(ranges[1].first, 202 * MiB);
}

TEST_F(PlacementMachine, CyclicSetupRecordListEndsTheWalk) {
    page->header.setup_record_list = records_at;
    auto* record = reinterpret_cast<boot::setup_record*>(records);
    // Following next until it is zero would never come back, so this test passes by returning with
    // slots found.
    record->next = records_at; // points at itself
    record->kind = 1;
    record->length = 16;
    add_usable(16 * MiB, 1 * GiB);
    choose(16 * MiB, 32 * MiB);
    EXPECT_GT(boot::total_slots, 0u);
}

// Writes a setup record at `address` (mapping it) and returns its header.
boot::setup_record* place_record(uint64_t address, uint32_t kind, uint32_t length) {
    // Maps the header and payload together and leaves next alone; callers link the records through
    // the returned pointer.
    auto* record = reinterpret_cast<boot::setup_record*>(
        sim::physical_memory().map(address, sizeof(boot::setup_record) + length));
    record->kind = kind;
    record->length = length;
    return record;
}

boot::setup_record* place_indirect(uint64_t address, uint64_t named_at, uint64_t named_length) {
    // Only the record is mapped. The memory it names is not, since avoiding a range needs its
    // bounds and not its contents.
    boot::setup_record* record =
        place_record(address, static_cast<uint32_t>(boot::setup_record_kind::indirect),
                     sizeof(boot::indirect_setup_payload));
    auto* payload = reinterpret_cast<boot::indirect_setup_payload*>(record->payload);
    payload->kind = 1;
    payload->address = named_at;
    payload->length = named_length;
    return record;
}

TEST_F(PlacementMachine, ARecordLaterThanTheTwoHundredAndFiftySixthIsAvoided) {
    // The first 299 records are packed below 16 MiB, out of reach of any slot. Only the 300th, at
    // 200 MiB, can rule slots out, so a walk that gave up early would leave its memory open.
    constexpr uint64_t low_records = 0x100000, last_at = 200 * MiB;
    page->header.setup_record_list = low_records;
    for (uint64_t i = 0; i < 299; ++i)
        place_record(low_records + i * 0x20, 1, 0x10)->next =
            i + 1 < 299 ? low_records + (i + 1) * 0x20 : last_at;
    place_record(last_at, 1, 0x10);
    add_usable(16 * MiB, 1 * GiB);
    choose(16 * MiB, 8 * MiB);
    // Without slots the loop below would check nothing and pass.
    ASSERT_GT(boot::total_slots, 0u);
    for (auto [base, count] : stored_ranges())
        for (uint64_t k = 0; k < count; ++k) {
            // For the 8 MiB image, 192 MiB is still allowed because it ends exactly at the record;
            // 194 to 200 MiB must be missing.
            const uint64_t a = base + k * 2 * MiB;
            EXPECT_FALSE(a < last_at + 0x20 && a + 8 * MiB > last_at) << std::hex << a;
        }
}

// A record is avoided with its 16-byte header, wherever it meets a slot's 2 MiB boundary: a
// record that ends just below the boundary must keep the slot that starts there, and one whose
// header or payload crosses it by a few bytes must keep both neighbours off it.
TEST_F(PlacementMachine, SetupRecordsAreAvoidedWithTheirHeaders) {
    // The region used below is [100 MiB, 140 MiB), so the boundary at 120 MiB has room for whole
    // images on both sides.
    constexpr uint64_t boundary = 120 * MiB, image_size = 10 * MiB;
    const struct {
        const char* name;
        uint64_t at;
        uint32_t length;
    } cases[] = {
        {"a record ending just below a 2 MiB boundary", boundary - 0x18 - 1, 8},
        {"a header starting just below a 2 MiB boundary", boundary - 8, 0x20},
        {"a header crossing a 2 MiB boundary", boundary - 8, 0},
        {"a payload ending just past a 2 MiB boundary", boundary - 0x28, 0x30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Slots are added to the global table and records stay mapped, so each case needs a fresh
        // machine.
        SetUp();
        page->header.setup_record_list = c.at;
        place_record(c.at, 1, c.length);
        boot::collect_region_slots(100 * MiB, 40 * MiB, 16 * MiB, image_size);
        const uint64_t record_end = c.at + 16 + c.length;
        std::vector<uint64_t> slots;
        for (auto [base, count] : stored_ranges())
            for (uint64_t k = 0; k < count; ++k)
                slots.push_back(base + k * 2 * MiB);
        for (const uint64_t slot : slots)
            EXPECT_FALSE(slot < record_end && slot + image_size > c.at) << std::hex << slot;
        // Nothing more is given up than the record needs.
        const uint64_t first_after = (record_end + 2 * MiB - 1) & ~(2 * MiB - 1);
        EXPECT_NE(std::find(slots.begin(), slots.end(), first_after), slots.end());
        // The record starts in the 2 MiB block at 118 MiB, so the 10 MiB image at 108 MiB ends
        // where that block begins and must be kept.
        EXPECT_NE(std::find(slots.begin(), slots.end(), (c.at & ~(2 * MiB - 1)) - image_size),
                  slots.end());
    }
}

// Pieces that hold nothing but whole 1 GiB pages store no slot, so carving a region with more
// pieces than the table holds must go on past the pieces it could keep at first.
TEST_F(PlacementMachine, PiecesSetAsideAsOneGigPagesDoNotEndTheRegion) {
    // Region [2 GiB - 1 MiB, 520 GiB): indirect ranges leave pieces
    // [2(j + 1) GiB - 1 MiB, (2j + 3) GiB + 1 MiB), each one whole page and 1 MiB either side.
    constexpr uint64_t low_records = 0x100000, pieces = 259, reserved = 150;
    page->header.setup_record_list = low_records;
    // Record j names [(2j + 3) GiB + 1 MiB, (2j + 4) GiB - 1 MiB), the gap between two pieces. The
    // last one has next zero, which ends the list.
    for (uint64_t j = 0; j < pieces; ++j)
        place_indirect(low_records + j * 0x40, (2 * j + 3) * GiB + 1 * MiB, 1 * GiB - 2 * MiB)
            ->next = j + 1 < pieces ? low_records + (j + 1) * 0x40 : 0;
    boot::one_gig_pages_to_reserve = reserved;
    boot::collect_region_slots(2 * GiB - 1 * MiB, 518 * GiB + 1 * MiB, 16 * MiB, 2 * MiB);
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    // Pieces 0 to 149 each give up their whole page, and the 1 MiB left on either side cannot hold
    // the 2 MiB image. The table then takes the next 100 pieces, from 302 GiB on, with (1023 MiB
    // >> 21) + 1 = 512 slots each; the last nine find no room.
    for (uint64_t j = reserved; j < reserved + 100; ++j)
        expected.push_back({2 * (j + 1) * GiB, ((1 * GiB + 1 * MiB - 2 * MiB) >> 21) + 1});
    EXPECT_EQ(stored_ranges(), expected);
    EXPECT_EQ(boot::one_gig_pages_to_reserve, 0u);
}

TEST_F(PlacementMachine, TheHundredAndFirstPieceIsDropped) {
    // 101 pieces: avoided one-byte holes every 4 MiB are not possible with 8 entries, so use
    // separate regions instead.
    for (int i = 0; i < 120; ++i)
        add_usable(64 * MiB + uint64_t(i) * 8 * MiB, 4 * MiB);
    // The running image's range ends at 32 + 64 = 96 MiB and covers the first four regions. The
    // 116 left still overfill the table of 100, and each 4 MiB region gives two slots for a 2 MiB
    // image.
    choose(32 * MiB, 2 * MiB);
    EXPECT_EQ(boot::slot_range_count, 100u);
    EXPECT_EQ(boot::total_slots, 200u);
}

// Brute force: every 2 MiB-aligned address whose image fits in a usable region, above the
// minimum, below the limit and clear of every avoided item.
std::set<uint64_t> brute_force(const boot::boot_parameter_block& page, uint64_t minimum,
                               uint64_t size, const std::vector<boot::address_range>& items) {
    // A set, because random regions may overlap and an address reachable through two of them
    // counts once.
    std::set<uint64_t> slots;
    for (int i = 0; i < page.memory_map_count; ++i) {
        const auto& e = page.memory_map[i];
        if (e.region_kind != 1)
            continue;
        // A base that is off by 4 KiB moves up to the next 2 MiB boundary, and an image may end
        // exactly at the region's end.
        for (uint64_t a = (e.region_base + 2 * MiB - 1) & ~(2 * MiB - 1);
             a + size <= e.region_base + e.region_size; a += 2 * MiB) {
            // Reads the limit the choice took from the command line, so this function must run
            // after choose().
            if (a < minimum || a + size > boot::physical_placement_limit)
                continue;
            bool clear = true;
            // An item of length zero still rules out an image that holds its address strictly
            // inside, though not one that starts right on it.
            for (const auto& item : items)
                if (item.start < a + size && item.start + item.size > a)
                    clear = false;
            if (clear)
                slots.insert(a);
        }
    }
    return slots;
}

TEST_F(PlacementMachine, StoredSlotsEqualABruteForceEnumerationAndEveryChoiceIsValid) {
    for (int round = 0; round < 200; ++round) {
        SetUp();
        rng.seed(round); // SetUp seeds the same sequence every time
        std::uniform_int_distribution<uint64_t> mib(0, 1023);
        const int regions = 1 + int(rng() % 5);
        // Half of the regions start 4 KiB past a 2 MiB or 1 MiB boundary, to exercise the
        // rounding; regions may overlap.
        for (int i = 0; i < regions; ++i)
            add_usable(mib(rng) * MiB + (rng() % 2) * 4096, (1 + rng() % 300) * MiB);
        std::string line = "quiet";
        // The start may come out as 0M, and then the item acts as a limit rather than a range, as
        // in the 64M#0 row above. brute_force() follows through the limit it reads.
        if (rng() % 2)
            line +=
                " memmap=" + std::to_string(1 + rng() % 64) + "M#" + std::to_string(mib(rng)) + "M";
        if (rng() % 3 == 0)
            line += " mem=" + std::to_string(256 + rng() % 768) + "M";
        set_command_line(line.c_str());
        page->initrd_address_high = 0;
        page->header.initrd_address_low = uint32_t(mib(rng) * MiB);
        page->header.initrd_size_low = uint32_t((rng() % 32) * MiB);

        // Setup records inside the memory, some naming further ranges, linked in any order and
        // at times ending in a cycle.
        std::vector<boot::address_range> record_items;
        std::vector<uint64_t> record_addresses;
        if (rng() % 2) {
            std::set<uint64_t> used;
            // Candidates lie 64 KiB apart and a record is at most 16 + 4095 bytes long, so records
            // never overlap. The set drops repeated addresses, where a second record would
            // overwrite the first.
            for (int i = int(rng() % 48); i > 0; --i)
                if (const uint64_t at = 16 * MiB + (rng() % 16000) * 0x10000;
                    used.insert(at).second)
                    record_addresses.push_back(at);
            for (uint64_t at : record_addresses) {
                if (rng() % 3 == 0) {
                    const uint64_t named_at = mib(rng) * MiB + rng() % 4096;
                    // Empty ranges are wanted here as well, as both sides must treat them alike.
                    const uint64_t named_length = rng() % 4 == 0 ? 0 : (rng() % (32 * MiB));
                    place_indirect(at, named_at, named_length);
                    // An indirect record rules out two ranges, its own bytes and the memory it
                    // names.
                    record_items.push_back({at, 16 + sizeof(boot::indirect_setup_payload)});
                    record_items.push_back({named_at, named_length});
                } else {
                    const uint32_t length = uint32_t(rng() % 4096);
                    place_record(at, 1, length);
                    record_items.push_back({at, 16 + uint64_t{length}});
                }
            }
            // Links follow the order of drawing, not of address, so the walk cannot count on
            // ascending records.
            for (size_t i = 0; i + 1 < record_addresses.size(); ++i)
                reinterpret_cast<boot::setup_record*>(
                    sim::physical_memory().at(record_addresses[i], 16))
                    ->next = record_addresses[i + 1];
            // In about a quarter of these rounds the last record points back to one in the list,
            // possibly itself. The records before the cycle closes must all still be avoided.
            if (!record_addresses.empty() && rng() % 4 == 0)
                reinterpret_cast<boot::setup_record*>(
                    sim::physical_memory().at(record_addresses.back(), 16))
                    ->next = record_addresses[rng() % record_addresses.size()];
            page->header.setup_record_list = record_addresses.empty() ? 0 : record_addresses[0];
        }

        const uint64_t size = (2 + rng() % 40) * MiB;
        const uint64_t destination = 16 * MiB + (rng() % 8) * 2 * MiB;
        choose(destination, size);

        // Read after choose() has filled the table, so a round checks how regions are carved
        // around these entries, not whether the entries are right. The record ranges come from the
        // test itself.
        std::vector<boot::address_range> items(std::begin(boot::avoided_regions),
                                               std::end(boot::avoided_regions));
        items.insert(items.end(), record_items.begin(), record_items.end());
        const uint64_t minimum = destination; // below 512 MiB and 2 MiB-aligned here
        const auto expected = brute_force(*page, minimum, size, items);
        std::set<uint64_t> stored;
        for (auto [base, count] : stored_ranges())
            for (uint64_t k = 0; k < count; ++k)
                stored.insert(base + k * 2 * MiB);
        ASSERT_EQ(stored, expected) << "round " << round << " line " << line;
        // With no valid address the destination is kept, even though it may itself fail the
        // conditions.
        if (expected.empty()) {
            EXPECT_EQ(output, destination);
        } else {
            EXPECT_TRUE(expected.count(output)) << std::hex << output;
        }
        // The virtual address is drawn apart from the physical one and must hold its bounds even
        // in rounds without a physical slot: aligned, from 16 MiB up, with the image ending by 1
        // GiB.
        EXPECT_EQ(virtual_base % (2 * MiB), 0u);
        EXPECT_GE(virtual_base, 16 * MiB);
        EXPECT_LE(virtual_base + size, 1 * GiB);
        // The options are scanned during the choice, but the command line in memory must read the
        // same afterwards.
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(sim::physical_memory().at(command_line_at, 1))),
            line);
        // Whatever the choice allocated has been given back to the loader's heap.
        EXPECT_EQ(boot::loader_heap.outstanding, 0);
        EXPECT_TRUE(page->header.boot_load_flags & boot::load_flag_randomised);
    }
}

TEST_F(PlacementMachine, NokaslrKeepsBothValuesAndTheFlagClear) {
    add_usable(16 * MiB, 1 * GiB);
    set_command_line("root=/dev/sda nokaslr");
    // A destination of 48 MiB differs from the virtual start of 16 MiB, so the checks would notice
    // the two being mixed up.
    choose(48 * MiB, 32 * MiB);
    EXPECT_EQ(output, 48 * MiB);
    EXPECT_EQ(virtual_base, 16 * MiB);
    EXPECT_FALSE(page->header.boot_load_flags & boot::load_flag_randomised);
    EXPECT_NE(printed().find("KASLR disabled: 'nokaslr' on cmdline."), std::string::npos);
}

// The running loader's copy ends the boot loader's buffer, and the protocol heads count a
// required_memory_size below the loader's own size as that size: the range kept for the running
// image reaches the copy's end either way.
TEST_F(PlacementMachine, RequiredMemoryBelowTheLoadersSizeCountsAsThatSize) {
    const uint64_t loader_size = sim::loader_extent_stand_in.image_size;
    const struct {
        uint32_t required;
        uint64_t buffer;
    } cases[] = {{0x1000, loader_size},
                 {static_cast<uint32_t>(loader_size - 1), loader_size},
                 {static_cast<uint32_t>(loader_size), loader_size},
                 {0x4000000, 0x4000000}};
    add_usable(16 * MiB, 1 * GiB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        page->header.required_memory_size = c.required;
        choose(48 * MiB, 32 * MiB);
        // The start is the input address choose() passes, and the end is the destination plus the
        // buffer. Only this entry is checked, so the loop needs no new machine.
        EXPECT_EQ(boot::avoided_regions[0].start, 0x100000u);
        EXPECT_EQ(boot::avoided_regions[0].start + boot::avoided_regions[0].size,
                  48 * MiB + c.buffer);
    }
}

TEST_F(PlacementMachine, NoSlotPrintsBothWarningsInOrderAndKeepsTheDestination) {
    add_usable(0, 96 * MiB);
    // From the minimum of 64 MiB the image would end at 100 MiB, past the region's end at 96 MiB,
    // so no slot exists.
    choose(64 * MiB, 36 * MiB);
    EXPECT_EQ(output, 64 * MiB);
    const auto invalid = printed().find("Invalid physical address chosen!");
    const auto disabled = printed().find("Physical KASLR disabled: no suitable memory region!");
    ASSERT_NE(invalid, std::string::npos) << printed();
    ASSERT_NE(disabled, std::string::npos);
    EXPECT_LT(invalid, disabled);
    // The flag is set even so: it does not depend on a physical slot having been found.
    EXPECT_TRUE(page->header.boot_load_flags & boot::load_flag_randomised);
}

TEST_F(PlacementMachine, OptionScanRules) {
    struct row {
        const char* line;
        uint64_t limit;
        bool overflow;
        bool chosen; // a physical slot is chosen
    };
    constexpr uint64_t no_limit = 1ull << 46;
    // A bare -- ends the options, so the mem= after it is ignored, but --=x is an ordinary option.
    // In the memmap row the first option fills all four places and the fifth range, from
    // efi_fake_mem, overflows.
    const row rows[] = {
        {"mem=512M", 512 * MiB, false, true},
        {"mem=nopentium", no_limit, false, true},
        {"mem", no_limit, false, true},
        {"-- mem=512M", no_limit, false, true},
        {"--=x mem=512M", 512 * MiB, false, true},
        {"memmap=1M#16M,1M#32M,1M#48M,1M#64M efi_fake_mem=1M@80M:0x40000", no_limit, true, false},
        // A scan that ends before options or items it has not read knows nothing of the ranges
        // they name, so it makes no choice; one that ends with nothing left unread does.
        {"mem=0 mem=512M", no_limit, false, false},
        {"mem=0 memmap=64M$200M", no_limit, false, false},
        {"mem=0  ", no_limit, false, true},
        {"memmap=exactmap,64M$200M", no_limit, false, false},
        {"memmap=xyz,64M$200M", no_limit, false, false},
        {"memmap=64M$200M,exactmap", no_limit, false, true},
        {"memmap=exactmap memmap=64M$200M", no_limit, false, true},
    };
    for (const row& r : rows) {
        SetUp();
        add_usable(16 * MiB, 4 * GiB);
        set_command_line(r.line);
        choose(16 * MiB, 32 * MiB);
        SCOPED_TRACE(r.line);
        EXPECT_EQ(boot::physical_placement_limit, r.limit);
        EXPECT_EQ(boot::memmap_overflow, r.overflow);
        const bool disabled =
            printed().find("Physical KASLR disabled: no suitable memory region!") !=
            std::string::npos;
        EXPECT_EQ(disabled, !r.chosen);
        if (!r.chosen) {
            EXPECT_EQ(output, 16 * MiB);
            // No slots are collected at all, which differs from collecting some and rejecting the
            // pick.
            EXPECT_EQ(boot::total_slots, 0u);
        }
    }
}

TEST_F(PlacementMachine, HugePageOptions) {
    struct row {
        const char* line;
        // The region [16 MiB, 4 GiB + 16 MiB) holds three whole 1 GiB pages, at 1, 2 and 3 GiB, so
        // up to three can be set aside.
        uint64_t reserve_left; // after the walk of one 4 GiB region
        size_t repeat_warnings;
    };
    // A page count applies only when the latest size before it is 1G. In rows two and three a
    // count of 4 taken by mistake would leave 1; in row four 8 - 3 leaves 5, and the repeated size
    // warns once.
    const row rows[] = {
        {"hugepagesz=1G hugepages=1", 0, 0},
        {"hugepages=4 hugepagesz=1G", 0, 0},
        {"hugepagesz=1G hugepagesz=2M hugepages=4", 0, 0},
        {"hugepagesz=1G hugepagesz=1G hugepages=8", 5, 1},
        {"hugepagesz hugepages", 0, 0},
    };
    for (const row& r : rows) {
        SetUp();
        add_usable(16 * MiB, 4 * GiB);
        set_command_line(r.line);
        choose(16 * MiB, 32 * MiB);
        EXPECT_EQ(boot::one_gig_pages_to_reserve, r.reserve_left) << r.line;
        size_t warnings = 0;
        for (size_t at = 0; (at = printed().find("Repeatedly set hugeTLB page size of 1G!", at)) !=
                            std::string::npos;
             ++at)
            ++warnings;
        EXPECT_EQ(warnings, r.repeat_warnings) << r.line;
    }
}

// The memory descriptor layout of UEFI, 40 bytes, with pad keeping the 64-bit fields aligned.
// Lengths count 4 KiB pages, hence the shifts by 12 below.
struct efi_descriptor {
    uint32_t type, pad;
    uint64_t physical_start, virtual_start, pages, attribute;
};

TEST_F(PlacementMachine, EfiMapFiltersAndBrokenStrides) {
    const uint64_t map_at = 0xb0000;
    auto* map = reinterpret_cast<efi_descriptor*>(sim::physical_memory().map(map_at, 0x1000));
    map[0] = {7, 0, 64 * MiB, 0, (256 * MiB) >> 12, 0};                // conventional
    map[1] = {7, 0, 512 * MiB, 0, (256 * MiB) >> 12, 0x10000};         // mirrored
    map[2] = {7, 0, 1 * GiB, 0, (256 * MiB) >> 12, 0x10000 | 0x40000}; // mirrored, specific-purpose
    map[3] = {4, 0, 2 * GiB, 0, (256 * MiB) >> 12, 0x10000};           // not conventional
    std::memcpy(page->efi.firmware_loader_signature, "EL64", 4);
    page->efi.efi_memory_map_low = map_at;
    page->efi.efi_descriptor_size = sizeof(efi_descriptor);
    page->efi.efi_memory_map_size = 4 * sizeof(efi_descriptor);
    add_usable(16 * MiB, 4 * GiB); // the E820 table is not consulted
    // Once a mirrored descriptor exists, the plain one at 64 MiB gives no slots. The one at 512
    // MiB gives (256 - 32) / 2 + 1 = 113.
    choose(16 * MiB, 32 * MiB);
    // Only the mirrored conventional descriptor gets slots.
    EXPECT_EQ(stored_ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{512 * MiB, 113}}));

    // Neither stride can hold a descriptor, and a stride of 0 would never move on to the next one.
    // Such a map gives no slots, and the usable E820 region is not taken in its place.
    for (uint32_t stride : {0u, 8u}) {
        SetUp();
        std::memcpy(page->efi.firmware_loader_signature, "EL32", 4);
        page->efi.efi_memory_map_low = map_at;
        page->efi.efi_descriptor_size = stride;
        page->efi.efi_memory_map_size = 4 * sizeof(efi_descriptor);
        add_usable(16 * MiB, 4 * GiB);
        choose(16 * MiB, 32 * MiB);
        EXPECT_EQ(boot::total_slots, 0u) << stride;
        EXPECT_EQ(output, 16 * MiB);
        EXPECT_NE(printed().find("Physical KASLR disabled"), std::string::npos);
    }
}

// The boot loader names the EFI memory map on the boot-protocol roads; a map out of the
// processor's reach is never read (the simulated memory would fail the test) and gives no slot.
TEST_F(PlacementMachine, EfiMapOutOfReachGivesNoSlot) {
    // The second address lies 16 bytes below 2^36 and the four descriptors take 160 bytes, so with
    // a 36-bit reach only the map's tail is outside: testing the start alone would not do.
    for (const uint64_t map_at : {uint64_t{0x8000000000000000}, uint64_t{0xffffffff0}}) {
        SetUp();
        std::memcpy(page->efi.firmware_loader_signature, "EL64", 4);
        page->efi.efi_memory_map_low = static_cast<uint32_t>(map_at);
        page->efi.efi_memory_map_high = static_cast<uint32_t>(map_at >> 32);
        page->efi.efi_descriptor_size = sizeof(efi_descriptor);
        page->efi.efi_memory_map_size = 4 * sizeof(efi_descriptor);
        choose(16 * MiB, 32 * MiB);
        EXPECT_EQ(boot::total_slots, 0u) << map_at;
        EXPECT_EQ(output, 16 * MiB);
    }
}

TEST_F(PlacementMachine, WrappedRangesStillProtectTheirStart) {
    // An initrd whose size wraps past 2^64 must still keep the kernel out of its start.
    page->header.initrd_address_low = uint32_t(100 * MiB);
    // The size is 2^64 - 1, so start plus size wraps to one byte below 100 MiB. A plain comparison
    // with that end would leave memory from 100 MiB up open to the image.
    page->initrd_size_high = 0xffffffff;
    page->header.initrd_size_low = 0xffffffff;
    add_usable(16 * MiB, 1 * GiB);
    choose(16 * MiB, 32 * MiB);
    // The running image's range ends at 80 MiB, and the 20 MiB up to the initrd cannot hold a 32
    // MiB image, so no range is expected; one stored above the initrd's start fails here.
    for (auto [base, count] : stored_ranges())
        EXPECT_LE(base + (count - 1) * 2 * MiB + 32 * MiB, 100 * MiB) << std::hex << base;
}

TEST_F(PlacementMachine, ConfidentialBlobAndItsCpuidPageAreAvoided) {
    const uint64_t blob_at = 300 * MiB, cpuid_page_at = 400 * MiB;
    uint8_t* blob = sim::physical_memory().map(blob_at, 4096);
    // The blob starts with its signature, and carries the CPUID page's address at 0x18 and that
    // page's length at 0x20.
    std::memcpy(blob, "AMDE", 4);
    std::memcpy(blob + 0x18, &cpuid_page_at, 8);
    const uint32_t length = 4096;
    std::memcpy(blob + 0x20, &length, 4);
    page->header.setup_record_list = records_at;
    auto* link = reinterpret_cast<boot::setup_record*>(records);
    link->kind = static_cast<uint32_t>(boot::setup_record_kind::confidential_blob_link);
    // The link record's payload is just a 32-bit physical address, so the blob is reached in two
    // steps, and the CPUID page in a third.
    link->length = 4;
    const uint32_t blob32 = uint32_t(blob_at);
    std::memcpy(link->payload, &blob32, 4);
    add_usable(16 * MiB, 1 * GiB);
    choose(16 * MiB, 32 * MiB);
    for (auto [base, count] : stored_ranges())
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t a = base + k * 2 * MiB;
            // The first 40 bytes of the blob are checked. For the 32 MiB image this rules out
            // starts from 270 to 300 MiB, and the CPUID page rules out 370 to 400 MiB.
            EXPECT_FALSE(a < blob_at + 40 && a + 32 * MiB > blob_at) << std::hex << a;
            EXPECT_FALSE(a < cpuid_page_at + 4096 && a + 32 * MiB > cpuid_page_at) << std::hex << a;
        }
}

} // namespace
