// Fuzz target for the walk over a firmware's TPM event log: the input gives the log's format, its
// last entry's offset, a final-events count and where the log's bytes end and the final events
// begin. Both lie in buffers of exactly their size, so a read past them is caught; every size the
// walk gives must lie within the bytes it was allowed to read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "efistub/handover/tpm_event_sizes.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"

namespace {} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace efistub;
    using fuzz::take;
    const auto format = static_cast<uint32_t>((take<uint8_t>(data, size) & 1) + 1);
    const auto last_entry = take<uint32_t>(data, size);
    const auto count = take<int32_t>(data, size);
    const auto split = static_cast<size_t>(take<uint16_t>(data, size));
    const size_t log_size = split < size ? split : size;
    const std::vector<uint8_t> log(data, data + log_size);
    const std::vector<uint8_t> finals(data + log_size, data + size);

    const event_bytes log_bytes = {log.data(), log.size()};
    uint32_t copied = 0;
    if (event_log_size(format, log_bytes, last_entry, copied)) {
        fuzz::check(copied >= last_entry && copied <= log.size());
        if (format == 2 && copied > last_entry) {
            const uint32_t last = crypto_agile_event_size(
                {log.data() + last_entry, log.size() - last_entry}, crypto_agile_header(log_bytes));
            fuzz::check(last == copied - last_entry);
        }
    } else {
        fuzz::check(last_entry >= log.size());
    }

    const crypto_agile_header header(log_bytes);
    fuzz::check(!header.valid() || header.algorithm_count() * 4ull + 60 <= log.size());
    const uint32_t walked = final_events_size({finals.data(), finals.size()}, count, header);
    fuzz::check(walked <= finals.size());
    fuzz::check(count > 0 || walked == 0);
    return 0;
}
