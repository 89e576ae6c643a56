/*
 * Loads a signed x86-64 kernel module into this process and runs its init. A load checks the
 * signature, compares the module's identity and symbol versions with the simulated kernel, copies
 * the sections to low memory, relocates them, checks the code sites and then sets page protections
 * and parameters. The helpers refuse a module by throwing, and load turns that into an error
 * result and a message. The ELF view only borrows the file's bytes, while the loaded module owns
 * its mapped copies. A module joins the loader's list only once init has succeeded.
 */
#include "tests/sim/kernel/module_loader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>

#include "modules/host/target_build.h"
#include "tests/sim/kernel/module_signature_check.h"

namespace simkernel {
namespace {

// ELF64 records as the file holds them.
struct section_header {
    uint32_t name, type;
    uint64_t flags, address, offset, size;
    uint32_t link, info;
    uint64_t alignment, entry_size;
};
struct symbol_entry {
    uint32_t name;
    uint8_t info, other;
    uint16_t section;
    uint64_t value, size;
};
struct relocation_entry {
    uint64_t offset, info;
    int64_t addend;
};
// These records are copied byte for byte from the file, so any padding would shift the fields.
static_assert(sizeof(section_header) == 64 && sizeof(symbol_entry) == 24 &&
              sizeof(relocation_entry) == 24);

constexpr uint32_t type_symtab = 2, type_rela = 4, type_nobits = 8;
constexpr uint64_t flag_write = 1, flag_alloc = 2, flag_exec = 4;
// Section numbers from index_reserved up are not rows of the section table. Of these only
// index_absolute is accepted.
constexpr uint16_t index_reserved = 0xff00, index_absolute = 0xfff1;
constexpr uint32_t reloc_none = 0, reloc_64 = 1, reloc_pc32 = 2, reloc_plt32 = 4, reloc_32s = 11;

// Carries a negative error number and its text from the helpers to load, which catches this type
// only. Other exceptions, such as the runtime_error of a failed mapping, pass on to load's caller.
struct refusal {
    int error;
    std::string message;
};
[[noreturn]] void refuse(int error, const std::string& message) {
    throw refusal{error, message};
}
[[noreturn]] void malformed(const std::string& what) {
    refuse(-8, "malformed module: " + what);
}

// The module's ELF data, read only within its bounds.
class elf_view {
  public:
    // Checks the header, the section table and the symbol table once, so that later accessors can
    // index them directly. The view keeps the pointer and copies no contents, so the data must
    // outlive it.
    elf_view(const uint8_t* data, size_t size) : data_(data), size_(size) {
        static const uint8_t ident[8] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
        // The size test comes first so that memcmp and the fixed header offsets below stay inside
        // the data.
        if (size < 64 || std::memcmp(data, ident, 7) != 0)
            malformed("not a little-endian ELF64 file");
        if (read<uint16_t>(0x10) != 1 || read<uint16_t>(0x12) != 62)
            malformed("not an x86-64 relocatable object");
        const auto table = read<uint64_t>(0x28);
        const auto entry_size = read<uint16_t>(0x3a);
        const auto count = read<uint16_t>(0x3c);
        const auto names = read<uint16_t>(0x3e);
        if (entry_size != sizeof(section_header) || count == 0 || names >= count)
            malformed("bad section header table");
        // Widening count to 64 bits keeps the product from overflowing, and this one check covers
        // the whole table before the loop reads it.
        check(table, uint64_t{count} * sizeof(section_header), "the section header table");
        for (uint16_t i = 0; i < count; ++i) {
            sections_.push_back(read<section_header>(table + i * sizeof(section_header)));
            const section_header& s = sections_.back();
            // A type_nobits section has no bytes in the file, so its offset and size are not held
            // to the file's bounds.
            if (s.type != type_nobits)
                check(s.offset, s.size, "a section");
            // x & (x - 1) is 0 only for 0 and powers of two: 16 & 15 is 0, while 24 & 23 is 16 and
            // is refused. The layout rounds with a mask and regions start on a page boundary, so
            // it can honour no other alignments.
            if (s.alignment > page_size || (s.alignment & (s.alignment - 1)))
                malformed("a section alignment is not a power of two up to a page");
        }
        names_ = names;
        for (uint16_t i = 0; i < count; ++i)
            if (sections_[i].type == type_symtab) {
                // Index 0 can stand for "none yet" because section 0 of an ELF file is the null
                // section.
                if (symtab_)
                    malformed("more than one symbol table");
                symtab_ = i;
            }
        if (!symtab_)
            malformed("no symbol table");
        const section_header& symbols = sections_[symtab_];
        if (symbols.entry_size != sizeof(symbol_entry) || symbols.size % sizeof(symbol_entry) ||
            symbols.link >= count)
            malformed("bad symbol table");
    }

    size_t count() const { return sections_.size(); }
    const section_header& section(size_t i) const { return sections_.at(i); }
    std::string section_name(size_t i) const { return text(names_, sections_.at(i).name); }
    const uint8_t* contents(size_t i) const { return data_ + sections_.at(i).offset; }
    size_t symtab() const { return symtab_; }
    size_t symbol_count() const { return sections_[symtab_].size / sizeof(symbol_entry); }
    symbol_entry symbol(size_t i) const {
        // Relocation entries bring their symbol index straight from the file, so it is checked on
        // each call.
        if (i >= symbol_count())
            malformed("a symbol index lies outside the symbol table");
        return read<symbol_entry>(sections_[symtab_].offset + i * sizeof(symbol_entry));
    }
    std::string symbol_name(const symbol_entry& s) const {
        return text(sections_[symtab_].link, s.name);
    }
    std::vector<relocation_entry> relocations(size_t i) const {
        const section_header& s = sections_.at(i);
        // The link must name the one symbol table, since that is where the entries' indices are
        // looked up, and info must be a real section, since apply_relocations indexes by it.
        if (s.entry_size != sizeof(relocation_entry) || s.size % sizeof(relocation_entry) ||
            s.link != symtab_ || s.info >= count())
            malformed("bad relocation section " + section_name(i));
        std::vector<relocation_entry> result;
        for (uint64_t at = 0; at < s.size; at += sizeof(relocation_entry))
            result.push_back(read<relocation_entry>(s.offset + at));
        return result;
    }
    std::optional<size_t> find(const std::string& name) const {
        for (size_t i = 0; i < count(); ++i)
            if (section_name(i) == name)
                return i;
        return std::nullopt;
    }

  private:
    void check(uint64_t offset, uint64_t length, const char* what) const {
        // Written without offset + length, which could wrap round. With size_ 100 and offset 90
        // there are 10 bytes left, so length 20 is refused.
        if (offset > size_ || length > size_ - offset)
            malformed(std::string(what) + " lies beyond the end of the ELF data");
    }
    template <typename T> T read(uint64_t offset) const {
        check(offset, sizeof(T), "a record");
        T value;
        // A record may lie at any alignment in the file, so it is copied out instead of being read
        // through a cast pointer.
        std::memcpy(&value, data_ + offset, sizeof(T));
        return value;
    }
    std::string text(size_t table, uint32_t offset) const {
        if (table >= sections_.size() || sections_[table].type == type_nobits ||
            offset >= sections_[table].size)
            malformed("a name lies outside its string table");
        const char* start = reinterpret_cast<const char*>(data_ + sections_[table].offset + offset);
        const size_t room = sections_[table].size - offset;
        // The search stops at the table's end; a length equal to the room left means that no NUL
        // was found.
        const size_t length = strnlen(start, room);
        if (length == room)
            malformed("a name is not terminated");
        return {start, length};
    }

    const uint8_t* data_;
    size_t size_;
    std::vector<section_header> sections_;
    size_t names_ = 0, symtab_ = 0;
};

std::vector<std::pair<std::string, std::string>> read_modinfo(const elf_view& elf) {
    const auto index = elf.find(".modinfo");
    if (!index)
        malformed("no .modinfo");
    const section_header& s = elf.section(*index);
    const char* text = reinterpret_cast<const char*>(elf.contents(*index));
    // The final NUL makes each string built in the loop below stop inside the section. The size is
    // tested first because the index s.size - 1 needs at least one byte.
    if (s.size == 0 || text[s.size - 1] != 0)
        malformed(".modinfo does not end in a NUL");
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t at = 0; at < s.size;) {
        const std::string entry(text + at);
        // Steps over the text and its NUL: "name=dummy" has 10 characters, so the next text starts
        // 11 bytes on.
        at += entry.size() + 1;
        if (entry.empty())
            continue; // padding between texts
        const size_t equals = entry.find('=');
        if (equals == std::string::npos)
            malformed(".modinfo text without '=': " + entry);
        // Splits at the first '=', so a value may hold further ones.
        entries.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
    }
    return entries;
}

struct version_entry {
    uint64_t checksum;
    std::string name;
};

// Each entry is an 8-byte checksum followed by a name field of fixed size. The result has at least
// one entry, which check_versions relies on when it calls back().
std::vector<version_entry> read_versions(const elf_view& elf) {
    const auto index = elf.find("__versions");
    if (!index)
        refuse(-8, "module has no symbol versions");
    const section_header& s = elf.section(*index);
    if (s.size == 0 || s.size % version_entry_size)
        malformed("__versions is not a whole number of entries");
    std::vector<version_entry> entries;
    for (uint64_t at = 0; at < s.size; at += version_entry_size) {
        const uint8_t* entry = elf.contents(*index) + at;
        const char* name = reinterpret_cast<const char*>(entry + 8);
        if (strnlen(name, version_name_size) == version_name_size)
            malformed("a __versions name is not terminated");
        uint64_t checksum;
        std::memcpy(&checksum, entry, 8);
        entries.push_back({checksum, name});
    }
    return entries;
}

bool fits_s32(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}

// Where a branch with a 32-bit displacement at `instruction` goes, if it is one.
std::optional<const uint8_t*> branch_target(const uint8_t* instruction, bool allow_call) {
    int32_t displacement;
    // These two branches are 5 bytes long and count their displacement from their end, hence the +
    // 5.
    if (instruction[0] == 0xe9 || (allow_call && instruction[0] == 0xe8)) {
        std::memcpy(&displacement, instruction + 1, 4);
        return instruction + 5 + displacement;
    }
    // The conditional jumps 0f 80 to 0f 8f have a two-byte opcode, so the displacement starts at
    // byte 2 and counts from byte 6.
    if (instruction[0] == 0x0f && (instruction[1] & 0xf0) == 0x80) {
        std::memcpy(&displacement, instruction + 2, 4);
        return instruction + 6 + displacement;
    }
    return std::nullopt;
}

// The field holds the distance from itself to its target: at 0x1000 with value 0x20 it means
// 0x1020.
const uint8_t* pc_relative(const uint8_t* field) {
    int32_t value;
    std::memcpy(&value, field, 4);
    return field + value;
}

// The places of a module's allocated sections: core and init memory, each in code, read-only
// and writable pages.
struct module_layout {
    // The last enumerator is the number of groups and sizes the arrays below.
    enum group { code, read_only, writable, groups };
    struct place {
        bool init;
        group kind;
        uint64_t offset; // within the group
    };
    // One entry for each section of the file, empty for those that are not loaded.
    std::vector<std::optional<place>> places;
    // The first index is 0 for core and 1 for init memory, so a bool can serve as the index.
    uint64_t size[2][groups] = {};
    uint64_t start[2][groups] = {};
};

// .modinfo: the version magic, the name and the modules that must be loaded first.
void read_identity(const elf_view& elf, loaded_module& module, const kernel& host) {
    // When a key occurs twice, the later value replaces the earlier one.
    for (const auto& [key, value] : read_modinfo(elf))
        module.modinfo[key] = value;
    if (module.modinfo["vermagic"] != host.vermagic())
        refuse(-8, "version magic '" + module.modinfo["vermagic"] + "' should be '" +
                       host.vermagic() + "'");
    module.name = module.modinfo["name"];
    if (module.name.empty() || module.name.size() >= module_name_length)
        malformed("no usable module name in .modinfo");
    // The list is separated by commas: "mesnar,mesnar_ppidio" needs both modules loaded, and the
    // first one absent refuses the load with -2 (ENOENT).
    std::stringstream depends(module.modinfo["depends"]);
    for (std::string needed; std::getline(depends, needed, ',');)
        if (!needed.empty() && !host.loaded_modules.count(needed))
            refuse(-2, module.name + " depends on " + needed + ", which is not loaded");
}

// __versions: one entry for each undefined symbol, checksums as the host's, module_layout last.
void check_versions(const elf_view& elf, const kernel& host) {
    const std::vector<version_entry> versions = read_versions(elf);
    const auto layout = host.checksum(module_layout_symbol);
    if (versions.back().name != module_layout_symbol)
        refuse(-8, "the last symbol version is not module_layout");
    if (!layout || versions.back().checksum != *layout)
        refuse(-8, "disagrees about version of symbol module_layout");
    std::map<std::string, uint64_t> version_of;
    // Stops one entry short because the last one, module_layout, was compared above. It is no
    // import, so the final loop would otherwise refuse it.
    for (size_t i = 0; i + 1 < versions.size(); ++i)
        if (!version_of.emplace(versions[i].name, versions[i].checksum).second)
            malformed("__versions lists " + versions[i].name + " twice");
    std::set<std::string> imported;
    for (size_t i = 1; i < elf.symbol_count(); ++i) {
        const symbol_entry s = elf.symbol(i);
        const std::string name = elf.symbol_name(s);
        // Section 0 marks an undefined symbol, which is an import; defined symbols need no
        // version.
        if (s.section != 0 || name.empty())
            continue;
        imported.insert(name);
        const auto version = version_of.find(name);
        if (version == version_of.end())
            refuse(-8, "no symbol version for " + name);
        // Relocation later fetches the address with exports().at(name), which would throw for a
        // name the host does not export.
        if (!host.exports().count(name))
            refuse(-2, "Unknown symbol " + name);
        const auto checksum = host.checksum(name);
        if (!checksum || *checksum != version->second)
            refuse(-8, "disagrees about version of symbol " + name);
    }
    // The loop above showed that each import has a version; this one shows the reverse, so the two
    // sets of names are equal.
    for (const auto& [name, checksum] : version_of)
        if (!imported.count(name))
            refuse(-8, "__versions lists " + name + ", which the module does not import");
}

// Gives each allocated section a place in core or init memory, grouped by the rights its pages
// will need. Nothing is mapped yet; place_sections turns these offsets into addresses.
module_layout lay_out(const elf_view& elf) {
    module_layout layout;
    layout.places.resize(elf.count());
    for (size_t i = 1; i < elf.count(); ++i) {
        const section_header& s = elf.section(i);
        if (!(s.flags & flag_alloc))
            continue;
        if ((s.flags & flag_exec) && (s.flags & flag_write))
            malformed("section " + elf.section_name(i) + " is writable code");
        // A prefix test: .init.text and .init.data both go to init memory.
        const bool init = elf.section_name(i).rfind(".init", 0) == 0;
        const auto kind = (s.flags & flag_exec)    ? module_layout::code
                          : (s.flags & flag_write) ? module_layout::writable
                                                   : module_layout::read_only;
        // Alignment 0 means no demand. Left at 0, the mask below would be 0 and put each such
        // section at offset 0, on top of others.
        const uint64_t alignment = s.alignment ? s.alignment : 1;
        uint64_t& size = layout.size[init][kind];
        // Rounds the group's size so far up to the section's alignment: size 0x15 with alignment
        // 16 gives offset 0x20. The size is a reference, so the next section starts after this
        // one.
        const uint64_t offset = (size + alignment - 1) & ~(alignment - 1);
        size = offset + s.size;
        layout.places[i] = module_layout::place{init, kind, offset};
    }
    // Each group starts on a page of its own because page rights cannot change within a page. If
    // code takes 0x1200 bytes, the read-only group starts at 0x2000.
    for (int region = 0; region < 2; ++region) {
        uint64_t at = 0;
        for (int kind = 0; kind < module_layout::groups; ++kind) {
            layout.start[region][kind] = at;
            at = (at + layout.size[region][kind] + page_size - 1) & ~(page_size - 1);
        }
    }
    return layout;
}

// The writable group is the last one, so its end, rounded up to a page, is the region's whole
// size. A region without contents gives 0.
uint64_t region_size(const module_layout& layout, bool init) {
    const uint64_t end =
        layout.start[init][module_layout::writable] + layout.size[init][module_layout::writable];
    return (end + page_size - 1) & ~(page_size - 1);
}

// Maps the module's memory and copies its sections; returns each section's address.
std::vector<uint8_t*> place_sections(const elf_view& elf, const module_layout& layout,
                                     loaded_module& module) {
    // A region of size 0 gets no mapping and its pointer stays null, which protect and load both
    // test for.
    for (bool init : {false, true})
        if (const uint64_t size = region_size(layout, init))
            (init ? module.init : module.core) = std::make_unique<low_pages>(size);
    std::vector<uint8_t*> address(elf.count(), nullptr);
    for (size_t i = 1; i < elf.count(); ++i) {
        if (!layout.places[i])
            continue;
        const module_layout::place& p = *layout.places[i];
        low_pages& region = p.init ? *module.init : *module.core;
        address[i] = region.base() + layout.start[p.init][p.kind] + p.offset;
        // Sections without file contents need no copy, as fresh anonymous pages read as zero.
        if (elf.section(i).type != type_nobits)
            std::memcpy(address[i], elf.contents(i), elf.section(i).size);
        module.sections[elf.section_name(i)] = address[i];
    }
    return address;
}

std::vector<uint8_t*> locate_symbols(const elf_view& elf, const std::vector<uint8_t*>& address,
                                     loaded_module& module) {
    // An entry stays null for an undefined or absolute symbol and for one whose section is not
    // loaded. Relocation tells these cases apart by the section number.
    std::vector<uint8_t*> located(elf.symbol_count(), nullptr);
    for (size_t i = 1; i < elf.symbol_count(); ++i) {
        const symbol_entry s = elf.symbol(i);
        if (s.section == 0 || s.section == index_absolute)
            continue;
        if (s.section >= index_reserved || s.section >= elf.count())
            malformed("symbol " + elf.symbol_name(s) + " names an unknown section");
        if (!address[s.section])
            continue; // a symbol of a section that is not loaded
        // A value equal to the size is allowed; such a symbol marks the section's end.
        if (s.value > elf.section(s.section).size)
            malformed("symbol " + elf.symbol_name(s) + " lies outside its section");
        located[i] = address[s.section] + s.value;
        // Among symbols of the same name the last one wins here. Relocations go by index, so they
        // are not affected.
        if (const std::string name = elf.symbol_name(s); !name.empty())
            module.symbols[name] = located[i];
    }
    return located;
}

// The relocations of the kernel code model; `import` gives an imported symbol's address, a
// near one (reachable by 32-bit references) when asked.
template <typename Import>
void apply_relocations(const elf_view& elf, const std::vector<uint8_t*>& address,
                       const std::vector<uint8_t*>& located, Import import) {
    for (size_t r = 1; r < elf.count(); ++r) {
        if (elf.section(r).type != type_rela)
            continue;
        const std::vector<relocation_entry> entries = elf.relocations(r);
        const size_t target = elf.section(r).info;
        // A section that is not loaded has no address, so its relocations are skipped.
        if (!address[target])
            continue;
        const std::string target_name = elf.section_name(target);
        for (const relocation_entry& entry : entries) {
            // The low half of info is the type and the high half the symbol index: 0x500000002 is
            // type 2 against symbol 5.
            const uint32_t type = static_cast<uint32_t>(entry.info);
            if (type == reloc_none)
                continue;
            const unsigned width = type == reloc_64 ? 8 : 4;
            // Tests the offset first and then the room left, so the sum cannot overflow.
            if (entry.offset > elf.section(target).size ||
                width > elf.section(target).size - entry.offset)
                malformed("a relocation lies outside " + target_name);
            const size_t index = entry.info >> 32;
            const symbol_entry s = elf.symbol(index);
            const std::string name = elf.symbol_name(s);
            uint8_t* symbol;
            // A 64-bit field can hold any address, so it gets the export's own; the narrower types
            // ask for a near one. For a defined symbol the assignment is also the test, as null
            // means its section was not loaded.
            if (s.section == 0)
                symbol = import(name, type != reloc_64);
            else if (s.section == index_absolute)
                symbol = reinterpret_cast<uint8_t*>(s.value);
            else if (!(symbol = located[index]))
                malformed("a relocation refers to a symbol that is not loaded");
            uint8_t* field = address[target] + entry.offset;
            const int64_t value = reinterpret_cast<int64_t>(symbol) + entry.addend;
            switch (type) {
            case reloc_64:
                std::memcpy(field, &value, 8);
                break;
            case reloc_32s:
            case reloc_pc32:
            case reloc_plt32: {
                // A 32s field holds the address itself, the PC-relative types the distance from
                // the field. A field at 0x40001000 with symbol 0x40003000 and addend -4 gets
                // 0x1ffc; the -4 is there because the processor counts from the end of the 4-byte
                // field.
                const int64_t result =
                    type == reloc_32s ? value : value - reinterpret_cast<int64_t>(field);
                if (!fits_s32(result))
                    refuse(-8, "relocation overflow against " + name + " in " + target_name);
                const auto narrow = static_cast<int32_t>(result);
                std::memcpy(field, &narrow, 4);
                break;
            }
            default:
                refuse(-8, "relocation type " + std::to_string(type) + " in " + target_name +
                               " is not allowed by the kernel code model");
            }
        }
    }
}

// The code sites the host would patch must be what the tables say.
void check_code_sites(const elf_view& elf, const loaded_module& module, const uint8_t* trace_hook,
                      const uint8_t* return_thunk) {
    // A table the module does not have gives size 0, so its loop below does not run.
    auto table = [&](const char* name) -> std::pair<const uint8_t*, uint64_t> {
        const auto placed = module.sections.find(name);
        if (placed == module.sections.end())
            return {nullptr, 0};
        return {placed->second, elf.section(*elf.find(name)).size};
    };
    const auto [traced, traced_size] = table("__mcount_loc");
    for (uint64_t at = 0; at + 8 <= traced_size; at += 8) {
        const uint8_t* call;
        // Entries here are absolute 8-byte addresses that relocation filled in, so this check has
        // to follow apply_relocations. The two tables below hold 4-byte distances from their own
        // fields instead.
        std::memcpy(&call, traced + at, 8);
        if (call[0] != 0xe8 || branch_target(call, true) != trace_hook)
            refuse(-8, "a traced call site does not call the entry-tracing hook");
    }
    const auto [returns, returns_size] = table(".return_sites");
    // Calls are not allowed here: a return site has to jump, so a call to the thunk is refused
    // too.
    for (uint64_t at = 0; at + 4 <= returns_size; at += 4)
        if (branch_target(pc_relative(returns + at), false) != return_thunk)
            refuse(-8, "a return site does not jump to the return thunk");
    const auto [calls, calls_size] = table(".static_call_sites");
    // Each entry is a pair of 4-byte fields, the site and its trampoline, each relative to its own
    // position. A site may call or jump, as a tail call does.
    for (uint64_t at = 0; at + 8 <= calls_size; at += 8)
        if (branch_target(pc_relative(calls + at), true) != pc_relative(calls + at + 4))
            refuse(-8, "a static call site does not call its trampoline");
}

void protect(const module_layout& layout, loaded_module& module) {
    // In the order of the group enumerators, which index this array.
    const int prot[module_layout::groups] = {PROT_READ | PROT_EXEC, PROT_READ,
                                             PROT_READ | PROT_WRITE};
    for (bool init : {false, true})
        if (low_pages* region = (init ? module.init : module.core).get())
            for (int kind = 0; kind < module_layout::groups; ++kind)
                region->protect(layout.start[init][kind], layout.size[init][kind], prot[kind]);
}

// `parameters`: blank-separated name=value settings; unknown names are reported and ignored.
void apply_parameters(const elf_view& elf, const std::vector<uint8_t*>& address,
                      const loaded_module& module, const std::string& parameters,
                      std::vector<std::string>& messages) {
    const auto table = elf.find("__param");
    std::stringstream settings(parameters);
    for (std::string setting; settings >> setting;) {
        const size_t equals = setting.find('=');
        // Without '=' the position is npos, and substr(0, npos) keeps the whole setting as the
        // name.
        const std::string name = setting.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
        bool known = false;
        // A module without a loaded __param section gives size 0, so each setting is reported as
        // unknown.
        const uint64_t size = table && address[*table] ? elf.section(*table).size : 0;
        for (uint64_t at = 0; at + sizeof(kernel_param) <= size; at += sizeof(kernel_param)) {
            // Read from the mapped copy, not from the file, because the name and ops pointers are
            // filled in by relocation.
            const auto* parameter = reinterpret_cast<const kernel_param*>(address[*table] + at);
            if (name != parameter->name)
                continue;
            known = true;
            // One refused value refuses the whole module, though settings before it have already
            // been applied to its memory.
            if (parameter->ops->set(value.c_str(), parameter) != 0)
                refuse(-22,
                       module.name + ": '" + value + "' is invalid for parameter '" + name + "'");
        }
        if (!known)
            messages.push_back(module.name + ": unknown parameter '" + name + "' ignored");
    }
}

void find_identity_record(loaded_module& module) {
    module.record = module.symbol<module_record>("__this_module");
    // Init and exit are reached through this record, so its symbol must lie exactly at the start
    // of its own section before the pointer is used.
    const auto section = module.sections.find(".gnu.linkonce.this_module");
    if (!module.record || section == module.sections.end() ||
        section->second != reinterpret_cast<uint8_t*>(module.record))
        malformed("no module identity record");
    if (module.name != module.record->name)
        refuse(-8, "module identity record names " + std::string(module.record->name) +
                       ", .modinfo names " + module.name);
}

} // namespace

std::vector<uint8_t> read_module_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open module file " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

module_loader::module_loader(kernel& host, std::string trusted_certificate_pem)
    : host_(host), certificate_(std::move(trusted_certificate_pem)) {}

module_loader::~module_loader() {
    // Each pass removes one module, so the loop ends. Unloading uses host_, which therefore must
    // outlive the loader.
    while (!modules_.empty())
        unload(modules_.begin()->first);
}

loaded_module* module_loader::find(const std::string& name) const {
    const auto found = modules_.find(name);
    return found == modules_.end() ? nullptr : found->second.get();
}

load_result module_loader::load(const std::vector<uint8_t>& file, const std::string& parameters) {
    // Local until the load has succeeded, so a refusal at any step frees the module and its
    // mappings.
    auto module = std::make_unique<loaded_module>();
    try {
        const signature_check signature = check_module_signature(file, certificate_);
        if (signature.error)
            refuse(signature.error, signature.message);
        // The view ends at content_size, so no ELF record can be read from the signature data
        // behind it.
        const elf_view elf(file.data(), signature.content_size);
        read_identity(elf, *module, host_);
        if (modules_.count(module->name))
            refuse(-17, "module " + module->name + " is already loaded");
        check_versions(elf, host_);

        const module_layout layout = lay_out(elf);
        const std::vector<uint8_t*> address = place_sections(elf, layout, *module);
        const std::vector<uint8_t*> located = locate_symbols(elf, address, *module);
        auto import = [&](const std::string& name, bool near) -> uint8_t* {
            const kernel_export& e = host_.exports().at(name);
            // A jump stub can stand in for a function but not for an object. A data export is used
            // at its own address, and one that lies too far away ends in a relocation overflow.
            if (e.kind != export_kind::function || !near)
                return const_cast<uint8_t*>(static_cast<const uint8_t*>(e.address));
            // The first request makes an entry holding null and then fills it. One stub for each
            // target serves all modules of this loader, so a function's near address stays the
            // same from one request to the next.
            void*& stub = stubs_[e.address];
            if (!stub)
                stub = host_.low_memory().jump_stub(e.address);
            return static_cast<uint8_t*>(stub);
        };
        apply_relocations(elf, address, located, import);
        // The hooks are asked for as near addresses, since the module's 32-bit branches were
        // relocated to those and the comparison must see the same ones.
        check_code_sites(elf, *module, import("__fentry__", true),
                         import("__x86_return_thunk", true));
        // From here on a write to code or constants faults, so relocation must be finished. The
        // parameter setters called next can still write to the writable group.
        protect(layout, *module);
        apply_parameters(elf, address, *module, parameters, messages_);
        find_identity_record(*module);

        if (module->record->init) {
            // When init fails, the module is freed on return without a call to exit, and neither
            // modules_ nor the host's list has heard of it.
            if (const int result = module->record->init(); result != 0) {
                messages_.push_back(module->name + ": init returned " + std::to_string(result));
                return {result, "init failed", nullptr};
            }
        }
        // Init code and data are gone once init has run: any later use faults.
        if (module->init) {
            // The pages lose their rights but stay mapped, so nothing else can be mapped there
            // while the module lives and a stale pointer cannot reach new data.
            module->init->protect(0, module->init->size(), PROT_NONE);
            module->init_retired = true;
        }
    } catch (const refusal& r) {
        messages_.push_back(r.message);
        return {r.error, r.message, nullptr};
    }
    host_.loaded_modules.insert(module->name);
    // Taken before the move below empties the unique_ptr. The module itself does not move, so the
    // pointer is good until unload.
    loaded_module* result = module.get();
    modules_[module->name] = std::move(module);
    return {0, "", result};
}

bool module_loader::unload(const std::string& name) {
    const auto found = modules_.find(name);
    if (found == modules_.end())
        return false;
    // Exit has to run while the module's code is still mapped; erasing the entry below unmaps it.
    if (found->second->record->exit)
        found->second->record->exit();
    // The destructor passes the map's own key as `name`, so this use must come before the entry is
    // erased.
    host_.loaded_modules.erase(name);
    modules_.erase(found);
    return true;
}

} // namespace simkernel
