#include "sim/sim_hypervisor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "arch/cpu.h"
#include "arch/physical_memory.h"
#include "arch/sev.h"
#include "confidential/ghcb.h"
#include "sim/sim_cpu.h"
#include "sim/sim_halt.h"
#include "sim/sim_ports.h"

namespace sim {

namespace {

hypervisor_model model;

using boot::ghcb_field;
using boot::ghcb_page;

constexpr uint64_t code_mask = 0xfff;
constexpr uint64_t frame_mask = ~uint64_t{0xfff};
// SW_EXITINFO1 of an error answer, with the reason in SW_EXITINFO2.
constexpr uint64_t answer_error = 2;
constexpr uint64_t error_invalid_ghcb = 1;
constexpr uint64_t error_invalid_input = 2;

void breach(const std::string& what) {
    model.breaches.push_back(what);
}

// The simulated processor's answer; the hypervisor asking is no CPUID the guest executed, so it
// does not count as one.
uint64_t cpuid_register(uint32_t function, uint32_t subleaf, unsigned index) {
    const unsigned executed = sim::cpu().cpuid_calls;
    const arch::cpuid_result r = arch::cpuid(function, subleaf);
    sim::cpu().cpuid_calls = executed;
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
        if (request == boot::msr_termination_request)
            terminate((value >> 12) & 0xf, (value >> 16) & 0xff, std::nullopt);
        return it->second;
    }
    switch (request) {
    case boot::msr_sev_information_request:
        return uint64_t{model.maximum_version} << 48 | uint64_t{model.minimum_version} << 32 |
               uint64_t{model.encryption_bit} << 24 | boot::msr_sev_information_response;
    case boot::msr_cpuid_request:
        return cpuid_register(static_cast<uint32_t>(value >> 32), 0, (value >> 30) & 3) << 32 |
               boot::msr_cpuid_response;
    case boot::msr_registration_request:
        model.registered_ghcb = value & frame_mask;
        return (value & frame_mask) | boot::msr_registration_response;
    case boot::msr_page_state_request: {
        const uint64_t frame = value & 0x000ffffffffff000;
        const uint64_t operation = (value >> 52) & 0xf;
        if (operation == 1)
            model.rmp[frame] = rmp_state::private_page;
        else if (operation == 2)
            model.rmp[frame] = rmp_state::shared_page;
        else
            breach("page-state change with operation " + std::to_string(operation));
        return uint64_t{model.page_state_error} << 32 | boot::msr_page_state_response;
    }
    case boot::msr_features_request:
        return model.features << 12 | boot::msr_features_response;
    case boot::msr_termination_request:
        terminate((value >> 12) & 0xf, (value >> 16) & 0xff, std::nullopt);
        return value;
    default:
        breach("unknown MSR-protocol request " + std::to_string(request));
        return 0;
    }
}

bool require(const ghcb_page& ghcb, ghcb_field field, const char* name) {
    if (boot::ghcb_is_valid(ghcb, field))
        return true;
    breach(std::string("input ") + name + " not marked valid");
    return false;
}

void answer_output(ghcb_page& ghcb, ghcb_field field, uint64_t& slot, uint64_t value) {
    slot = value;
    if (!model.omit_output_valid_bits)
        boot::ghcb_mark_valid(ghcb, field);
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
    value &= static_cast<uint32_t>((uint64_t{1} << (8 * width)) - 1);
    auto& bus = sim::ports();
    bus.log.push_back(sim::wrote(port, value, width));
    if (const auto writer = bus.writers.find(port); writer != bus.writers.end())
        writer->second(value, width);
}

// INS or OUTS of SW_EXITINFO2 elements through the buffer SW_SCRATCH names, which must lie in
// the shared buffer of the GHCB at `address`.
bool serve_string_io(ghcb_page& ghcb, const ghcb_page& input, uint64_t address, bool in,
                     uint16_t port, unsigned width) {
    if (!require(input, ghcb_field::sw_scratch, "SW_SCRATCH"))
        return false;
    const uint64_t buffer = address + offsetof(ghcb_page, shared_buffer);
    const uint64_t count = ghcb.sw_exit_info_2;
    const uint64_t offset = ghcb.sw_scratch - buffer;
    if (ghcb.sw_scratch < buffer || offset > sizeof ghcb.shared_buffer ||
        count > (sizeof ghcb.shared_buffer - offset) / width) {
        breach("string port I/O beyond the GHCB's shared buffer");
        return false;
    }
    uint8_t* const elements = ghcb.shared_buffer + offset;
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
// the input is not what the exit needs.
bool serve_exit(ghcb_page& ghcb, const ghcb_page& input, uint64_t address, uint64_t exit_code) {
    switch (exit_code) {
    case boot::exit_code_cpuid: {
        if (!require(input, ghcb_field::rax, "RAX") || !require(input, ghcb_field::rcx, "RCX"))
            return false;
        const auto function = static_cast<uint32_t>(ghcb.rax);
        const auto subleaf = static_cast<uint32_t>(ghcb.rcx);
        answer_output(ghcb, ghcb_field::rax, ghcb.rax, cpuid_register(function, subleaf, 0));
        answer_output(ghcb, ghcb_field::rbx, ghcb.rbx, cpuid_register(function, subleaf, 1));
        answer_output(ghcb, ghcb_field::rcx, ghcb.rcx, cpuid_register(function, subleaf, 2));
        answer_output(ghcb, ghcb_field::rdx, ghcb.rdx, cpuid_register(function, subleaf, 3));
        return true;
    }
    case boot::exit_code_ioio: {
        // EXITINFO1 as the IOIO intercept gives it (AMD APM vol. 2, 15.10.2).
        const uint64_t info = ghcb.sw_exit_info_1;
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
            answer_output(ghcb, ghcb_field::rax, ghcb.rax, port_read(port, width));
        } else {
            if (!require(input, ghcb_field::rax, "RAX"))
                return false;
            port_write(port, static_cast<uint32_t>(ghcb.rax), width);
        }
        return true;
    }
    case boot::exit_code_rdtsc:
    case boot::exit_code_rdtscp: {
        const uint64_t tsc = model.tsc;
        model.tsc += model.tsc_step;
        answer_output(ghcb, ghcb_field::rax, ghcb.rax, tsc & 0xffffffff);
        answer_output(ghcb, ghcb_field::rdx, ghcb.rdx, tsc >> 32);
        if (exit_code == boot::exit_code_rdtscp)
            answer_output(ghcb, ghcb_field::rcx, ghcb.rcx, model.tsc_aux);
        return true;
    }
    case boot::exit_code_termination:
        terminate(ghcb.sw_exit_info_1 & 0xf, (ghcb.sw_exit_info_1 >> 4) & 0xff,
                  ghcb.sw_exit_info_2);
        return true;
    default:
        breach("exit code " + std::to_string(exit_code) + " not served");
        return false;
    }
}

void ghcb_exit(uint64_t address) {
    auto& ghcb = *arch::physical<ghcb_page>(address);
    const auto set_answer = [&](uint64_t info_1, uint64_t info_2) {
        ghcb.sw_exit_info_1 = info_1;
        ghcb.sw_exit_info_2 = info_2;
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
    if (ghcb.ghcb_usage != 0 || ghcb.protocol_version < model.minimum_version ||
        ghcb.protocol_version > model.maximum_version) {
        breach("GHCB usage or protocol version not agreed");
        return set_answer(answer_error, error_invalid_ghcb);
    }
    if (!require(ghcb, ghcb_field::sw_exit_code, "SW_EXITCODE") ||
        !require(ghcb, ghcb_field::sw_exit_info_1, "SW_EXITINFO1") ||
        !require(ghcb, ghcb_field::sw_exit_info_2, "SW_EXITINFO2"))
        return set_answer(answer_error, error_invalid_input);

    const uint64_t exit_code = ghcb.sw_exit_code;
    model.exits.push_back(exit_code);
    model.exit_infos.emplace_back(ghcb.sw_exit_info_1, ghcb.sw_exit_info_2);
    if (const auto it = model.scripted_exit_answers.find(exit_code);
        it != model.scripted_exit_answers.end())
        return set_answer(it->second.first, it->second.second);

    // The hypervisor marks valid only what it hands back.
    static ghcb_page input;
    input = ghcb;
    std::fill(std::begin(ghcb.valid_bitmap), std::end(ghcb.valid_bitmap), uint8_t{0});
    if (!serve_exit(ghcb, input, address, exit_code)) {
        std::copy(std::begin(input.valid_bitmap), std::end(input.valid_bitmap), ghcb.valid_bitmap);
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
