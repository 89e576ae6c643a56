// Appending the stub's records to the boot page's setup-record list, behind what a boot loader
// put there.
#pragma once

#include <cstdint>

#include "boot_params.h"

namespace efistub {

// Finds the list's last node once; every append links behind it and becomes the new last node.
// The list comes from a boot loader: a walk follows at most `walk_limit` records, and a list that
// has not ended by then (a cycle) gets nothing appended.
class setup_record_appender {
  public:
    static constexpr uint32_t walk_limit = 256;

    explicit setup_record_appender(boot::boot_parameter_block* page);

    // Links `record` (its `next` already 0) behind the last node, or as the head of an empty
    // list. Returns false, linking nothing, when the list has no end within the walk limit.
    [[nodiscard]] bool append(boot::setup_record* record);

  private:
    boot::boot_parameter_block* page_;
    boot::setup_record* last_ = nullptr;
    bool endless_ = false;
};

} // namespace efistub
