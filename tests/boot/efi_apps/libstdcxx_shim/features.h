/* libstdc++'s configuration header includes the C library's features.h for its version test.
   The firmware target has no C library: no glibc feature is present. */
#pragma once
#define __GLIBC_PREREQ(major, minor) 0
