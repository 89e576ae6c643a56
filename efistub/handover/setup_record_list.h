// Appending the stub's records to the boot page's setup-record list, behind what a boot loader
// put there.
#pragma once

#include <cstdint>

#include "boot/core/boot_params.h"

namespace efistub {

// Finds the list's last node once, by the loader's walk (cycle-safe; a record out of reach, as
// stub_address_bits judges it, ends it); every append links behind that node and becomes the new
// last node.
class setup_record_appender {
  public:
    explicit setup_record_appender(boot::boot_parameter_block* page);

    // Whether the boot loader's list went on past its last node within reach: into a record out
    // of reach, or back into itself. The first append replaces that link, which cuts the rest off.
    [[nodiscard]] bool list_goes_on() const { return goes_on_; }

    // Links `record` (its `next` already 0) behind the last node, or as the head of an empty list.
    void append(boot::setup_record* record);

    // Ends the list at its last node (an empty list when there is none).
    void end_list();

  private:
    boot::boot_parameter_block* page_;
    boot::setup_record* last_ = nullptr;
    bool goes_on_ = false;
};

} // namespace efistub
