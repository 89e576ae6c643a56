// The two widths of UEFI firmware the stub talks to. Every firmware record is a template over
// one of these, so the x64 and the IA32 layout come from one declaration.
//
// Both layouts are naturally aligned, as the UEFI specification requires (2.3.1, "Data Types"):
// a UINT64 member sits on an 8-byte boundary in the IA32 layout too. Declaring the 64-bit members
// as uint64_t gives exactly that on the x86-64 compilers that build the stub and the host tests.
#pragma once

#include <cstdint>

namespace efistub {

struct x64 {
    using uintn = uint64_t;
    using pointer = uint64_t;
};

struct ia32 {
    using uintn = uint32_t;
    using pointer = uint32_t;
};

} // namespace efistub
