/*
 * Keeps a list of named address ranges and ends the boot when a checked range overlaps a recorded
 * one. A check sees only what was added before it, and adding compares nothing.
 */
#include "tests/boot/testloader/occupied_memory.h"

#include "tests/boot/testloader/serial.h"

namespace testloader {
namespace {

void write_range(range where) {
    serial_write("[");
    serial_write_hex(where.start);
    serial_write(", ");
    serial_write_hex(where.end);
    serial_write(")");
}

} // namespace

void occupied_memory::add(const char* what, range where) {
    if (count_ == capacity) {
        fail("too many occupied ranges");
    }
    // Only the pointer to the name is stored, so the string must outlive this object.
    entries_[count_++] = {what, where};
}

void occupied_memory::require_clear(const char* what, range where) const {
    for (uint32_t i = 0; i < count_; ++i) {
        const entry& other = entries_[i];
        // Ends are exclusive: [0x1000, 0x2000) and [0x2000, 0x3000) touch but do not meet.
        if (where.start < other.where.end && other.where.start < where.end) {
            serial_write("testloader: ");
            serial_write(what);
            serial_write(" ");
            write_range(where);
            serial_write(" meets ");
            serial_write(other.what);
            serial_write(" ");
            write_range(other.where);
            serial_write("\n");
            fail("the scenario places things on top of each other (see the line above)");
        }
    }
}

} // namespace testloader
