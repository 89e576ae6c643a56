#include <cstring>

#include "boot/core/boot_params.h"
#include "tools/build_image/image_layout_rules.h"

namespace tools {

void write_setup_header(std::vector<uint8_t>& file, const loader_layout& l, const setup_layout& s,
                        uint32_t required_memory_size) {
    boot::setup_header header;
    std::memcpy(&header, file.data() + boot::setup_header_offset, sizeof header);
    header.setup_sector_count = setup_sectors;
    header.root_read_only = 1;
    header.protected_mode_paragraphs =
        static_cast<uint32_t>((file.size() - real_mode_part_size) / 16);
    header.requested_video_mode = 0xffff;
    header.boot_sector_signature = 0xaa55;
    header.setup_jump[0] = 0xeb; // a short jump to the setup's code
    header.setup_jump[1] = static_cast<uint8_t>(setup_code_offset - 0x202);
    std::memcpy(header.header_magic, "HdrS", 4);
    header.header_version = 0x020f;
    header.legacy_load_segment = 0x1000;
    header.version_text_offset = static_cast<uint16_t>(s.version_text - 0x200);
    header.boot_load_flags = 1; // loaded high
    header.setup_move_bytes = 0x8000;
    header.protected_mode_entry_address = 0x100000;
    header.setup_heap_end = static_cast<uint16_t>(s.heap_end);
    header.initrd_address_limit = 0x7fffffff;
    header.load_alignment = 0x200000;
    header.relocatable_flag = 1;
    header.minimum_alignment_log2 = 21;
    header.extended_load_flags = 0x7f;
    header.command_line_limit = 0x7ff;
    header.packed_kernel_offset = static_cast<uint32_t>(l.packed_kernel);
    header.packed_kernel_header_length = static_cast<uint32_t>(l.packed_kernel_length);
    header.preferred_load_address = 0x1000000;
    header.required_memory_size = required_memory_size;
    header.firmware_handover_offset = static_cast<uint32_t>(l.handover_entry_32);
    header.image_info_offset = static_cast<uint32_t>(l.image_info_record);
    std::memcpy(file.data() + boot::setup_header_offset, &header, sizeof header);
}

} // namespace tools
