// The disk probe with its options, and the layout of its entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/bios.h"
#include "boot/setup/disk_info.h"
#include "tests/sim/sim_physical_memory.h"
#include "tests/unit/boot/setup/scripted_bios.h"
#include "tests/unit/serial_capture.h"

namespace {

using boot::setup::bios_registers;
using boot::setup::flag_carry;

// Runs gather_disk_information against a scripted interrupt 13h. A test puts the command line into
// simulated physical memory, points the page and active_boot_parameters at it, writes the disk
// count to this address and installs a disk_script as the handler. The results are read back from
// the page's entries and signatures and from the serial text. All of this must be in place before
// the call, and the global pointer is cleared afterwards because the page is a local variable.
constexpr uint32_t hard_disk_count_address = 0x475;
constexpr uint64_t line_at = 0x20000;

// Disks 0x80 upwards: each has extensions (version 3.0), 1023 cylinders, 16 heads, 63 sectors,
// and a boot sector whose signature is 0x5170000 + its number; some may lack either.
struct disk_script {
    // Sets both the count byte in low memory and the range the handler answers: 2 means disks 0x80
    // and 0x81.
    uint8_t disks;
    // 0 stands for no such disk here and in `unreadable`, since disk numbers start at 0x80.
    uint8_t without_extensions = 0; // this disk number answers function 41h with a carry
    uint8_t unreadable = 0;         // this disk number fails the sector read
    // Counts refused calls too, so 0 proves that the BIOS was not asked at all.
    int calls = 0;

    // The returned function holds `this`, so the script must stay alive and in place for as long
    // as the handler may be called.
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
                // The extension check passes 0x55aa in BX and expects the two bytes swapped in the
                // answer.
                EXPECT_EQ(r.ebx & 0xffff, 0x55aau);
                if (device == without_extensions) {
                    r.eflags |= flag_carry;
                    return;
                }
                r.ebx = 0xaa55;
                // AH carries the version, 0x30, which EntryLayoutHoldsTheBiosAnswers finds in byte
                // 1 of the entry.
                r.eax = 0x3000;
                r.ecx = 0x0007;
                return;
            case 0x08:                      // cylinder 1023: CH = 0xff, CL bits 6-7 = 3
                r.ecx = 0xff00 | 0xc0 | 63; // sectors per track 63
                r.edx = 0x0f00 | 1;         // head 15, one drive
                return;
            case 0x48: {
                // The caller must store the buffer's size in its first word before the call. Those
                // 74 bytes follow 8 bytes of other fields, which makes an entry 82 bytes long.
                uint8_t* buffer = sim::buffer<uint8_t>(r.esi);
                uint16_t size;
                std::memcpy(&size, buffer, sizeof size);
                EXPECT_EQ(size, 74);
                // Byte 2 of the parameters lands at byte 10 of the entry, as the parameters start
                // at byte 8.
                buffer[2] = device; // a recognisable byte of the parameters
                return;
            }
            case 0x02: {
                // AL asks for one sector; CX = 1 on the next line means cylinder 0, sector 1, the
                // boot sector.
                EXPECT_EQ(r.eax & 0xff, 1u);
                EXPECT_EQ(r.ecx & 0xffff, 1u);
                if (device == unreadable) {
                    r.eflags |= flag_carry;
                    return;
                }
                // The disk number shows in the signature, so a wrong order or a skipped disk is
                // visible: disk 0x81 gives 0x5170081.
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

// Entries and signatures are expected separately, because a disk can supply one without the other.
struct disk_case {
    const char* name;
    std::string line;
    disk_script script;
    uint8_t entries;
    std::vector<uint32_t> signatures;
    bool message;
};

// The two limits differ: 20 disks fill 6 entries but give 16 signatures. A disk without extensions
// loses only its entry, and one with an unreadable boot sector loses only its signature. The
// signatures that remain close up, so with disk 0x80 unreadable the first one is 0x5170081.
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
        // The added terminator becomes part of the size, so the copy below ends the command line
        // even when it is empty.
        const std::string line = c.line + '\0';
        std::memcpy(sim::physical_memory().map(line_at, line.size()), line.data(), line.size());
        boot::boot_parameter_block page{};
        page.header.command_line_address_low = line_at;
        boot::active_boot_parameters = &page;
        sim::bios().far_memory[hard_disk_count_address] = c.script.disks;
        sim::bios().handlers[0x13] = c.script.handler();

        boot::setup::gather_disk_information(page);

        EXPECT_EQ(page.edd_entry_count, c.entries) << c.name;
        // Must stop the test on a mismatch, as the loop below indexes the page by the expected
        // count.
        ASSERT_EQ(page.mbr_signature_count, c.signatures.size()) << c.name;
        for (size_t i = 0; i < c.signatures.size(); ++i) {
            uint32_t signature;
            std::memcpy(&signature, page.boot_disk_signatures + 4 * i, sizeof signature);
            EXPECT_EQ(signature, c.signatures[i]) << c.name << " signature " << i;
        }
        // "quiet" drops the message but not the probe: its case still expects an entry and a
        // signature.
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
    // Disk 0x80 lacks extensions, so the test also shows that entries are packed from the front
    // and not placed by disk number.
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
    // Offset 82 is where a second entry's device byte would be, and a device number is never 0
    // here.
    EXPECT_EQ(page.disk_information[82], 0);   // no second entry
    boot::active_boot_parameters = nullptr;
}

} // namespace
