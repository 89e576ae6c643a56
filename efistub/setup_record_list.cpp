#include "efistub/setup_record_list.h"

namespace efistub {

setup_record_appender::setup_record_appender(boot::boot_parameter_block* page)
    : page_(page), last_(reinterpret_cast<boot::setup_record*>(page->header.setup_record_list)) {
    if (last_ == nullptr)
        return;
    while (last_->next != 0)
        last_ = reinterpret_cast<boot::setup_record*>(last_->next);
}

void setup_record_appender::append(boot::setup_record* record) {
    const auto address = reinterpret_cast<uintptr_t>(record);
    if (last_ == nullptr)
        page_->header.setup_record_list = address;
    else
        last_->next = address;
    last_ = record;
}

} // namespace efistub
