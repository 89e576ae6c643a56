#include "tools/module_finisher/unwind_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/module_finisher/export_table.h"

namespace finisher {
namespace {

// DWARF register numbers of x86-64.
constexpr uint64_t dwarf_rbp = 6;
constexpr uint64_t dwarf_rsp = 7;

struct frame_state {
    uint64_t cfa_register = dwarf_rsp;
    int64_t cfa_offset = 8;
    bool rbp_saved = false;
    int64_t rbp_offset = 0;
    bool operator==(const frame_state&) const = default;
};

class byte_reader {
  public:
    byte_reader(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t end)
        : bytes_(bytes), at_(at), end_(end) {}
    uint64_t at() const { return at_; }
    bool done() const { return at_ >= end_; }
    uint8_t u8() {
        need(1);
        return bytes_[at_++];
    }
    uint64_t fixed(unsigned width) {
        need(width);
        uint64_t value = 0;
        std::memcpy(&value, bytes_.data() + at_, width);
        at_ += width;
        return value;
    }
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t byte = u8();
            if (shift < 64)
                value |= uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80))
                return value;
        }
    }
    int64_t sleb() {
        int64_t value = 0;
        unsigned shift = 0;
        uint8_t byte;
        do {
            byte = u8();
            if (shift < 64)
                value |= int64_t{byte & 0x7f} << shift;
            shift += 7;
        } while (byte & 0x80);
        if (shift < 64 && (byte & 0x40))
            value |= -(int64_t{1} << shift);
        return value;
    }
    std::string text() {
        std::string s;
        while (char c = static_cast<char>(u8()))
            s += c;
        return s;
    }
    void skip(uint64_t count) {
        need(count);
        at_ += count;
    }

  private:
    void need(uint64_t count) const {
        if (count > end_ - at_)
            throw finish_error(".eh_frame: a record runs past its end");
    }
    const std::vector<uint8_t>& bytes_;
    uint64_t at_, end_;
};

struct common_information {
    uint64_t code_alignment = 1;
    int64_t data_alignment = -8;
    bool has_augmentation_data = false;
    uint8_t address_encoding = 0;
    frame_state initial;
    std::vector<uint8_t> initial_instructions;
};

struct function_rows {
    size_t section;
    uint64_t start, end;
    std::vector<std::pair<uint64_t, frame_state>> rows;
};

// Runs call-frame instructions from `state` at `location`, recording every change.
void run_instructions(byte_reader& in, const common_information& common, uint64_t& location,
                      frame_state& state, std::vector<std::pair<uint64_t, frame_state>>* rows) {
    std::vector<frame_state> remembered;
    auto record = [&] {
        if (!rows)
            return;
        if (!rows->empty() && rows->back().first == location)
            rows->back().second = state;
        else
            rows->push_back({location, state});
    };
    auto set_register = [&](uint64_t reg, bool saved, int64_t offset) {
        if (reg == dwarf_rbp) {
            state.rbp_saved = saved;
            state.rbp_offset = offset;
        }
    };
    while (!in.done()) {
        const uint8_t op = in.u8();
        const uint8_t high = op & 0xc0, low = op & 0x3f;
        if (high == 0x40) {
            location += low * common.code_alignment;
            continue;
        }
        if (high == 0x80) {
            set_register(low, true, static_cast<int64_t>(in.uleb()) * common.data_alignment);
        } else if (high == 0xc0) {
            set_register(low, common.initial.rbp_saved, common.initial.rbp_offset);
        } else {
            switch (op) {
            case 0x00: // nop
                continue;
            case 0x02:
                location += in.fixed(1) * common.code_alignment;
                continue;
            case 0x03:
                location += in.fixed(2) * common.code_alignment;
                continue;
            case 0x04:
                location += in.fixed(4) * common.code_alignment;
                continue;
            case 0x05: { // offset_extended
                const uint64_t reg = in.uleb();
                set_register(reg, true, static_cast<int64_t>(in.uleb()) * common.data_alignment);
                break;
            }
            case 0x06: // restore_extended
            case 0x08: // same_value
                if (in.uleb() == dwarf_rbp)
                    set_register(dwarf_rbp, false, 0);
                break;
            case 0x07: // undefined
                in.uleb();
                break;
            case 0x0a:
                remembered.push_back(state);
                continue;
            case 0x0b:
                if (remembered.empty())
                    throw finish_error(".eh_frame: restore_state without remember_state");
                state = remembered.back();
                remembered.pop_back();
                break;
            case 0x0c: // def_cfa
                state.cfa_register = in.uleb();
                state.cfa_offset = static_cast<int64_t>(in.uleb());
                break;
            case 0x0d:
                state.cfa_register = in.uleb();
                break;
            case 0x0e:
                state.cfa_offset = static_cast<int64_t>(in.uleb());
                break;
            case 0x11: { // offset_extended_sf
                const uint64_t reg = in.uleb();
                set_register(reg, true, in.sleb() * common.data_alignment);
                break;
            }
            case 0x12: // def_cfa_sf
                state.cfa_register = in.uleb();
                state.cfa_offset = in.sleb() * common.data_alignment;
                break;
            case 0x13:
                state.cfa_offset = in.sleb() * common.data_alignment;
                break;
            case 0x2e: // GNU_args_size
                in.uleb();
                continue;
            default:
                char name[8];
                std::snprintf(name, sizeof name, "0x%02x", op);
                throw finish_error(std::string(".eh_frame: call-frame instruction ") + name +
                                   " has no unwind-table form");
            }
        }
        record();
    }
}

unwind_entry entry_for(const frame_state& state) {
    unwind_entry entry{};
    if (state.cfa_register == dwarf_rsp)
        entry.registers = static_cast<uint8_t>(unwind_base::stack_pointer);
    else if (state.cfa_register == dwarf_rbp)
        entry.registers = static_cast<uint8_t>(unwind_base::frame_pointer);
    else
        throw finish_error(".eh_frame: a frame address based on DWARF register " +
                           std::to_string(state.cfa_register) + " has no unwind-table form");
    if (state.cfa_offset < INT16_MIN || state.cfa_offset > INT16_MAX ||
        state.rbp_offset < INT16_MIN || state.rbp_offset > INT16_MAX)
        throw finish_error(".eh_frame: a frame offset does not fit the unwind table");
    entry.cfa_offset = static_cast<int16_t>(state.cfa_offset);
    if (state.rbp_saved) {
        entry.registers |= static_cast<uint8_t>(unwind_bp_rule::saved) << 4;
        entry.bp_offset = static_cast<int16_t>(state.rbp_offset);
    }
    entry.kind = static_cast<uint8_t>(unwind_kind::call_frame);
    return entry;
}

} // namespace

std::vector<unwind_row> unwind_rows_from_frame_information(const tools::elf64_file& object,
                                                           const object_mapping& mapping) {
    const auto& sections = object.sections();
    const tools::elf_section* frames = object.find_section(".eh_frame");
    if (!frames)
        throw finish_error("the module object has no .eh_frame: build it with "
                           "-fasynchronous-unwind-tables");
    std::map<uint64_t, tools::elf_relocation> relocation_at;
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].type == elf::section_rela && sections[i].info < sections.size() &&
            &sections[sections[i].info] == frames)
            for (const auto& r : object.relocations(sections[i]))
                relocation_at[r.offset] = r;

    const std::vector<uint8_t> bytes = object.section_bytes(*frames);
    std::map<uint64_t, common_information> commons;
    std::vector<function_rows> functions;
    uint64_t at = 0;
    while (at + 4 <= bytes.size()) {
        byte_reader header(bytes, at, bytes.size());
        const uint64_t length = header.fixed(4);
        if (length == 0)
            break;
        if (length == 0xffffffff)
            throw finish_error(".eh_frame: 64-bit records are not supported");
        const uint64_t body = header.at(), end = body + length;
        if (end > bytes.size())
            throw finish_error(".eh_frame: a record runs past the section");
        byte_reader in(bytes, body, end);
        const uint64_t id = in.fixed(4);
        if (id == 0) {
            common_information common;
            const uint8_t version = in.u8();
            const std::string augmentation = in.text();
            common.code_alignment = in.uleb();
            common.data_alignment = in.sleb();
            if (version == 1)
                in.u8();
            else
                in.uleb();
            if (!augmentation.empty() && augmentation[0] == 'z') {
                common.has_augmentation_data = true;
                const uint64_t data_length = in.uleb();
                const uint64_t data_end = in.at() + data_length;
                for (char c : augmentation.substr(1)) {
                    if (c == 'R')
                        common.address_encoding = in.u8();
                    else if (c == 'S')
                        continue;
                    else
                        throw finish_error(".eh_frame: augmentation '" + augmentation +
                                           "' is not supported");
                }
                if (in.at() != data_end)
                    throw finish_error(".eh_frame: malformed augmentation data");
            }
            uint64_t location = 0;
            run_instructions(in, common, location, common.initial, nullptr);
            commons[at] = common;
        } else {
            const uint64_t common_at = body - id;
            const auto found = commons.find(common_at);
            if (found == commons.end())
                throw finish_error(".eh_frame: a frame record names no common record");
            const common_information& common = found->second;
            if (common.address_encoding != 0x1b)
                throw finish_error(".eh_frame: expected PC-relative 32-bit code addresses");
            const uint64_t start_field = in.at();
            const auto relocation = relocation_at.find(start_field);
            if (relocation == relocation_at.end())
                throw finish_error(".eh_frame: a frame record's code address is not relocated");
            in.skip(4);
            const uint64_t range = in.fixed(4);
            if (common.has_augmentation_data)
                in.skip(in.uleb());
            const tools::elf_symbol& target = object.symbols().at(relocation->second.symbol_index);
            if (target.section_index == 0 || target.section_index >= sections.size() ||
                !mapping.sections[target.section_index])
                throw finish_error(".eh_frame: a frame record describes no kept code section");
            function_rows function;
            function.section = *mapping.sections[target.section_index];
            function.start = target.value + static_cast<uint64_t>(relocation->second.addend);
            function.end = function.start + range;
            frame_state state = common.initial;
            uint64_t location = function.start;
            function.rows.push_back({location, state});
            run_instructions(in, common, location, state, &function.rows);
            functions.push_back(std::move(function));
        }
        at = end;
    }

    std::sort(functions.begin(), functions.end(), [](const auto& a, const auto& b) {
        return std::tie(a.section, a.start) < std::tie(b.section, b.start);
    });
    std::vector<unwind_row> rows;
    for (size_t f = 0; f < functions.size(); ++f) {
        const function_rows& function = functions[f];
        const frame_state* previous = nullptr;
        for (const auto& [location, state] : function.rows) {
            if (location >= function.end)
                break;
            if (previous && *previous == state)
                continue;
            rows.push_back({function.section, location, entry_for(state)});
            previous = &state;
        }
        const bool followed = f + 1 < functions.size() &&
                              functions[f + 1].section == function.section &&
                              functions[f + 1].start == function.end;
        if (!followed) {
            unwind_entry end{};
            end.kind = static_cast<uint8_t>(unwind_kind::end);
            rows.push_back({function.section, function.end, end});
        }
    }
    return rows;
}

} // namespace finisher
