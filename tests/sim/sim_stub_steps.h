// Scripted forms of the main flow's steps that do nothing yet in the image
// (efistub/interim_stub_steps.cpp), so host tests can fail each one, see the order in which the
// flow takes them and what it hands them. Each form goes when its step gets its real version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "efistub/interim_stub_forms.h"

namespace sim {

struct stub_steps {
    // Answers.
    uint64_t unsupported_snp_bits = 0;

    // What the flow handed over.
    std::vector<std::string> log; // the steps' names, in call order
    uint64_t snp_status_checked = 0;

    // Called with each step's name as it is taken (to interleave with firmware calls).
    std::function<void(const std::string&)> observer;
};

stub_steps& steps();
void reset_stub_steps();

} // namespace sim
