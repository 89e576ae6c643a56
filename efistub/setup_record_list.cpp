#include "efistub/setup_record_list.h"

namespace efistub {

setup_record_appender::setup_record_appender(boot::boot_parameter_block* page) : page_(page) {
    auto* node = reinterpret_cast<boot::setup_record*>(page->header.setup_record_list);
    if (node == nullptr)
        return;
    for (uint32_t walked = 1; node->next != 0; ++walked) {
        if (walked == walk_limit) {
            endless_ = true;
            return;
        }
        node = reinterpret_cast<boot::setup_record*>(node->next);
    }
    last_ = node;
}

bool setup_record_appender::append(boot::setup_record* record) {
    if (endless_)
        return false;
    const auto address = reinterpret_cast<uintptr_t>(record);
    if (last_ == nullptr)
        page_->header.setup_record_list = address;
    else
        last_->next = address;
    last_ = record;
    return true;
}

} // namespace efistub
