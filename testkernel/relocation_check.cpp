/*
 * Compares addresses the running code works out for itself with the same addresses read from
 * relocated fields, so a field left alone or shifted by the wrong amount shows as a mismatch. The
 * caller gets true only if all five checks hold.
 */
#include "testkernel/relocation_check.h"

#include "testkernel/probes.h"
#include "testkernel/report.h"

namespace testkernel {

bool report_relocations(uint64_t virtual_base) {
    // The running addresses come from RIP-relative references, which never need relocation.
    const uint64_t text = probe_running_text();
    const uint64_t data_marker = probe_running_data_marker();
    const bool running_at_base = text == virtual_base;
    const bool quads = probe_rodata_quads.text == text && probe_data_quads.text == text &&
                       probe_rodata_quads.data_marker == data_marker &&
                       probe_data_quads.data_marker == data_marker;
    const bool sign_extended =
        probe_sign_extended_text() == text && probe_sign_extended_data_marker() == data_marker;
    // The expected result is a constant, not an address, so it must come out the same at any base.
    const bool inverse = probe_pc_relative_absolute() == ABSOLUTE_PROBE_VALUE;
    // Plain constants stored beside the relocated quads: adding the base shift to them too would
    // fail here.
    const bool absolute_kept = probe_rodata_quads.absolute == ABSOLUTE_PROBE_VALUE &&
                               probe_data_quads.absolute == ABSOLUTE_PROBE_VALUE;
    report_check("running_at_virtual_base", running_at_base);
    report_check("relocation_64", quads);
    report_check("relocation_32", sign_extended);
    report_check("relocation_inverse", inverse);
    report_check("relocation_absolute_kept", absolute_kept);
    return running_at_base && quads && sign_extended && inverse && absolute_kept;
}

} // namespace testkernel
