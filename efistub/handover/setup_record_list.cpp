#include "efistub/handover/setup_record_list.h"

#include "boot/arch/physical_memory.h"
#include "boot/core/setup_records.h"
#include "efistub/handover/boot_page_addresses.h"

namespace efistub {

setup_record_appender::setup_record_appender(boot::boot_parameter_block* page) : page_(page) {
    boot::setup_record_walk walk(page->header.setup_record_list, stub_address_bits());
    boot::setup_record_view record{};
    while (walk.next(record))
        last_ = arch::physical<boot::setup_record>(record.address);
    goes_on_ = walk.list_goes_on();
}

void setup_record_appender::append(boot::setup_record* record) {
    const auto address = reinterpret_cast<uintptr_t>(record);
    if (last_ == nullptr)
        page_->header.setup_record_list = address;
    else
        last_->next = address;
    last_ = record;
    goes_on_ = false;
}

void setup_record_appender::end_list() {
    if (last_ == nullptr)
        page_->header.setup_record_list = 0;
    else
        last_->next = 0;
    goes_on_ = false;
}

} // namespace efistub
