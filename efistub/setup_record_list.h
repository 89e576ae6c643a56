// Appending the stub's records to the boot page's setup-record list, behind what a boot loader
// put there.
#pragma once

#include "boot_params.h"

namespace efistub {

// Finds the list's last node once; every append links behind it and becomes the new last node.
class setup_record_appender {
  public:
    explicit setup_record_appender(boot::boot_parameter_block* page);

    // Links `record` (its `next` already 0) behind the last node, or as the head of an empty
    // list.
    void append(boot::setup_record* record);

  private:
    boot::boot_parameter_block* page_;
    boot::setup_record* last_;
};

} // namespace efistub
