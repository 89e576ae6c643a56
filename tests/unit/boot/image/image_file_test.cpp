// The built bootimage as boot loaders and firmware read it: fixed header values, the computed
// values and the layout's invariants, checked against the linked loader and independent readers.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "boot/core/boot_params.h"
#include "tools/elf64.h"

namespace {

const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> bytes = tools::read_file(BOOTIMAGE_PATH);
    return bytes;
}
const tools::elf64_file& loader() {
    static const tools::elf64_file elf = tools::elf64_file::load(LOADER_ELF_PATH);
    return elf;
}
template <typename T> T at(size_t offset) {
    T value;
    std::memcpy(&value, image().data() + offset, sizeof value);
    return value;
}
const boot::setup_header& header() {
    return *reinterpret_cast<const boot::setup_header*>(image().data() + boot::setup_header_offset);
}
std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    std::array<char, 4096> chunk;
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
        out.append(chunk.data(), n);
    return out;
}

constexpr uint32_t pm_start = 0x5000;

TEST(ImageFile, SetupHeaderHoldsEveryFixedValue) {
    const auto& h = header();
    EXPECT_EQ(h.setup_sector_count, 0x27);
    EXPECT_EQ(h.root_read_only, 1);
    EXPECT_EQ(h.requested_video_mode, 0xffff);
    EXPECT_EQ(h.boot_sector_signature, 0xaa55);
    EXPECT_EQ(h.setup_jump[0], 0xeb);
    EXPECT_EQ(h.setup_jump[1], 0x6a);
    EXPECT_EQ(std::string(h.header_magic, 4), "HdrS");
    EXPECT_EQ(h.header_version, 0x020f);
    EXPECT_EQ(h.real_mode_switch_hook, 0u);
    EXPECT_EQ(h.legacy_load_segment, 0x1000);
    EXPECT_EQ(h.boot_loader_kind, 0);
    EXPECT_EQ(h.boot_load_flags, 1);
    EXPECT_EQ(h.setup_move_bytes, 0x8000);
    EXPECT_EQ(h.protected_mode_entry_address, 0x100000u);
    EXPECT_EQ(h.initrd_address_low, 0u);
    EXPECT_EQ(h.initrd_size_low, 0u);
    EXPECT_EQ(h.command_line_address_low, 0u);
    EXPECT_EQ(h.initrd_address_limit, 0x7fffffffu);
    EXPECT_EQ(h.load_alignment, 0x200000u);
    EXPECT_EQ(h.relocatable_flag, 1);
    EXPECT_EQ(h.minimum_alignment_log2, 0x15);
    EXPECT_EQ(h.extended_load_flags, 0x7f);
    EXPECT_EQ(h.command_line_limit, 0x7ffu);
    EXPECT_EQ(h.hardware_subarchitecture, 0u);
    EXPECT_EQ(h.setup_record_list, 0u);
    EXPECT_EQ(h.preferred_load_address, 0x1000000u);
}

TEST(ImageFile, ComputedValuesAgreeWithTheLinkedLoader) {
    const auto& h = header();
    const auto& l = loader();
    EXPECT_EQ(h.packed_kernel_offset, l.symbol("packed_kernel"));
    EXPECT_EQ(h.packed_kernel_header_length, l.find_section(".packed_kernel")->size);
    EXPECT_EQ(h.firmware_handover_offset, l.symbol("handover_entry_32"));
    EXPECT_EQ(l.symbol("handover_entry_64"), h.firmware_handover_offset + 0x200u);
    EXPECT_EQ(h.image_info_offset, l.symbol("image_info_record"));
    EXPECT_EQ(std::memcmp(image().data() + pm_start + h.image_info_offset,
                          "QRuV\x10\0\0\0\x10\0\0\0\x09\0\0\x80", 16),
              0);
    // The packed kernel follows the 64-bit entry's code; the loader code starts after it.
    EXPECT_EQ(l.symbol("loader_code_start"), l.symbol("post_copy_entry"));
    EXPECT_GE(l.symbol("post_copy_entry"), h.packed_kernel_offset + h.packed_kernel_header_length);
    // The version text lies at version_text_offset + 0x200 and is NUL-terminated in .compat.
    const char* version =
        reinterpret_cast<const char*>(image().data() + h.version_text_offset + 0x200);
    EXPECT_GT(std::strlen(version), 0u);
    EXPECT_LT(h.version_text_offset + 0x200u, pm_start);
    // Enough memory to decode in place: at least the loader's own size in memory.
    EXPECT_GE(h.required_memory_size, l.symbol("loader_image_end"));
    EXPECT_EQ(h.required_memory_size % 0x1000, 0u);
}

TEST(ImageFile, LayoutInvariantsHold) {
    const auto& h = header();
    const auto& l = loader();
    EXPECT_EQ((h.setup_sector_count + 1u) * 512u, pm_start);
    EXPECT_EQ(h.protected_mode_paragraphs * 16u, image().size() - pm_start);
    EXPECT_EQ(l.symbol("protected_mode_entry"), 0u);
    EXPECT_EQ(l.symbol("long_mode_entry"), 0x200u);
    EXPECT_EQ(l.symbol("loader_initialised_data") % 0x1000, 0u);
    EXPECT_EQ(l.symbol("loader_gdt"), l.symbol("loader_initialised_data"));
    EXPECT_EQ(l.symbol("page_table_area") % 0x1000, 0u);
    EXPECT_EQ(l.symbol("paging_top_page"), l.symbol("page_table_area") + 32 * 0x1000);
    EXPECT_EQ(l.symbol("loader_image_end"), l.symbol("paging_top_page") + 0x1000);
    // The image carries the loader's bytes from offset 0 on.
    const auto* text = l.find_section(".head.text");
    ASSERT_NE(text, nullptr);
    const auto bytes = l.section_bytes(*text);
    EXPECT_EQ(std::memcmp(image().data() + pm_start, bytes.data(), bytes.size()), 0);
    // MZ, PE offset, 0xff fill, compat entry.
    EXPECT_EQ(std::memcmp(image().data(), "MZ", 2), 0);
    EXPECT_EQ(at<uint32_t>(0x3c), 0x40u);
    for (size_t i = 0x198; i < 0x1f1; ++i)
        ASSERT_EQ(image()[i], 0xff) << "at " << i;
    EXPECT_EQ(at<uint8_t>(0x4000), 1);
    EXPECT_EQ(at<uint8_t>(0x4001), 8);
    EXPECT_EQ(at<uint16_t>(0x4002), 0x014c);
    EXPECT_EQ(at<uint32_t>(0x4004), pm_start + l.symbol("image_entry_32"));
    EXPECT_EQ(at<uint8_t>(0x4008), 0);
}

TEST(ImageFile, IndependentPeReaderListsTheFourSections) {
    const auto& l = loader();
    const std::string dump = run("objdump -x " BOOTIMAGE_PATH);
    const uint64_t data_rva = pm_start + l.symbol("loader_initialised_data");
    const uint64_t image_size = pm_start + l.symbol("loader_image_end");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("AddressOfEntryPoint\\s+([0-9a-f]+)")));
    EXPECT_EQ(std::stoull(m[1], nullptr, 16), pm_start + l.symbol("image_entry"));
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("SizeOfImage\\s+([0-9a-f]+)")));
    EXPECT_EQ(std::stoull(m[1], nullptr, 16), image_size);
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("Subsystem\\s+0000000a")));
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("DllCharacteristics\\s+00000100")));

    struct expected_section {
        const char* name;
        uint64_t size, vma;
        const char* flags;
    };
    const expected_section sections[] = {
        {".setup", 0x3000, 0x1000, "READONLY, DATA"},
        {".compat", 0x1000, 0x4000, "READONLY, DATA"},
        {".text", data_rva - pm_start, pm_start, "READONLY, CODE"},
        {".data", image().size() - data_rva, data_rva, "DATA"},
    };
    for (const auto& s : sections) {
        const std::regex row(std::string("\\s") + "\\" + s.name +
                             "\\s+([0-9a-f]+)\\s+([0-9a-f]+)\\s+[0-9a-f]+\\s+([0-9a-f]+)\\s+\\S+"
                             "\\s*\\n\\s*([^\\n]*)");
        ASSERT_TRUE(std::regex_search(dump, m, row)) << s.name;
        EXPECT_EQ(std::stoull(m[1], nullptr, 16), s.size) << s.name;
        EXPECT_EQ(std::stoull(m[2], nullptr, 16), s.vma) << s.name;
        EXPECT_EQ(std::stoull(m[3], nullptr, 16), s.vma) << s.name << ": file offset = RVA";
        EXPECT_NE(m[4].str().find(s.flags), std::string::npos) << s.name << ": " << m[4];
    }
}

// In mixed mode the stub runs on the 32-bit firmware's stack and with its CR4, which need not
// allow SSE: no code of the image may touch a vector register.
TEST(ImageFile, NoCodeUsesVectorRegisters) {
    const std::string listing = run("objdump -d --no-show-raw-insn " LOADER_ELF_PATH);
    ASSERT_NE(listing.find("<image_entry_32>:"), std::string::npos);
    for (const char* registers : {"%xmm", "%ymm", "%zmm"}) {
        const size_t found = listing.find(registers);
        EXPECT_EQ(found, std::string::npos) << listing.substr(listing.rfind('\n', found) + 1, 80);
    }
}

TEST(ImageFile, SignatureToolsAcceptThePe) {
    const std::string out = run("sbverify --list " BOOTIMAGE_PATH);
    EXPECT_NE(out.find("No signature table present"), std::string::npos) << out;
}

} // namespace
