// Fills the opcode table index once before any test runs, as the GHCB set-up does before the
// first decode.
#pragma once

#include <gtest/gtest.h>

#include "boot/confidential/opcode_attribute.h"

namespace boot {

class opcode_index_environment : public ::testing::Environment {
  public:
    void SetUp() override { fill_opcode_table_index(); }
};

inline const auto* const opcode_index_registration =
    ::testing::AddGlobalTestEnvironment(new opcode_index_environment);

} // namespace boot
