// Writes bootimage from the linked loader and the 16-bit setup:
//   build_image <loader.elf> <setup.elf> <bootimage>
#include <cstdio>
#include <exception>

#include "tools/build_image/image_layout_rules.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <loader.elf> <setup.elf> <bootimage>\n", argv[0]);
        return 2;
    }
    try {
        const auto bootimage = tools::assemble_image(tools::elf64_file::load(argv[1]),
                                                     tools::elf64_file::load(argv[2]));
        tools::write_file(argv[3], bootimage.bytes);
        std::printf("bootimage: %zu bytes, required_memory_size %#x\n", bootimage.bytes.size(),
                    bootimage.required_memory_size);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "build_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
