#include "tools/module_finisher/finish.h"

#include <openssl/evp.h>

#include "tools/module_finisher/code_sites.h"
#include "tools/module_finisher/elf_output.h"
#include "tools/module_finisher/module_image.h"
#include "tools/module_finisher/module_records.h"
#include "tools/module_finisher/module_signing.h"
#include "tools/module_finisher/unwind_table.h"

namespace finisher {
namespace {

// Only the three entry symbols may be seen by the host.
void check_bindings(const module_image& image) {
    for (const image_symbol& s : image.symbols)
        if (!s.undefined() && s.binding != elf::bind_local && s.name != "init_module" &&
            s.name != "cleanup_module")
            throw finish_error("symbol " + s.name +
                               " is global: a module's own symbols must be local");
}

void fill_build_id(std::vector<uint8_t>& file, uint64_t id_offset) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha1(), nullptr) || length != 20)
        throw finish_error("cannot compute the build id");
    std::copy(digest, digest + 20, file.begin() + static_cast<long>(id_offset));
}

} // namespace

std::vector<uint8_t> finish_module(const tools::elf64_file& object, const finish_options& options) {
    object_mapping mapping;
    module_image image = read_module_object(object, {".eh_frame", ".note.gnu.property"}, mapping);
    check_bindings(image);
    const module_imports imports = resolve_imports(image, options.exports);
    const std::vector<unwind_row> unwind = unwind_rows_from_frame_information(object, mapping);

    const size_t build_id_section = image.sections.size();
    const size_t build_id_at = add_build_id_note(image);
    add_kernel_notes(image, options.release);
    append_modinfo(image, build_modinfo(options.name, options.release, imports));
    add_return_sites(image, return_thunk_jumps(image));
    add_unwind_table(image, unwind);
    add_versions(image, imports.versions);
    const std::vector<code_site> static_calls = static_call_sites(image);
    if (!static_calls.empty())
        add_static_call_sites(image, static_calls);
    add_identity_record(image, options.name);

    written_file file = write_module_file(image);
    fill_build_id(file.bytes, file.section_offsets[build_id_section] + build_id_at);
    if (options.signing_key.empty())
        return file.bytes;
    return append_signature(file.bytes, cms_signature(file.bytes, options.signing_key));
}

} // namespace finisher
