// What a fuzz target expects of the code under test: a failed expectation aborts, and libFuzzer
// keeps the input that caused it.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace fuzz
