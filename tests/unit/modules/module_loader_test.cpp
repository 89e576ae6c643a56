// The simulated kernel's module loader refuses every file the host would: missing or wrong
// signatures, another kernel's version magic or checksums, symbol versions that do not match
// the imports, relocations outside the kernel code model, and ELF fields beyond the data.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/sim/kernel/module_files.h"
#include "tests/sim/kernel/module_loader.h"
#include "tests/sim/kernel/module_signature_check.h"
#include "tools/elf64.h"
#include "tools/module_finisher/module_signing.h"

namespace {

using simkernel::load_result;

// Returns a fresh copy of the signed file, which the tests may alter freely.
std::vector<uint8_t> dummy_file() {
    return simkernel::read_module_file(simkernel::module_path("dummy"));
}

// The ELF data of a signed module file.
std::vector<uint8_t> content_of(const std::vector<uint8_t>& file) {
    const size_t size =
        simkernel::check_module_signature(file, simkernel::build_certificate()).content_size;
    return {file.begin(), file.begin() + static_cast<long>(size)};
}

// Signs with the key that belongs to the certificate given to the loader. With any other key the
// patched files would be turned away at the signature, before the check under test is reached.
std::vector<uint8_t> signed_with_build_key(const std::vector<uint8_t>& content) {
    return finisher::append_signature(content,
                                      finisher::cms_signature(content, MODULE_SIGNING_KEY_FILE));
}

// The file offset of the n-th relocation of a section's relocation table.
uint64_t relocation_at(const std::vector<uint8_t>& content, const std::string& section, size_t n) {
    const tools::elf64_file elf(content);
    // A relocation is 24 bytes: offset at 0, symbol and type at 8, addend at 16. Callers add these
    // to the result, so entry 1's addend is at 24 + 16 = 40 from the table's start. The section
    // must have a relocation table.
    return elf.find_section(".rela" + section)->offset + 24 * n;
}

uint64_t section_at(const std::vector<uint8_t>& content, const std::string& section) {
    const tools::elf64_file elf(content);
    return elf.find_section(section)->offset;
}

class module_loader_test : public ::testing::Test {
  protected:
    // Unloads after a success, so that a later load in the same test is not refused as a
    // duplicate. Callers look only at the error and message afterwards, not at the module.
    load_result load(const std::vector<uint8_t>& file) {
        const load_result result = loader.load(file);
        if (result.error == 0)
            loader.unload(result.module->name);
        return result;
    }

    simkernel::kernel host;
    // Declared after host because it is built with it; members are also destroyed in reverse
    // order, so the loader goes first.
    simkernel::module_loader loader{host, simkernel::build_certificate()};
};

TEST_F(module_loader_test, refuses_files_without_a_valid_signature) {
    const std::vector<uint8_t> file = dummy_file();
    const std::vector<uint8_t> content = content_of(file);
    std::vector<uint8_t> altered = file;
    // Flipping a bit guarantees a change, whatever the byte was.
    altered[0x100] ^= 1;
    std::vector<uint8_t> other_identifier = file;
    // The descriptor starts 40 bytes before the end; its byte 2 is the signature type, normally 2.
    other_identifier[file.size() - 40 + 2] = 1;
    std::vector<uint8_t> overlong = file;
    // Byte 8 is the highest byte of the big-endian signature length, which becomes at least
    // 0x7f000000, about 2.1 billion bytes.
    overlong[file.size() - 40 + 8] = 0x7f;
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        // Negative errno values as the kernel returns them: -126 is ENOKEY, -129 EKEYREJECTED and
        // -74 EBADMSG.
        int error;
        const char* message;
    } cases[] = {
        {"unsigned", content, -126, "module has no signature"},
        {"a content byte changed", altered, -129, "module signature rejected"},
        {"not PKCS#7", other_identifier, -74, "malformed module signature descriptor"},
        {"signature longer than the file", overlong, -74, "malformed module signature descriptor"},
        {"empty", {}, -126, "module has no signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const load_result result = load(c.file);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
    }
    // The unaltered file still loads after the refusals, so the errors above stem from the changes
    // and leave the loader usable.
    EXPECT_EQ(load(file).error, 0);
}

TEST_F(module_loader_test, refuses_another_kernels_build) {
    const std::vector<uint8_t> file = dummy_file();
    const struct {
        const char* what;
        // Run one after another on the same host. Nothing here puts a checksum back, so the order
        // of the cases is part of the test.
        std::function<void()> change;
        std::string message;
    } cases[] = {
        {"version magic", [&] { host.set_vermagic("2.0.0-other SMP preempt mod_unload "); },
         "version magic '1.0.0-quarn SMP preempt mod_unload modversions ' should be "
         "'2.0.0-other SMP preempt mod_unload '"},
        {"a symbol checksum", [&] { host.set_checksum("consume_skb", 1); },
         "disagrees about version of symbol consume_skb"},
        {"the module layout", [&] { host.set_checksum("module_layout", 1); },
         "disagrees about version of symbol module_layout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the matching version magic first; otherwise the first case's value would stay
        // in force and the checksum cases could fail for the wrong reason.
        simkernel::kernel::current().set_vermagic(std::string(MODULE_KERNEL_RELEASE) +
                                                  " SMP preempt mod_unload modversions ");
        c.change();
        const load_result result = load(file);
        EXPECT_EQ(result.error, -8);
        EXPECT_EQ(result.message, c.message);
        // A refused module must not have registered anything.
        EXPECT_TRUE(host.devices.empty());
    }
}

// A content change, re-signed with the build key so that only the change is judged.
using patch = std::function<void(std::vector<uint8_t>&)>;

void set_relocation_type(std::vector<uint8_t>& content, const std::string& section, uint32_t type) {
    // The type is the low half of the 8-byte field at 8. Writing 4 bytes leaves the symbol index
    // in the upper half as it was.
    std::memcpy(content.data() + relocation_at(content, section, 0) + 8, &type, 4);
}

TEST_F(module_loader_test, refuses_structural_faults) {
    const struct {
        const char* what;
        // Edits the content in place without changing its size, so the remaining offsets stay
        // valid.
        patch change;
        std::string message;
    } cases[] = {
        {"32-bit zero-extended relocation", [](auto& c) { set_relocation_type(c, ".text", 10); },
         "relocation type 10 in .text is not allowed by the kernel code model"},
        {"GOT-relative relocation", [](auto& c) { set_relocation_type(c, ".init.text", 9); },
         "relocation type 9 in .init.text is not allowed by the kernel code model"},
        {"relocation beyond its section",
         [](auto& c) {
             // 1,048,576, written as the relocation's own offset and far past the end of .text.
             const uint64_t far = 1 << 20;
             std::memcpy(c.data() + relocation_at(c, ".text", 0), &far, 8);
         },
         "malformed module: a relocation lies outside .text"},
        {"section headers beyond the data",
         [](auto& c) {
             // 1024 headers of 64 bytes would take 65,536 bytes, while the real table already ends
             // where the ELF data ends.
             const uint16_t many = 0x400;
             std::memcpy(c.data() + 0x3c, &many, 2);
         },
         "malformed module: the section header table lies beyond the end of the ELF data"},
        {"a renamed symbol version",
         [](auto& c) {
             const tools::elf64_file elf(c);
             const std::vector<uint8_t> versions =
                 elf.section_bytes(*elf.find_section("__versions"));
             // Walks the 64-byte entries, skipping the 8-byte checksum, and turns the name into
             // "Consume_skb". The import of consume_skb then finds no entry.
             for (size_t at = 0; at < versions.size(); at += 64)
                 if (std::strcmp(reinterpret_cast<const char*>(versions.data() + at + 8),
                                 "consume_skb") == 0)
                     c[section_at(c, "__versions") + at + 8] = 'C';
         },
         "no symbol version for consume_skb"},
        {"a return site that is no thunk jump",
         [](auto& c) {
             int64_t addend;
             const uint64_t field = relocation_at(c, ".return_sites", 0) + 16;
             std::memcpy(&addend, c.data() + field, 8);
             // Moves the site to the byte before the jump, so the place it names no longer starts
             // a jump instruction.
             addend -= 1;
             std::memcpy(c.data() + field, &addend, 8);
         },
         "a return site does not jump to the return thunk"},
        {"a call-site record that names no traced call",
         [](auto& c) {
             int64_t addend;
             const uint64_t field = relocation_at(c, "__mcount_loc", 1) + 16;
             std::memcpy(&addend, c.data() + field, 8);
             // A near call is 5 bytes long, so the record now names the instruction after the
             // traced call.
             addend += 5;
             std::memcpy(c.data() + field, &addend, 8);
         },
         "a traced call site does not call the entry-tracing hook"},
        {"another name in the identity record",
         [](auto& c) { c[section_at(c, ".gnu.linkonce.this_module") + 0x18] = 'D'; },
         "module identity record names Dummy, .modinfo names dummy"},
    };
    const std::vector<uint8_t> content = content_of(dummy_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case patches its own copy, so faults do not add up.
        std::vector<uint8_t> changed = content;
        c.change(changed);
        const load_result result = load(signed_with_build_key(changed));
        EXPECT_EQ(result.error, -8);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(host.devices.empty());
    }
}

TEST_F(module_loader_test, retires_the_init_sections_and_refuses_a_second_load) {
    // Calls the loader directly, as the fixture's helper would unload the module before its state
    // can be examined.
    const load_result first = loader.load(dummy_file());
    ASSERT_EQ(first.error, 0);
    ASSERT_TRUE(first.module->init_retired);
    const auto start = reinterpret_cast<uintptr_t>(first.module->init->base());
    std::ifstream maps("/proc/self/maps");
    std::string permissions;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        fields >> range;
        // Lines begin with "start-end" in hexadecimal, followed by the permissions. Only a mapping
        // that starts exactly at the init base matches; if there is none, the text stays empty and
        // the check below fails.
        if (std::stoull(range.substr(0, range.find('-')), nullptr, 16) == start)
            fields >> permissions;
    }
    // Still mapped but neither readable, writable nor executable, so a leftover pointer into the
    // init code faults at once.
    EXPECT_EQ(permissions, "---p");

    const load_result second = loader.load(dummy_file());
    EXPECT_EQ(second.error, -17);
    EXPECT_EQ(second.message, "module dummy is already loaded");
    loader.unload("dummy");
}

TEST_F(module_loader_test, ignores_unknown_parameters_with_a_message) {
    ASSERT_EQ(loader.load(dummy_file(), "numdummies=2 speed=9").error, 0);
    // The known parameter still takes effect beside the unknown one: numdummies=2 gives two
    // devices.
    EXPECT_EQ(host.registered_devices().size(), 2u);
    EXPECT_EQ(loader.messages().back(), "dummy: unknown parameter 'speed' ignored");
}

} // namespace
