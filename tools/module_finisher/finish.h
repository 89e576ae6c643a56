// The module finisher's whole job: from the compiled module object to the module file that
// the target kernel loads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/elf64.h"
#include "tools/module_finisher/export_table.h"

namespace finisher {

struct finish_options {
    std::string name;        // the module's name, as in .modinfo and __this_module
    std::string release;     // the target kernel's release text
    export_table exports;    // the target's exports and their checksums
    std::string signing_key; // PEM with key and certificate; empty leaves the file unsigned
};

std::vector<uint8_t> finish_module(const tools::elf64_file& object, const finish_options& options);

} // namespace finisher
