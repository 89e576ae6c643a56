// The copies and clears of compiler_support.cpp, for the applications' own use too.
#pragma once

#include <cstddef>

extern "C" {
void* memset(void* destination, int value, size_t length);
void* memcpy(void* destination, const void* source, size_t length);
}
