#include "tests/sim/sim_hypervisor.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "boot/arch/physical_memory.h"
#include "boot/arch/sev.h"
#include "tests/sim/sim_cpu.h"
#include "tests/sim/sim_halt.h"
#include "tests/sim/sim_ports.h"

namespace sim {

namespace {

hypervisor_model model;

// The MSR protocol as AMD's GHCB standardization defines it: request codes in bits 11:0 and
// the answer each one gets.
constexpr uint64_t code_mask = 0xfff;
constexpr uint64_t frame_mask = ~uint64_t{0xfff};
constexpr uint64_t sev_information_request = 0x002, sev_information_response = 0x001;
constexpr uint64_t cpuid_request = 0x004, cpuid_response = 0x005;
constexpr uint64_t registration_request = 0x012, registration_response = 0x013;
constexpr uint64_t page_state_request = 0x014, page_state_response = 0x015;
constexpr uint64_t features_request = 0x080, features_response = 0x081;
constexpr uint64_t termination_request = 0x100;

// Exit codes served through the GHCB.
constexpr uint64_t exit_rdtsc = 0x6e, exit_cpuid = 0x72, exit_ioio = 0x7b, exit_rdtscp = 0x87;
constexpr uint64_t exit_termination = 0x8000fffe;

// SW_EXITINFO1 of an error answer, with the reason in SW_EXITINFO2.
constexpr uint64_t answer_error = 2;
constexpr uint64_t error_invalid_ghcb = 1;
constexpr uint64_t error_invalid_input = 2;

// What the hypervisor leaves in the bits of an answer register above the value it answers: a
// guest must take only the bits that the instruction it emulates writes.
constexpr uint64_t dirty_upper_bits = 0xd1d1d1d1'd1d1d1d1;
uint64_t with_dirty_bits_above(uint64_t value, unsigned value_bytes) {
    return value_bytes >= 8 ? value : value | (dirty_upper_bits << (8 * value_bytes));
}

// The GHCB page by the offsets of AMD's layout; bit n of the valid bitmap stands for the 8-byte
// field at offset 8 * n.
namespace layout {
constexpr size_t rax = 0x1f8, rcx = 0x308, rdx = 0x310, rbx = 0x318;
constexpr size_t sw_exit_code = 0x390, sw_exit_info_1 = 0x398, sw_exit_info_2 = 0x3a0;
constexpr size_t sw_scratch = 0x3a8, xcr0 = 0x3e8, valid_bitmap = 0x3f0;
constexpr size_t shared_buffer = 0x800, shared_buffer_size = 0x7f0;
constexpr size_t protocol_version = 0xffa, ghcb_usage = 0xffc;
constexpr size_t page_size = 0x1000;
} // namespace layout

struct ghcb_view {
    uint8_t* page;

    [[nodiscard]] uint64_t get(size_t offset) const {
        uint64_t value;
        std::memcpy(&value, page + offset, sizeof value);
        return value;
    }
    void set(size_t offset, uint64_t value) { std::memcpy(page + offset, &value, sizeof value); }
    [[nodiscard]] bool valid(size_t offset) const {
        const size_t bit = offset / 8;
        return (page[layout::valid_bitmap + bit / 8] >> (bit % 8)) & 1;
    }
    void mark_valid(size_t offset) {
        const size_t bit = offset / 8;
        page[layout::valid_bitmap + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    void clear_valid_bitmap() { std::memset(page + layout::valid_bitmap, 0, 16); }
    [[nodiscard]] uint16_t protocol_version() const {
        uint16_t version;
        std::memcpy(&version, page + layout::protocol_version, sizeof version);
        return version;
    }
    [[nodiscard]] uint32_t usage() const {
        uint32_t usage;
        std::memcpy(&usage, page + layout::ghcb_usage, sizeof usage);
        return usage;
    }
};

void breach(const std::string& what) {
    model.breaches.push_back(what);
}

// The simulated processor's answer, which the hypervisor reads from its model: asking is no CPUID
// the guest executed.
uint64_t cpuid_register(uint32_t function, uint32_t subleaf, unsigned index) {
    const arch::cpuid_result r = sim::cpu().answer_cpuid(function, subleaf);
    const uint32_t registers[4] = {r.eax, r.ebx, r.ecx, r.edx};
    return registers[index & 3];
}

void terminate(uint32_t set, uint32_t code, std::optional<uint64_t> detail) {
    if (model.termination)
        breach("guest ran on after its termination");
    model.termination = guest_termination{set, code, detail};
}

uint64_t msr_protocol(uint64_t value) {
    model.msr_requests.push_back(value);
    const uint64_t request = value & code_mask;
    if (const auto it = model.scripted_msr_answers.find(request);
        it != model.scripted_msr_answers.end()) {
        if (request == termination_request)
            terminate((value >> 12) & 0xf, (value >> 16) & 0xff, std::nullopt);
        return it->second;
    }
    switch (request) {
    case sev_information_request:
        return uint64_t{model.maximum_version} << 48 | uint64_t{model.minimum_version} << 32 |
               uint64_t{model.encryption_bit} << 24 | sev_information_response;
    case cpuid_request:
        return cpuid_register(static_cast<uint32_t>(value >> 32), 0, (value >> 30) & 3) << 32 |
               cpuid_response;
    case registration_request:
        model.registered_ghcb = value & frame_mask;
        return (value & frame_mask) | registration_response;
    case page_state_request: {
        const uint64_t frame = value & 0x000ffffffffff000;
        const uint64_t operation = (value >> 52) & 0xf;
        if (operation == 1)
            model.rmp[frame] = rmp_state::private_page;
        else if (operation == 2)
            model.rmp[frame] = rmp_state::shared_page;
        else
            breach("page-state change with operation " + std::to_string(operation));
        return uint64_t{model.page_state_error} << 32 | page_state_response;
    }
    case features_request:
        return model.features << 12 | features_response;
    case termination_request:
        terminate((value >> 12) & 0xf, (value >> 16) & 0xff, std::nullopt);
        return value;
    default:
        breach("unknown MSR-protocol request " + std::to_string(request));
        return 0;
    }
}

bool require(const ghcb_view& input, size_t field, const char* name) {
    if (input.valid(field))
        return true;
    breach(std::string("input ") + name + " not marked valid");
    return false;
}

void answer_output(ghcb_view& ghcb, size_t field, uint64_t value) {
    ghcb.set(field, value);
    if (!model.omit_output_valid_bits)
        ghcb.mark_valid(field);
}

uint32_t port_read(uint16_t port, unsigned width) {
    const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << (8 * width)) - 1);
    auto& bus = sim::ports();
    const auto reader = bus.readers.find(port);
    // Nothing drives an unclaimed port: it reads all ones.
    const uint32_t value = reader == bus.readers.end() ? mask : reader->second(width) & mask;
    bus.log.push_back(sim::read_from(port, value, width));
    return value;
}

void port_write(uint16_t port, uint32_t value, unsigned width) {
    auto& bus = sim::ports();
    bus.log.push_back(sim::wrote(port, value, width));
    if (const auto writer = bus.writers.find(port); writer != bus.writers.end())
        writer->second(value, width);
}

// INS or OUTS of SW_EXITINFO2 elements through the buffer SW_SCRATCH names, which must lie in
// the shared buffer of the GHCB at `address`.
bool serve_string_io(ghcb_view& ghcb, const ghcb_view& input, uint64_t address, bool in,
                     uint16_t port, unsigned width) {
    if (!require(input, layout::sw_scratch, "SW_SCRATCH"))
        return false;
    const uint64_t buffer = address + layout::shared_buffer;
    const uint64_t count = input.get(layout::sw_exit_info_2);
    const uint64_t scratch = input.get(layout::sw_scratch);
    const uint64_t offset = scratch - buffer;
    if (scratch < buffer || offset > layout::shared_buffer_size ||
        count > (layout::shared_buffer_size - offset) / width) {
        breach("string port I/O beyond the GHCB's shared buffer");
        return false;
    }
    uint8_t* const elements = ghcb.page + layout::shared_buffer + offset;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (in) {
            value = port_read(port, width);
            std::memcpy(elements + i * width, &value, width);
        } else {
            std::memcpy(&value, elements + i * width, width);
            port_write(port, value, width);
        }
    }
    return true;
}

// Serves one exit from `input`, the GHCB at `address` as the guest handed it over; false when
// the input is not what the exit needs. Every register is read whole, and every answer carries
// dirty bits above the value it answers.
bool serve_exit(ghcb_view& ghcb, const ghcb_view& input, uint64_t address, uint64_t exit_code) {
    switch (exit_code) {
    case exit_cpuid: {
        if (!require(input, layout::rax, "RAX") || !require(input, layout::rcx, "RCX"))
            return false;
        const uint64_t function = input.get(layout::rax);
        const uint64_t subleaf = input.get(layout::rcx);
        if (function > UINT32_MAX || subleaf > UINT32_MAX) {
            breach("CPUID function or index beyond 32 bits");
            return false;
        }
        const auto ask = [&](unsigned index) {
            return with_dirty_bits_above(cpuid_register(static_cast<uint32_t>(function),
                                                        static_cast<uint32_t>(subleaf), index),
                                         4);
        };
        answer_output(ghcb, layout::rax, ask(0));
        answer_output(ghcb, layout::rbx, ask(1));
        answer_output(ghcb, layout::rcx, ask(2));
        answer_output(ghcb, layout::rdx, ask(3));
        return true;
    }
    case exit_ioio: {
        // EXITINFO1 as the IOIO intercept gives it (AMD APM vol. 2, 15.10.2).
        const uint64_t info = input.get(layout::sw_exit_info_1);
        const bool in = info & 1;
        const auto port = static_cast<uint16_t>(info >> 16);
        const unsigned width = (info & 0x10) ? 1 : (info & 0x20) ? 2 : (info & 0x40) ? 4 : 0;
        if (width == 0) {
            breach("port I/O of no width");
            return false;
        }
        if (info & 0x4)
            return serve_string_io(ghcb, input, address, in, port, width);
        if (in) {
            answer_output(ghcb, layout::rax, with_dirty_bits_above(port_read(port, width), width));
            return true;
        }
        if (!require(input, layout::rax, "RAX"))
            return false;
        const uint64_t data = input.get(layout::rax);
        if (data >> (8 * width) != 0) {
            breach("OUT data beyond its width");
            return false;
        }
        port_write(port, static_cast<uint32_t>(data), width);
        return true;
    }
    case exit_rdtsc:
    case exit_rdtscp: {
        const uint64_t tsc = model.tsc;
        model.tsc += model.tsc_step;
        answer_output(ghcb, layout::rax, with_dirty_bits_above(tsc & 0xffffffff, 4));
        answer_output(ghcb, layout::rdx, with_dirty_bits_above(tsc >> 32, 4));
        if (exit_code == exit_rdtscp)
            answer_output(ghcb, layout::rcx, with_dirty_bits_above(model.tsc_aux, 4));
        return true;
    }
    case exit_termination: {
        const uint64_t reason = input.get(layout::sw_exit_info_1);
        terminate(reason & 0xf, (reason >> 4) & 0xff, input.get(layout::sw_exit_info_2));
        return true;
    }
    default:
        breach("exit code " + std::to_string(exit_code) + " not served");
        return false;
    }
}

void ghcb_exit(uint64_t address) {
    ghcb_view ghcb{static_cast<uint8_t*>(arch::physical_window(address, layout::page_size))};
    const auto set_answer = [&](uint64_t info_1, uint64_t info_2) {
        ghcb.set(layout::sw_exit_info_1, info_1);
        ghcb.set(layout::sw_exit_info_2, info_2);
    };
    // An SNP guest's GHCB is the registered page, and shared: the hypervisor cannot read it else.
    if (model.snp_guest && model.registered_ghcb != address) {
        breach("exit through an unregistered GHCB");
        return set_answer(answer_error, error_invalid_ghcb);
    }
    if (model.snp_guest && model.page_state(address) != rmp_state::shared_page) {
        breach("exit through a private GHCB page");
        return set_answer(answer_error, error_invalid_ghcb);
    }
    if (ghcb.usage() != 0 || ghcb.protocol_version() < model.minimum_version ||
        ghcb.protocol_version() > model.maximum_version) {
        breach("GHCB usage or protocol version not agreed");
        return set_answer(answer_error, error_invalid_ghcb);
    }
    if (!require(ghcb, layout::sw_exit_code, "SW_EXITCODE") ||
        !require(ghcb, layout::sw_exit_info_1, "SW_EXITINFO1") ||
        !require(ghcb, layout::sw_exit_info_2, "SW_EXITINFO2"))
        return set_answer(answer_error, error_invalid_input);

    const uint64_t exit_code = ghcb.get(layout::sw_exit_code);
    model.exits.push_back(exit_code);
    model.exit_infos.emplace_back(ghcb.get(layout::sw_exit_info_1),
                                  ghcb.get(layout::sw_exit_info_2));
    if (const auto it = model.scripted_exit_answers.find(exit_code);
        it != model.scripted_exit_answers.end())
        return set_answer(it->second.first, it->second.second);

    // The hypervisor marks valid only what it hands back.
    static std::array<uint8_t, layout::page_size> input_copy;
    std::memcpy(input_copy.data(), ghcb.page, layout::page_size);
    const ghcb_view input{input_copy.data()};
    ghcb.clear_valid_bitmap();
    if (!serve_exit(ghcb, input, address, exit_code)) {
        std::memcpy(ghcb.page + layout::valid_bitmap, input.page + layout::valid_bitmap, 16);
        return set_answer(answer_error, error_invalid_input);
    }
    set_answer(0, 0);
}

} // namespace

rmp_state hypervisor_model::page_state(uint64_t address) const {
    const auto it = rmp.find(address & frame_mask);
    return it == rmp.end() ? rmp_state::private_page : it->second;
}

hypervisor_model& hypervisor() {
    return model;
}
void reset_hypervisor() {
    model = hypervisor_model{};
}

} // namespace sim

namespace arch {

uint64_t read_ghcb_msr() {
    return sim::hypervisor().ghcb_msr;
}
void write_ghcb_msr(uint64_t value) {
    sim::hypervisor().ghcb_msr = value;
}

void vmgexit() {
    auto& model = sim::hypervisor();
    if (model.ghcb_msr & sim::code_mask)
        model.ghcb_msr = sim::msr_protocol(model.ghcb_msr);
    else
        sim::ghcb_exit(model.ghcb_msr);
}

uint32_t rmpadjust_4k(uint64_t address, uint64_t attributes) {
    auto& model = sim::hypervisor();
    model.rmpadjust_calls.push_back({address, attributes});
    constexpr uint32_t fail_permission = 2;
    return model.guest_vmpl == 0 ? 0 : fail_permission;
}

void halt_with_stack_pointer(uint64_t stack_pointer) {
    sim::hypervisor().halted_stack_pointer = stack_pointer;
    throw sim::halted();
}

} // namespace arch
