// Fuzz target for the 16-bit setup's memory detection on arbitrary BIOS answers: each E820h call
// takes its answer from the input (signature or not, carry, continuation value, the entry), then
// E801h and 88h answer from it too. Whatever the answers, the table holds at most its capacity
// and exactly the entries answered with the signature and no carry, in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/core/boot_params.h"
#include "boot/core/console.h"
#include "boot/setup/bios.h"
#include "boot/setup/memory_detect.h"
#include "boot/setup/real_mode.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint32_t smap = 0x534d4150;
const uint8_t* input;
size_t input_left;
void* entry_buffer; // what the setup handed the BIOS in EDI
std::vector<boot::memory_map_entry> answered;

uint8_t take() {
    if (input_left == 0)
        return 0xff;
    --input_left;
    return *input++;
}
uint32_t take32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t{take()} << (8 * i);
    return value;
}

} // namespace

void boot::print_warning(const char*) {}

uint16_t boot::setup::setup_segment() {
    return 0x1000;
}
uint32_t boot::setup::offset_in_segment(const void* object) {
    entry_buffer = const_cast<void*>(object);
    return 0x100;
}

// The input's next answer to the call in `in`.
extern "C" void bios_interrupt(uint8_t vector, const boot::setup::bios_registers* in,
                               boot::setup::bios_registers* out) {
    boot::setup::bios_registers r = *in;
    r.eflags = 0;
    const uint8_t control = take();
    if (vector == 0x15 && in->eax == 0xe820) {
        fuzz::check(in->edi == 0x100 && in->ecx <= sizeof(boot::memory_map_entry));
        r.eax = control & 1 ? smap : take32();
        if (control & 2)
            r.eflags |= boot::setup::flag_carry;
        r.ebx = control & 4 ? 0 : take32();
        uint8_t bytes[sizeof(boot::memory_map_entry)];
        for (uint8_t& byte : bytes)
            byte = take();
        std::memcpy(entry_buffer, bytes, sizeof bytes);
        if (r.eax == smap && !(r.eflags & boot::setup::flag_carry)) {
            boot::memory_map_entry entry;
            std::memcpy(&entry, bytes, sizeof entry);
            answered.push_back(entry);
        }
    } else {
        r.eax = take32();
        r.ebx = take32();
        r.ecx = take32();
        r.edx = take32();
        if (control & 1)
            r.eflags |= boot::setup::flag_carry;
    }
    *out = r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input = data;
    input_left = size;
    answered.clear();
    boot::boot_parameter_block page{};
    boot::setup::detect_memory(page);
    fuzz::check(page.memory_map_count <= boot::memory_map_capacity);
    fuzz::check(page.memory_map_count <= answered.size());
    for (unsigned i = 0; i < page.memory_map_count; ++i)
        fuzz::check(std::memcmp(&page.memory_map[i], &answered[i], sizeof answered[i]) == 0);
    return 0;
}
