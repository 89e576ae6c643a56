// The records the finisher adds to a module object: notes, the build's .modinfo texts, the
// symbol checksums, the code-site and unwind tables, and the module identity record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/module_finisher/code_sites.h"
#include "tools/module_finisher/export_table.h"
#include "tools/module_finisher/module_image.h"
#include "tools/module_finisher/unwind_table.h"

namespace finisher {

struct symbol_version {
    std::string name;
    uint32_t checksum;
};

struct module_imports {
    std::vector<symbol_version> versions; // one per undefined symbol, then module_layout
    std::vector<std::string> depends;     // modules other than the kernel, in order of first use
};

inline constexpr char identity_symbol[] = "__this_module";

// Checks every undefined symbol against the target's exports; unknown ones fail, all named.
module_imports resolve_imports(const module_image& image, const export_table& exports);

// A GNU build-id note with a zero id; returns the offset of the id in the section's bytes.
size_t add_build_id_note(module_image& image);
void add_kernel_notes(module_image& image, const std::string& release);
void append_modinfo(module_image& image,
                    const std::vector<std::pair<std::string, std::string>>& texts);
void add_versions(module_image& image, const std::vector<symbol_version>& versions);
void add_return_sites(module_image& image, const std::vector<code_site>& sites);
void add_static_call_sites(module_image& image, const std::vector<code_site>& sites);
void add_unwind_table(module_image& image, const std::vector<unwind_row>& rows);
// __this_module: the module's name, init_module and cleanup_module.
void add_identity_record(module_image& image, const std::string& name);

// The build's own .modinfo texts, after those of the source.
std::vector<std::pair<std::string, std::string>>
build_modinfo(const std::string& name, const std::string& release, const module_imports& imports);

} // namespace finisher
