// The memory routines of memory.cpp; the compiler also calls them on its own.
#pragma once

#include <cstddef>

extern "C" {
void* memset(void* destination, int value, size_t length);
void* memmove(void* destination, const void* source, size_t length);
void* memcpy(void* destination, const void* source, size_t length);
int memcmp(const void* left, const void* right, size_t length);
}
