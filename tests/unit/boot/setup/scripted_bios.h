// The scripted BIOS of the setup's tests, reset around each test that uses it.
#pragma once

#include "tests/sim/sim_bios.h"

struct fresh_bios {
    fresh_bios() { sim::reset_bios(); }
    ~fresh_bios() { sim::reset_bios(); }
};
