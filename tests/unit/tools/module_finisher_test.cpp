// The module finisher's refusals and its determinism, on the compiled dummy object.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/module_finisher/finish.h"

namespace {

using finisher::finish_error;

// Loads the object anew on each call, so a test that alters its bytes does not affect the next.
// The path is a macro supplied by the build.
tools::elf64_file dummy_object() {
    return tools::elf64_file::load(DUMMY_MODULE_OBJECT);
}

// Gives each test its own copy of the options, including the export table, to erase from or edit.
finisher::finish_options options_for_target() {
    return {"dummy", MODULE_KERNEL_RELEASE, finisher::load_export_table(MODULE_EXPORT_TABLE), ""};
}

// Returns the refusal's text, or an empty string when the module was finished, so comparing with a
// message also proves that a refusal took place. Only finish_error is caught; anything else ends
// the test as a failure.
std::string failure_of(const tools::elf64_file& object, const finisher::finish_options& options) {
    try {
        finisher::finish_module(object, options);
    } catch (const finish_error& error) {
        return error.what();
    }
    return "";
}

TEST(module_finisher, an_import_the_target_does_not_export_fails_naming_every_one) {
    finisher::finish_options options = options_for_target();
    // Two imports are removed at once, because the message has to list both rather than stop at
    // the first.
    options.exports.erase("strscpy");
    options.exports.erase("consume_skb");
    const std::string failure = failure_of(dummy_object(), options);
    EXPECT_NE(failure.find("unknown symbol"), std::string::npos) << failure;
    EXPECT_NE(failure.find("strscpy"), std::string::npos) << failure;
    EXPECT_NE(failure.find("consume_skb"), std::string::npos) << failure;
}

TEST(module_finisher, a_target_without_module_layout_is_refused) {
    finisher::finish_options options = options_for_target();
    options.exports.erase("module_layout");
    // Compared in full, unlike the previous test: the missing entry has its own message and is not
    // reported as an ordinary unknown symbol.
    EXPECT_EQ(failure_of(dummy_object(), options), "the export table has no module_layout");
}

TEST(module_finisher, a_global_symbol_of_the_module_itself_is_refused) {
    std::vector<uint8_t> bytes = dummy_object().bytes();
    // Parsed before the change, to find where the symbol table lies; the altered bytes are parsed
    // again below.
    const tools::elf64_file object(bytes);
    const tools::elf_section* symbols = object.find_section(".symtab");
    for (size_t i = 0; i < object.symbols().size(); ++i)
        if (object.symbols()[i].name == "dummy_xmit")
            bytes[symbols->offset + 24 * i + 4] = 0x12; // global function
    EXPECT_EQ(failure_of(tools::elf64_file(bytes), options_for_target()),
              "symbol dummy_xmit is global: a module's own symbols must be local");
}

TEST(module_finisher, another_kernels_table_and_release_give_its_checksums_and_version_magic) {
    finisher::finish_options options = options_for_target();
    options.release = "7.1.3-other";
    // Using at() makes a missing entry throw instead of quietly adding an export.
    options.exports.at("consume_skb").checksum = 0x12345678;
    const tools::elf64_file file(finisher::finish_module(dummy_object(), options));
    const std::vector<uint8_t> versions = file.section_bytes(*file.find_section("__versions"));
    bool found = false;
    // An entry takes 64 bytes: the checksum in the first 8, then the zero-terminated name.
    for (size_t at = 0; at < versions.size(); at += 64)
        if (std::strcmp(reinterpret_cast<const char*>(versions.data() + at + 8), "consume_skb") ==
            0) {
            uint64_t checksum;
            std::memcpy(&checksum, versions.data() + at, 8);
            EXPECT_EQ(checksum, 0x12345678u);
            found = true;
        }
    // Without this a table that lacks the symbol would pass, since the checksum is compared only
    // when the name is met.
    EXPECT_TRUE(found);
    const std::vector<uint8_t> modinfo = file.section_bytes(*file.find_section(".modinfo"));
    const std::string texts(modinfo.begin(), modinfo.end());
    // The zero appended to the search text checks that the string ends right after the trailing
    // space, with nothing more behind it.
    EXPECT_NE(
        texts.find(std::string("vermagic=7.1.3-other SMP preempt mod_unload modversions ") + '\0'),
        std::string::npos);
    const std::vector<uint8_t> notes = file.section_bytes(*file.find_section(".note.Quarn"));
    EXPECT_NE(std::string(notes.begin(), notes.end()).find("7.1.3-other"), std::string::npos);
}

TEST(module_finisher, the_same_object_gives_the_same_file) {
    const auto object = dummy_object();
    // Both calls build their options separately, so the equality covers reading the export table
    // as well as writing the module.
    EXPECT_EQ(finisher::finish_module(object, options_for_target()),
              finisher::finish_module(object, options_for_target()));
}

// Lines count from 1 and blank ones count too, so the entry after an empty line is reported as
// t:2. Nine hexadecimal digits make 36 bits and are refused rather than cut to 32.
TEST(module_finisher, malformed_export_tables_are_refused_with_their_line) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0x1234\tsym\n", "t:1: expected \"0x<checksum> <symbol> <module>\""},
        {"\n1234 sym kernel\n", "t:2: expected \"0x<checksum> <symbol> <module>\""},
        {"0xfffffffff sym kernel\n", "t:1: the checksum is not a 32-bit hexadecimal number"},
        {"0x12g4 sym kernel\n", "t:1: the checksum is not a 32-bit hexadecimal number"},
        {"0x1 a kernel\n0x2 a kernel\n", "t:2: symbol a is listed twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            finisher::parse_export_table(c.text, "t");
            ADD_FAILURE() << "accepted";
        } catch (const finish_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // A well-formed line may carry a fourth column, which does not disturb the module name in the
    // third. Leading zeros do not change the checksum.
    const auto table =
        finisher::parse_export_table("0x0000abcd\tfoo\tmesnar\tEXPORT_SYMBOL\n", "t");
    EXPECT_EQ(table.at("foo").checksum, 0xabcdu);
    EXPECT_EQ(table.at("foo").module, "mesnar");
}

} // namespace
