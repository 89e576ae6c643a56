// pack_payload <kernel.elf> <packed_kernel.bin> <build_constants.inc>
// Packs a kernel ELF64 linked with --emit-relocs into the payload that bootimage carries, and
// writes the payload's build values as GNU-as constants for the image.
#include "tools/pack_payload/payload.h"

#include <cstdio>
#include <exception>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <kernel.elf> <packed_kernel.bin> <build_constants.inc>\n",
                     argv[0]);
        return 2;
    }
    try {
        const tools::packed_payload payload = tools::pack_kernel(tools::elf64_file::load(argv[1]));
        tools::write_file(argv[2], payload.bytes);
        const std::string constants = tools::build_constants_source(payload);
        tools::write_file(argv[3], {constants.begin(), constants.end()});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pack_payload: %s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
