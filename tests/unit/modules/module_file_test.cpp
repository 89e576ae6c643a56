// The module files of this build as the host's loader and independent tools read them:
// trailer and signature, section order, .modinfo, notes, identity record, symbol bindings,
// __versions, and the rules behind the code-site and unwind tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "modules/host/module_record.h"
#include "modules/host/unwind_entry.h"
#include "tests/sim/kernel/module_files.h"
#include "tests/sim/kernel/module_signature_check.h"
#include "tools/elf64.h"
#include "tools/module_finisher/export_table.h"

namespace {

// Expected values for one module, compared exactly, so adding or removing a function in a module
// means updating its row. Sections leaves out the .rela tables and the three closing tables, and
// modinfo leaves out the vermagic text; the tests add or check those themselves.
struct module_expectation {
    const char* name;
    std::vector<std::string> sections;
    std::vector<std::string> modinfo;
    size_t traced_functions;
    size_t return_sites;
    // Counts the end markers too, so it is larger than the number of functions.
    size_t unwind_entries;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const module_expectation& e, std::ostream* out) {
    *out << e.name;
}

const char* const release = MODULE_KERNEL_RELEASE;

// A module file split into its three parts: ELF data, then signature, then a 40-byte trailer. So
// elf_size + signature_size + 40 equals bytes.size(), and elf is parsed from the first part alone.
struct module_file {
    std::vector<uint8_t> bytes;
    size_t elf_size = 0;
    size_t signature_size = 0;
    std::unique_ptr<tools::elf64_file> elf;
};

// Reads and splits a module, throwing when the signature check fails. The throw comes before the
// sizes are used, because content_size is only relied on after a successful check.
module_file open_module(const std::string& name) {
    module_file file;
    file.bytes = simkernel::read_module_file(simkernel::module_path(name));
    const simkernel::signature_check signature =
        simkernel::check_module_signature(file.bytes, simkernel::build_certificate());
    if (signature.error)
        throw std::runtime_error(name + ": " + signature.message);
    file.elf_size = signature.content_size;
    // The 40 bytes are the 12-byte signature descriptor and the 28-byte magic text that ends the
    // file.
    file.signature_size = file.bytes.size() - 40 - file.elf_size;
    file.elf = std::make_unique<tools::elf64_file>(
        std::vector<uint8_t>(file.bytes.begin(), file.bytes.begin() + file.elf_size), name);
    return file;
}

// Runs a shell command and returns stdout and stderr together, so that tool diagnostics show up in
// the text the tests search. The pipe is read to its end before pclose, which waits for the
// command. The status is the wait status: 0 means the command exited with 0.
std::string run(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

// Splits zero-terminated texts laid end to end; the last one must be terminated as well. The bytes
// "a\0bc\0" give "a" at 0 and "bc" at 2, and the loop stops at 5. A second zero in a row yields an
// empty text, so padding between texts would show up as a mismatch.
std::vector<std::string> texts_of(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> texts;
    for (size_t at = 0; at < bytes.size();) {
        const std::string text(reinterpret_cast<const char*>(bytes.data()) + at);
        texts.push_back(text);
        at += text.size() + 1;
    }
    return texts;
}

// Opens the module afresh for each test. The lookups throw when something required is absent,
// which fails the test with a name instead of following a null pointer.
class module_file_test : public ::testing::TestWithParam<module_expectation> {
  protected:
    void SetUp() override { file = open_module(GetParam().name); }
    const tools::elf64_file& elf() const { return *file.elf; }
    // Returns a reference to the section header held by the ELF object, not a copy; the .modinfo
    // test subtracts the start of the section list from its address to get the section index.
    const tools::elf_section& section(const std::string& name) const {
        const tools::elf_section* s = elf().find_section(name);
        if (!s)
            throw std::runtime_error("no section " + name);
        return *s;
    }
    // A section without relocations gives an empty list rather than an error, so callers compare
    // sizes before they rely on the entries.
    std::vector<tools::elf_relocation> relocations_of(const std::string& name) const {
        const tools::elf_section* rela = elf().find_section(".rela" + name);
        return rela ? elf().relocations(*rela) : std::vector<tools::elf_relocation>{};
    }
    const std::string& symbol_name(const tools::elf_relocation& r) const {
        return elf().symbols().at(r.symbol_index).name;
    }
    // The section and offset a relocation of a table entry refers to.
    std::pair<uint16_t, int64_t> target_of(const tools::elf_relocation& r) const {
        const tools::elf_symbol& s = elf().symbols().at(r.symbol_index);
        // Adding value and addend makes equal places compare equal however they are written: a
        // section symbol with addend 0x40 and a function symbol of value 0x40 with addend 0 both
        // give offset 0x40. No correction is made for PC-relative operands.
        return {s.section_index, static_cast<int64_t>(s.value) + r.addend};
    }
    // Relocations in executable sections against `symbol`, as (section, field offset).
    std::set<std::pair<uint16_t, int64_t>> code_references_to(const std::string& symbol) const {
        std::set<std::pair<uint16_t, int64_t>> found;
        const auto& sections = elf().sections();
        for (const tools::elf_section& rela : sections) {
            // The info field of a relocation section is the index of the section it patches. Only
            // executable ones count, since a table such as .static_call_sites may name the same
            // symbol without being a call.
            if (rela.type != tools::elf_section_rela ||
                !(sections[rela.info].flags & tools::elf_section_flag_exec))
                continue;
            for (const auto& r : elf().relocations(rela))
                if (symbol_name(r) == symbol)
                    found.insert({static_cast<uint16_t>(rela.info), int64_t(r.offset)});
        }
        return found;
    }

    // Filled by SetUp; the accessors above must not be used before that.
    module_file file;
};

TEST_P(module_file_test, signature_trailer_closes_the_file) {
    const std::string magic = "~Module signature appended~\n";
    ASSERT_GT(file.bytes.size(), 40u);
    EXPECT_EQ(std::string(file.bytes.end() - 28, file.bytes.end()), magic);
    // Only the first 8 of the descriptor's 12 bytes are compared. The third byte, 2, marks a
    // PKCS#7 signature; the last four bytes hold the signature length, which depends on the key.
    const std::vector<uint8_t> descriptor(file.bytes.end() - 40, file.bytes.end() - 32);
    EXPECT_EQ(descriptor, (std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0, 0}));
    // The ELF data ends with the section header table.
    uint64_t header_table;
    uint16_t headers;
    // Offsets 0x28 and 0x3c of the ELF64 header hold the file offset of the section header table
    // and its entry count; an entry takes 64 bytes. A gap or extra data before the signature would
    // break the equality.
    std::memcpy(&header_table, file.bytes.data() + 0x28, 8);
    std::memcpy(&headers, file.bytes.data() + 0x3c, 2);
    EXPECT_EQ(header_table + headers * 64u, file.elf_size);
    // The size is fixed only for a generated key; a supplied key may have another length or issuer
    // name.
    if (std::string(MODULE_SIGNING_KEY_GENERATED) == "1") {
        EXPECT_EQ(file.signature_size, 681u); // 4096-bit RSA, issuer named by its common name
    }
}

TEST_P(module_file_test, openssl_accepts_the_signature_over_the_content) {
    // The module name is part of the path, so the runs for the two modules do not overwrite each
    // other's files.
    const std::string base = ::testing::TempDir() + GetParam().name;
    tools::write_file(base + ".content",
                      std::vector<uint8_t>(file.bytes.begin(), file.bytes.begin() + file.elf_size));
    tools::write_file(base + ".p7s", std::vector<uint8_t>(file.bytes.begin() + file.elf_size,
                                                          file.bytes.begin() + file.elf_size +
                                                              file.signature_size));
    int status = 0;
    // The signature is detached, so the content is passed separately, and -binary keeps openssl
    // from converting line endings. The signer's certificate comes from the key file (-certfile
    // with -nointern), and -noverify skips the chain check, leaving the signature itself to be
    // judged.
    const std::string output =
        run("openssl cms -verify -binary -inform DER -in " + base + ".p7s -content " + base +
                ".content -certfile " + MODULE_SIGNING_KEY_FILE + " -nointern -noverify -out " +
                base + ".verified",
            status);
    EXPECT_EQ(status, 0) << output;
    const std::string dump =
        run("openssl cms -cmsout -print -inform DER -in " + base + ".p7s", status);
    EXPECT_NE(dump.find("issuer: CN=Build time autogenerated kernel key"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("algorithm: sha256"), std::string::npos);
    EXPECT_NE(dump.find("rsaEncryption"), std::string::npos);
    EXPECT_NE(dump.find("eContent: <ABSENT>"), std::string::npos); // detached
}

TEST_P(module_file_test, sections_come_in_the_host_order_each_followed_by_its_relocations) {
    std::vector<std::string> names;
    const auto& sections = elf().sections();
    // Entry 0 is the null section header that ELF requires.
    for (size_t i = 1; i < sections.size(); ++i) {
        if (sections[i].type == tools::elf_section_rela) {
            // A relocation table must name the section directly before it, both by index and by
            // name. Its own name then stays out of the list compared below.
            EXPECT_EQ(sections[i].info, i - 1) << sections[i].name;
            EXPECT_EQ(sections[i].name, ".rela" + sections[i - 1].name);
            continue;
        }
        names.push_back(sections[i].name);
    }
    std::vector<std::string> expected = GetParam().sections;
    expected.insert(expected.end(), {".symtab", ".strtab", ".shstrtab"});
    EXPECT_EQ(names, expected);
    EXPECT_EQ(section(".bss").size, 0u);
    EXPECT_EQ(section(".note.GNU-stack").size, 0u);
    // One 8-byte pointer each in .init.data and .exit.data; the entry symbol test checks what they
    // refer to.
    EXPECT_EQ(section(".init.data").size, 8u);
    EXPECT_EQ(section(".exit.data").size, 8u);
}

TEST_P(module_file_test, readelf_reads_the_same_sections) {
    int status = 0;
    const std::string all = run(
        std::string(MODULE_READELF) + " -a -W " + simkernel::module_path(GetParam().name), status);
    EXPECT_EQ(status, 0);
    // The exit status alone is not relied on: readelf's complaints go to stderr, which run()
    // merges into this text.
    EXPECT_EQ(all.find("Error"), std::string::npos) << all;
    EXPECT_EQ(all.find("Warning"), std::string::npos) << all;
    const std::string headers = run(
        std::string(MODULE_READELF) + " -S -W " + simkernel::module_path(GetParam().name), status);
    std::vector<std::string> listed;
    // Captures the word after the bracketed index, as in "[ 3] .text". The null section has no
    // name, so its row yields the type word NULL, which is dropped below just as index 0 is
    // skipped in our own list.
    const std::regex row(R"(\[\s*\d+\]\s+(\S+))");
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row) && m[1] != "NULL")
            listed.push_back(m[1]);
    }
    std::vector<std::string> ours;
    for (size_t i = 1; i < elf().sections().size(); ++i)
        ours.push_back(elf().sections()[i].name);
    EXPECT_EQ(listed, ours);
}

TEST_P(module_file_test, modinfo_holds_the_texts_in_order_each_under_a_unique_id) {
    std::vector<std::string> expected = GetParam().modinfo;
    // The vermagic text comes last, and its trailing space is part of it.
    expected.push_back(std::string("vermagic=") + release + " SMP preempt mod_unload modversions ");
    EXPECT_EQ(texts_of(elf().section_bytes(section(".modinfo"))), expected);
    // The header's position in the section list is its section index, the number symbols use to
    // say where they live.
    const uint16_t modinfo = static_cast<uint16_t>(&section(".modinfo") - elf().sections().data());
    size_t ids = 0;
    for (const tools::elf_symbol& s : elf().symbols())
        if (s.section_index == modinfo) {
            // Any symbol in .modinfo has to fit the pattern, and their number must equal the
            // number of texts, so a text without its own symbol is noticed.
            EXPECT_TRUE(std::regex_match(s.name, std::regex("__UNIQUE_ID_[a-z]+[0-9]+"))) << s.name;
            ++ids;
        }
    EXPECT_EQ(ids, expected.size());
}

TEST_P(module_file_test, notes_carry_the_build_id_and_the_kernel_release) {
    const std::vector<uint8_t> id = elf().section_bytes(section(".note.gnu.build-id"));
    // A 12-byte note header, the 4-byte name "GNU" with its zero, and a 20-byte id.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.begin() + 16),
              (std::vector<uint8_t>{4, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0}));
    // The id differs from build to build, so the test only demands that it was filled in.
    EXPECT_NE(std::vector<uint8_t>(id.begin() + 16, id.end()), std::vector<uint8_t>(20, 0));

    const std::vector<uint8_t> notes = elf().section_bytes(section(".note.Quarn"));
    // Note headers are three little-endian words: name size, descriptor size and type. The name
    // "Quarn" counts 6 with its zero and is padded to 8; the first note's 4-byte descriptor is
    // zero, which makes the 12 bytes of the next line.
    std::vector<uint8_t> expected = {6, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0};
    expected.insert(expected.end(), {'Q', 'u', 'a', 'r', 'n', 0, 0, 0, 0, 0, 0, 0});
    const std::string text = release;
    // The size includes the closing zero and must fit in one byte, because the other three bytes
    // of that word are written as zeros. For "1.0.0-quarn" it is 12.
    const uint8_t length = static_cast<uint8_t>(text.size() + 1);
    expected.insert(expected.end(), {6, 0, 0, 0, length, 0, 0, 0, 0, 1, 0, 0});
    expected.insert(expected.end(), {'Q', 'u', 'a', 'r', 'n', 0, 0, 0});
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0);
    // Notes are padded to 4 bytes. With a 12-byte release text the total is 24 + 32 = 56, so
    // nothing is added; a text one character longer would need three zeros.
    while (expected.size() % 4)
        expected.push_back(0);
    EXPECT_EQ(notes, expected);
}

TEST_P(module_file_test, identity_record_names_the_module_and_its_routines) {
    const tools::elf_section& record = section(".gnu.linkonce.this_module");
    // Must hold before the name at 0x18 is read from the bytes.
    ASSERT_EQ(record.size, sizeof(module_record));
    const std::vector<uint8_t> bytes = elf().section_bytes(record);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data() + 0x18), GetParam().name);
    std::map<uint64_t, std::string> fields;
    for (const auto& r : relocations_of(".gnu.linkonce.this_module")) {
        EXPECT_EQ(r.type, 1u); // 64-bit absolute
        EXPECT_EQ(r.addend, 0);
        fields[r.offset] = symbol_name(r);
    }
    // The whole map is compared, so a relocation at any other offset of the record fails as well.
    EXPECT_EQ(fields,
              (std::map<uint64_t, std::string>{{0x140, "init_module"}, {0x368, "cleanup_module"}}));
}

TEST_P(module_file_test, only_the_entry_symbols_are_global) {
    std::set<std::string> global_defined;
    std::set<std::string> keep_alive;
    for (const tools::elf_symbol& s : elf().symbols()) {
        // The upper four bits of info are the binding, 0 being local; section index 0 marks an
        // import, which is global but not defined here.
        if ((s.info >> 4) != 0 && s.section_index != 0)
            global_defined.insert(s.name);
        // A prefix test. The trailing number is a counter that shifts with unrelated changes to
        // the source, so it is cut off before comparing.
        if (s.name.rfind("__UNIQUE_ID___addressable_", 0) == 0)
            keep_alive.insert(std::regex_replace(s.name, std::regex("[0-9]+$"), ""));
    }
    EXPECT_EQ(global_defined,
              (std::set<std::string>{"init_module", "cleanup_module", "__this_module"}));
    EXPECT_EQ(keep_alive, (std::set<std::string>{"__UNIQUE_ID___addressable_init_module",
                                                 "__UNIQUE_ID___addressable_cleanup_module"}));
    EXPECT_EQ(relocations_of(".init.data").size(), 1u);
    EXPECT_EQ(symbol_name(relocations_of(".init.data").at(0)), "init_module");
    EXPECT_EQ(symbol_name(relocations_of(".exit.data").at(0)), "cleanup_module");
}

TEST_P(module_file_test, versions_cover_exactly_the_undefined_symbols_then_module_layout) {
    const finisher::export_table exports = finisher::load_export_table(MODULE_EXPORT_TABLE);
    std::vector<std::string> undefined;
    // Collected in symbol table order, because the version table is compared as a sequence and not
    // as a set. The module_layout entry has no symbol to stand for it and is added last.
    for (size_t i = 1; i < elf().symbols().size(); ++i) {
        const tools::elf_symbol& s = elf().symbols()[i];
        if (s.section_index == 0 && !s.name.empty())
            undefined.push_back(s.name);
    }
    undefined.push_back("module_layout");
    const std::vector<uint8_t> versions = elf().section_bytes(section("__versions"));
    // An entry is 64 bytes: an 8-byte checksum followed by the zero-terminated name in the
    // remaining 56.
    ASSERT_EQ(versions.size() % 64, 0u);
    std::vector<std::string> listed;
    for (size_t at = 0; at < versions.size(); at += 64) {
        const std::string name(reinterpret_cast<const char*>(versions.data() + at + 8));
        uint64_t checksum;
        std::memcpy(&checksum, versions.data() + at, 8);
        // Stops the test here, since the lookup on the next line would throw for an unknown name.
        ASSERT_TRUE(exports.count(name)) << name;
        EXPECT_EQ(checksum, exports.at(name).checksum) << name;
        listed.push_back(name);
    }
    EXPECT_EQ(listed, undefined);
}

TEST_P(module_file_test, every_traced_function_has_one_call_site_record) {
    // Holds operand offsets. For a function at 0x40 the call opcode is at 0x40 and its operand at
    // 0x41, so a record naming 0x40 becomes 0x41 below and matches.
    const auto calls = code_references_to("__fentry__");
    std::set<std::pair<uint16_t, int64_t>> recorded;
    for (const auto& r : relocations_of("__mcount_loc")) {
        EXPECT_EQ(r.type, 1u);
        const auto [s, offset] = target_of(r);
        recorded.insert({s, offset + 1}); // the record names the call, the reference its operand
    }
    // The sets drop duplicates, so the table size is what reveals a call recorded twice. Each
    // record is 8 bytes.
    EXPECT_EQ(section("__mcount_loc").size, 8 * calls.size());
    EXPECT_EQ(recorded, calls);
    // Every function starts with the traced call, except the exit routine: it runs only while
    // the module goes away, when nothing may trace into it any more.
    size_t functions = 0;
    for (const tools::elf_symbol& s : elf().symbols())
        if ((s.info & 0xf) == 2 && s.name.find(".cold") == std::string::npos &&
            s.name != "init_module" && s.name != "cleanup_module") {
            const bool exit_routine = elf().sections()[s.section_index].name == ".exit.text";
            functions += !exit_routine;
            EXPECT_EQ(calls.count({s.section_index, int64_t(s.value) + 1}), exit_routine ? 0u : 1u)
                << s.name;
        }
    // With the check in the loop, equal counts mean that no traced call sits anywhere but at a
    // function's start.
    EXPECT_EQ(functions, calls.size());
    EXPECT_EQ(calls.size(), GetParam().traced_functions);
}

// The read-only data holds only what the module uses: each of its objects is referred to by
// some relocation (PC-relative ones point 4 bytes before their target).
TEST_P(module_file_test, every_read_only_object_is_referred_to) {
    const tools::elf_section* rodata = elf().find_section(".rodata");
    if (rodata == nullptr)
        return; // a module without read-only records (the section table says which have one)
    const auto rodata_index = static_cast<uint16_t>(rodata - elf().sections().data());
    std::set<std::pair<uint16_t, int64_t>> targets;
    for (const tools::elf_section& rela : elf().sections()) {
        if (rela.type != tools::elf_section_rela)
            continue;
        for (const auto& r : elf().relocations(rela)) {
            const auto [s, at] = target_of(r);
            targets.insert({s, at});
            // The relocation kind is not examined, so both readings are stored. An object at 0x20
            // reached by a PC-relative operand has 0x1c as its computed place, and adding 4 gives
            // 0x20.
            targets.insert({s, at + 4});
        }
    }
    size_t objects = 0;
    for (const tools::elf_symbol& s : elf().symbols()) {
        // Type 1 is a data object.
        if ((s.info & 0xf) != 1 || s.section_index != rodata_index)
            continue;
        ++objects;
        // Finds the first target at or after the object's start, then requires it to lie inside
        // the object. For an object at 0x20 of size 0x10, a target at 0x28 counts and one at 0x30
        // does not. A size of zero is treated as 1, so its exact address must be a target.
        const auto from = targets.lower_bound({rodata_index, int64_t(s.value)});
        EXPECT_TRUE(from != targets.end() && from->first == rodata_index &&
                    from->second < int64_t(s.value + std::max<uint64_t>(s.size, 1)))
            << s.name << " is not referred to";
    }
    // Keeps the test from passing when the loop met no object at all.
    EXPECT_GT(objects, 0u);
}

TEST_P(module_file_test, every_return_thunk_jump_has_one_return_site) {
    const auto jumps = code_references_to("__x86_return_thunk");
    std::set<std::pair<uint16_t, int64_t>> sites;
    for (const auto& r : relocations_of(".return_sites")) {
        // Type 2 is a 32-bit PC-relative value. These entries are offsets from their own position,
        // not instruction operands, so the addend needs no correction by 4 and names the jump
        // itself.
        EXPECT_EQ(r.type, 2u);
        const auto [s, instruction] = target_of(r);
        sites.insert({s, instruction + 1}); // jmp rel32: the operand follows the opcode
    }
    // Entries are 4 bytes each; as with the call sites, the size exposes duplicates the set would
    // hide.
    EXPECT_EQ(section(".return_sites").size, 4 * jumps.size());
    EXPECT_EQ(sites, jumps);
    EXPECT_EQ(jumps.size(), GetParam().return_sites);
}

TEST_P(module_file_test, unwind_tables_pair_up_and_start_every_function) {
    const size_t entries = section(".orc_unwind").size / sizeof(unwind_entry);
    ASSERT_EQ(section(".orc_unwind").size % sizeof(unwind_entry), 0u);
    // The tables run in parallel: address i in .orc_unwind_ip, 4 bytes wide, belongs to entry i in
    // .orc_unwind. Different counts would pair addresses with the wrong entries.
    EXPECT_EQ(section(".orc_unwind_ip").size, 4 * entries);
    const auto addresses = relocations_of(".orc_unwind_ip");
    ASSERT_EQ(addresses.size(), entries);
    const std::vector<uint8_t> raw = elf().section_bytes(section(".orc_unwind"));
    std::map<std::pair<uint16_t, int64_t>, unwind_entry> at;
    for (size_t i = 0; i < entries; ++i) {
        unwind_entry e;
        std::memcpy(&e, raw.data() + i * sizeof e, sizeof e);
        // The relocations must come in table order, because index i is used both for the address
        // and for its entry.
        EXPECT_EQ(addresses[i].offset, 4 * i);
        at[target_of(addresses[i])] = e;
    }
    size_t ends = 0;
    for (const auto& [where, e] : at)
        ends += e.kind == static_cast<uint8_t>(unwind_kind::end);
    EXPECT_GT(ends, 0u);
    EXPECT_EQ(entries, GetParam().unwind_entries);
    for (const tools::elf_symbol& s : elf().symbols()) {
        // A cold part continues its function's frame; the aliases share their routine's.
        if ((s.info & 0xf) != 2 || s.name.find(".cold") != std::string::npos ||
            s.name == "init_module" || s.name == "cleanup_module")
            continue;
        SCOPED_TRACE(s.name);
        const auto entry = at.find({s.section_index, int64_t(s.value)});
        // Ends the test before the missing entry would be dereferenced.
        ASSERT_NE(entry, at.end());
        // At entry the frame address is the stack pointer plus the return address.
        EXPECT_EQ(entry->second.kind, static_cast<uint8_t>(unwind_kind::call_frame));
        EXPECT_EQ(entry->second.registers, static_cast<uint8_t>(unwind_base::stack_pointer));
        EXPECT_EQ(entry->second.cfa_offset, 8);
    }
}

// The three numbers at the end are traced functions, return sites and unwind entries, in the order
// of the struct's fields.
const module_expectation dummy_expectation = {
    "dummy",
    {".note.gnu.build-id",
     ".note.Quarn",
     ".text",
     ".init.text",
     ".exit.text",
     "__mcount_loc",
     ".rodata.str1.1",
     ".modinfo",
     "__param",
     ".rodata",
     ".return_sites",
     ".orc_unwind",
     ".orc_unwind_ip",
     "__versions",
     ".data",
     ".exit.data",
     ".init.data",
     ".data..read_mostly",
     ".static_call_sites",
     ".gnu.linkonce.this_module",
     ".bss",
     ".comment",
     ".note.GNU-stack"},
    {"alias=rtnl-link-dummy", "parm=numdummies:Number of dummy pseudo devices",
     "parmtype=numdummies:int", "depends=", "retpoline=Y", "intree=Y", "name=dummy"},
    10,
    10,
    46,
};

// This module has no .rodata section, so the read-only object test returns early for it. It has no
// .static_call_sites or __param either, which is why those checks use the dummy_file fixture.
const module_expectation ppidio_expectation = {
    "ppidio",
    {".note.gnu.build-id",
     ".note.Quarn",
     ".text",
     ".init.text",
     ".exit.text",
     ".text.unlikely",
     "__mcount_loc",
     ".rodata.str1.1",
     ".modinfo",
     ".return_sites",
     ".orc_unwind",
     ".orc_unwind_ip",
     "__versions",
     ".data",
     ".exit.data",
     ".init.data",
     ".gnu.linkonce.this_module",
     ".bss",
     ".comment",
     ".note.GNU-stack"},
    {"description=Mesnar driver for standalone ppidio devices",
     "author=Mesnar https://mesnar.example.org", "depends=mesnar,mesnar_ppidio", "retpoline=Y",
     "intree=Y", "name=ppidio"},
    3,
    3,
    31,
};

// The module name becomes the last part of the test name; GoogleTest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(modules, module_file_test,
                         ::testing::Values(dummy_expectation, ppidio_expectation),
                         [](const auto& info) { return std::string(info.param.name); });

// For tests that concern one module only. They are started with TEST_F and have no parameter, so
// SetUp must be replaced: the inherited one calls GetParam().
class dummy_file : public module_file_test {
  protected:
    void SetUp() override { file = open_module("dummy"); }
};

TEST_F(dummy_file, the_static_call_site_is_the_reschedule_call_in_init) {
    const auto relocations = relocations_of(".static_call_sites");
    // One site is 8 bytes, two 4-byte PC-relative fields with a relocation each: the address of
    // the call, then the symbol it belongs to.
    ASSERT_EQ(relocations.size(), 2u);
    EXPECT_EQ(section(".static_call_sites").size, 8u);
    const auto [call_section, call] = target_of(relocations[0]);
    EXPECT_EQ(elf().sections()[call_section].name, ".init.text");
    // The site names the call's opcode while the code reference is at its operand, one byte on.
    EXPECT_TRUE(code_references_to("__SCT__cond_resched").count({call_section, call + 1}));
    EXPECT_EQ(symbol_name(relocations[1]), "__SCT__cond_resched");
}

TEST_F(dummy_file, the_parameter_descriptor_points_at_its_name_owner_operations_and_value) {
    const tools::elf_section& parameters = section("__param");
    ASSERT_EQ(parameters.size, sizeof(kernel_param));
    const std::vector<uint8_t> bytes = elf().section_bytes(parameters);
    // Shifting binds tighter than the bitwise or, so this joins the two bytes as a little-endian
    // 16-bit number.
    EXPECT_EQ(bytes[0x18] | bytes[0x19] << 8, 0);    // permission
    EXPECT_EQ(static_cast<int8_t>(bytes[0x1a]), -1); // level
    EXPECT_EQ(bytes[0x1b], 0);                       // flags
    std::map<uint64_t, std::string> fields;
    for (const auto& r : relocations_of("__param")) {
        const tools::elf_symbol& s = elf().symbols().at(r.symbol_index);
        // Type 3 is a section symbol, which has no name of its own, so the name of its section
        // stands in.
        fields[r.offset] = (s.info & 0xf) == 3 ? elf().sections()[s.section_index].name : s.name;
    }
    EXPECT_EQ(fields.at(0x08), "__this_module");
    EXPECT_EQ(fields.at(0x10), "param_ops_int");
    EXPECT_EQ(
        elf()
            .sections()[elf().symbols().at(relocations_of("__param")[0].symbol_index).section_index]
            .name,
        ".rodata");
    EXPECT_EQ(elf().find_symbol("__param_str_numdummies").has_value(), true);
    EXPECT_EQ(elf().find_symbol("__param_numdummies").has_value(), true);
}

} // namespace
