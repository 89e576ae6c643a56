// The host unwinder's table format: .orc_unwind holds one 6-byte entry per unwinding state
// and .orc_unwind_ip the s32 PC-relative address from which that state holds (entries of one
// section are sorted by address). A state says where the caller's frame is: the canonical
// frame address (CFA, the stack pointer before the call) is a base register plus an offset,
// the return address lies at CFA - 8, and the caller's frame pointer is either still in RBP
// or saved at CFA + bp_offset.
#pragma once

#include <cstdint>

enum class unwind_base : uint8_t {
    undefined = 0, // no unwinding from here: the end of a function's code
    stack_pointer = 1,
    frame_pointer = 2,
};

enum class unwind_bp_rule : uint8_t {
    in_register = 0, // RBP still holds the caller's value
    saved = 1,       // the caller's RBP is saved at CFA + bp_offset
};

enum class unwind_kind : uint8_t {
    call_frame = 0, // a normal frame: the return address is at CFA - 8
    end = 1,        // no frame to unwind: outside any function
};

struct [[gnu::packed]] unwind_entry {
    int16_t cfa_offset;
    int16_t bp_offset;
    uint8_t registers; // low nibble: unwind_base of the CFA; high nibble: unwind_bp_rule
    uint8_t kind;      // unwind_kind
};
static_assert(sizeof(unwind_entry) == 6);
static_assert(__builtin_offsetof(unwind_entry, bp_offset) == 2);
static_assert(__builtin_offsetof(unwind_entry, registers) == 4);
static_assert(__builtin_offsetof(unwind_entry, kind) == 5);
