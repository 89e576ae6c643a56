// The steps that do nothing yet: each answers as a firmware without the feature would, so the
// flow goes on. Host tests put scripted forms in their place (tests/sim/sim_stub_steps.cpp).
#include "efistub/interim_stub_forms.h"

extern "C" {
uint64_t snp_feature_mismatch_bits(uint64_t) {
    return 0;
}
}
