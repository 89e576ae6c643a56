#include "boot/core/entropy.h"

#include <bit>
#include <cstddef>

#include "boot/arch/cpu.h"
#include "boot/core/build_identification.h"
#include "boot/core/cpu_features.h"
#include "boot/core/port_io.h"
#include "boot/core/string_routines.h"

namespace boot {

namespace {

constexpr int rotation = 7;
constexpr uint64_t spreading_multiplier = 0x5D6008CBF3848DD3;

// i8254: the read-back command latches count and status of counter 0.
constexpr uint16_t timer_command_port = 0x43;
constexpr uint16_t timer_counter0_port = 0x40;
constexpr uint8_t timer_read_back_counter0 = 0xc2;
constexpr uint8_t timer_status_null_count = 0x40;
// A written count reaches the counter within one 1.19 MHz input clock, a few read-backs at
// most; a timer that never clears the flag (or none at all, whose bus floats high) must not
// hang the boot, so the last count read then serves.
constexpr int timer_read_back_limit = 1000;

uint64_t fold(uint64_t h, uint64_t word) {
    return std::rotr(h, rotation) ^ word;
}

uint64_t little_endian_word(const uint8_t* bytes) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i)
        word = word << 8 | bytes[i];
    return word;
}

// Whole 8-byte words of the text and its NUL; a last part of 1 to 7 bytes is left out.
uint64_t fold_text(uint64_t h, const char* text) {
    const size_t words = (string_length(text) + 1) / 8;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < words; ++i)
        h = fold(h, little_endian_word(bytes + 8 * i));
    return h;
}

uint64_t fold_page(uint64_t h, const boot_parameter_block& page) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&page);
    for (size_t offset = 0; offset < sizeof page; offset += 8)
        h = fold(h, little_endian_word(bytes + offset));
    return h;
}

// On the UEFI roads the port table stays empty; the direct forms serve there.
uint8_t timer_read(uint16_t port) {
    return port_io_ops.read_byte ? port_io_ops.read_byte(port) : port_read_byte(port);
}

void timer_write(uint16_t port, uint8_t value) {
    if (port_io_ops.write_byte)
        port_io_ops.write_byte(port, value);
    else
        port_write_byte(port, value);
}

uint16_t read_timer_count() {
    uint8_t low = 0, high = 0;
    for (int attempt = 0; attempt < timer_read_back_limit; ++attempt) {
        timer_write(timer_command_port, timer_read_back_counter0);
        const uint8_t status = timer_read(timer_counter0_port);
        low = timer_read(timer_counter0_port);
        high = timer_read(timer_counter0_port);
        if (!(status & timer_status_null_count))
            break;
    }
    return static_cast<uint16_t>(high << 8 | low);
}

uint64_t mix_hardware_sources(uint64_t h) {
    uint64_t value;
    const bool mixed_random = hardware_random_u64(value);
    if (mixed_random)
        h ^= value;
    const bool has_tsc = cpu_capability_present(capability_time_stamp_counter);
    if (has_tsc)
        h ^= arch::read_tsc();
    if (!mixed_random && !has_tsc)
        h ^= read_timer_count();
    return h;
}

// The sum of both halves of the 128-bit product spreads every input bit over the result.
uint64_t spread(uint64_t h) {
    const unsigned __int128 product = static_cast<unsigned __int128>(h) * spreading_multiplier;
    return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

} // namespace

uint64_t random_u64_from(const char* build_text, const boot_parameter_block& page) {
    return spread(mix_hardware_sources(fold_page(fold_text(0, build_text), page)));
}

uint64_t boot_random_u64([[maybe_unused]] const char* purpose) {
    return random_u64_from(build_identification_text, *active_boot_parameters);
}

} // namespace boot
