// Section placement of loader globals.
#pragma once

// Globals written before the self-copy must live in initialised data: the copy's entry zeroes
// the uninitialised area, and only initialised data travels with the copy.
#define LOADER_KEPT_ACROSS_COPY [[gnu::section(".data.kept")]]
