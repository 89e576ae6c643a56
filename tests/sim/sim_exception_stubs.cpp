// Host stand-ins for the exception entry stubs of boot/memory/exception_stubs.S: in host tests they
// are only addresses to put into gates.
extern "C" {
void page_fault_entry() {}
void nmi_entry() {}
void early_vc_entry() {}
void vc_entry() {}
void early_page_fault_entry() {}
void general_protection_entry() {}
// Only its address counts: the gates of vector N point N entries past it.
void unexpected_exception_entries() {}
}
