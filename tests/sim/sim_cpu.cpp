#include "tests/sim/sim_cpu.h"

#include "tests/sim/sim_vmm_communication.h"

namespace sim {

namespace {
cpu_model model;
}

cpu_model& cpu() {
    return model;
}
void reset_cpu() {
    model = cpu_model{};
}

arch::cpuid_result cpu_model::answer_cpuid(uint32_t leaf, uint32_t subleaf) const {
    auto it = cpuid_leaves.find({leaf, subleaf});
    if (it == cpuid_leaves.end())
        it = cpuid_leaves.find({leaf, 0});
    return it == cpuid_leaves.end() ? arch::cpuid_result{} : it->second;
}

} // namespace sim

namespace arch {

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    ++sim::cpu().cpuid_calls;
    if (sim::cpu().before_cpuid)
        sim::cpu().before_cpuid(leaf, subleaf);
    if (!sim::vc_reaches_loader_table())
        return sim::cpu().answer_cpuid(leaf, subleaf);
    constexpr uint64_t exit_code_cpuid = 0x72;
    constexpr uint64_t dirty_high = sim::dirty_register_bits << 32;
    boot::exception_frame frame{};
    frame.rax = dirty_high | leaf;
    frame.rcx = dirty_high | subleaf;
    frame.rbx = frame.rdx = sim::dirty_register_bits;
    const boot::exception_frame done = sim::raise_vc(exit_code_cpuid, {0x0f, 0xa2}, frame);
    // CPUID writes 32-bit registers, which clears their upper halves.
    if ((done.rax | done.rbx | done.rcx | done.rdx) >> 32)
        throw sim::vc_not_served("CPUID through #VC left an upper half set");
    return {static_cast<uint32_t>(done.rax), static_cast<uint32_t>(done.rbx),
            static_cast<uint32_t>(done.rcx), static_cast<uint32_t>(done.rdx)};
}

uint64_t read_msr(uint32_t msr) {
    auto it = sim::cpu().msrs.find(msr);
    return it == sim::cpu().msrs.end() ? 0 : it->second;
}

uint64_t read_cr0() {
    return sim::cpu().cr0;
}
uint64_t read_cr3() {
    return sim::cpu().cr3;
}
uint64_t read_cr4() {
    return sim::cpu().cr4;
}
void write_cr0(uint64_t value) {
    sim::cpu().cr0 = value;
}
void write_cr3(uint64_t value) {
    sim::cpu().cr3 = value;
    if (sim::cpu().on_cr3_write)
        sim::cpu().on_cr3_write(value);
}
void write_cr4(uint64_t value) {
    sim::cpu().cr4 = value;
}
uint64_t read_word_through_tables(uint64_t tables, const volatile uint64_t* word,
                                  uint64_t restore) {
    write_cr3(tables);
    const uint64_t value = *word;
    write_cr3(restore);
    return value;
}

uint64_t read_xcr0() {
    return sim::cpu().xcr0;
}

uint64_t read_tsc() {
    const uint64_t value = sim::cpu().tsc;
    sim::cpu().tsc += sim::cpu().tsc_step;
    return value;
}

bool try_rdrand(uint64_t& value) {
    auto& answers = sim::cpu().rdrand_answers;
    if (answers.empty())
        return false;
    const auto answer = answers.front();
    answers.pop_front();
    if (!answer)
        return false;
    value = *answer;
    return true;
}

uint64_t read_flags() {
    return sim::cpu().rflags;
}

void write_flags(uint64_t value) {
    constexpr uint64_t id_flag = 1u << 21;
    if (sim::cpu().id_flag_fixed)
        value = (value & ~id_flag) | (sim::cpu().rflags & id_flag);
    sim::cpu().rflags = value;
}

x87_words reset_x87() {
    // CR0.EM or CR0.TS make FNINIT fault; the probe then sees nothing stored.
    constexpr uint64_t em_or_ts = (1u << 2) | (1u << 3);
    if (!sim::cpu().x87_present || (sim::cpu().cr0 & em_or_ts))
        return {0xffff, 0xffff};
    return {0x0000, 0x037f};
}

} // namespace arch
